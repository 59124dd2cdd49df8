// What a run did, counted where it happens and told in two lines on standard
// error when the run completes. Counting changes nothing the run decides.
#pragma once

#include <cstdint>
#include <string>

// A size group that is read: its files and their size.
void count_compare_group(std::uint64_t files, std::int64_t size);
// A deletion written to the script, or a file removed in unattended mode; the
// bytes it held as found (none when unknown) and its hard links as found. A
// removed file frees its bytes only when it was its last link: its other links
// keep them.
void count_deletion(std::int64_t size, std::uint32_t ulLinks);
// A removal that failed (unattended mode).
void count_failed_removal();
// A pair passed over by the last check before a deletion, with a message.
void count_passed_over();
// A path skipped or not searched because it cannot be held (too long, a NUL byte).
void count_refused_path();
// A scanned file that could not be opened, stat'ed or read.
void count_unreadable();

// "3000 bytes (2.9 KiB)", or "512 bytes" below one KiB.
std::string bytes_text(std::uint64_t bytes);

// Erases the status line and prints the summary lines. ulNewFiles: the database
// records loaded; bScriptComplete: 0 when the script was not put in place;
// iSignal: the signal that interrupted the run, or 0.
void print_summary(std::uint32_t ulNewFiles, int bScriptComplete, int iSignal = 0);
