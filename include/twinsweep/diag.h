// Messages for people, on standard error. Standard output is the progress
// record callers parse; nothing here writes to it.
#pragma once

#include <string>
#include <string_view>

// Writes "twinsweep: " and the formatted message to standard error.
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Text as it may stand in a message: control bytes written as \xHH and a
// backslash doubled (a file name must not send escape sequences to a terminal),
// cut after a few hundred bytes with "..." (a database line can be megabytes long).
std::string shown(std::string_view text);
