// quillbeam-audio-tap: captures the sound other applications play, for the host application
// that starts it. Commands arrive as JSON lines on standard input, events leave as JSON lines
// on standard output, diagnostics go to standard error.
#include "program.h"

int main() { return audiotap::RunHelper(); }
