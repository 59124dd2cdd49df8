// What a run did (counts.h), told in two lines on standard error when the run
// completes.
#pragma once

#include <cstdint>
#include <string>

// "3000 bytes (2.9 KiB)", or "512 bytes" below one KiB.
std::string bytes_text(std::uint64_t bytes);

// Erases the status line and prints the summary lines. ulNewFiles: the database
// records loaded; bScriptComplete: 0 when the script was not put in place;
// iSignal: the signal that interrupted the run, or 0.
void print_summary(std::uint32_t ulNewFiles, int bScriptComplete, int iSignal = 0);
