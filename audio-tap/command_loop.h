// Commands on standard input, one JSON object per line.
#pragma once

#include <string>

// Handles one line with its line ending already removed.
void handleLine(const std::string& line);

// Reads and handles lines until standard input ends or fails.
void runCommandLoop();
