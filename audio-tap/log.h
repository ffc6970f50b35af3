// Diagnostics on standard error, one "[audio-tap] <text>" line per call.
#pragma once

// printf-style; text values are passed as C strings with %s. Safe from any thread, with or
// without gStateLock held: each line goes out in one write.
void logErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
