// Messages for people, on standard error. Standard output is the progress
// record callers parse; nothing here writes to it.
#pragma once

#include <string>
#include <string_view>

// Writes "twinsweep: " and the formatted message to standard error. C1 controls
// and bytes that are not part of valid UTF-8 go as \xHH: a terminal would take
// some of them as commands.
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, for a line that is a record (unattended mode's removals): returns 0
// when standard error took all of it, -1 when it did not.
int warn_checked(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Text as people read it: control bytes written as \xHH and a backslash doubled,
// so that a file name cannot send escape sequences to a terminal or hide an
// escape of its own; the bytes at which bAlsoHex(text, i) holds go as \xHH too.
std::string escaped(std::string_view text, bool (*bAlsoHex)(std::string_view, std::size_t) = nullptr);

// Text as it may stand in a message: escaped, and cut after a few hundred bytes
// with "..." (a database line can be megabytes long).
std::string shown(std::string_view text);
