// The settings file TWINSWEEP.CFG and the process-wide record `settings`.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

constexpr const char *SETTINGS_FILE = "TWINSWEEP.CFG";

// Reads the settings file into `settings` and prints the settings line. Lines
// it ignores, a missing file and an empty DIRECTORIES are reported on standard
// error (the last two not when a database lies beside the settings file).
// Returns 0; 1 when a list value does not fit its field or holds a NUL byte, in
// which case nothing is printed and the run must stop.
int read_settings(const char *szFile);

// The most of a line of the settings file or the database held in memory: far
// more than any field they have, far less than a file can hold on one line.
constexpr std::size_t CCH_LINE_MAX = std::size_t{1} << 20;

// Reads one line; the line end (LF, or CR LF) is not kept. A last line without
// line end keeps all its characters. Returns 0 at end of file, 1 for a line, 2
// for a line longer than cbMax: line then holds its first cbMax bytes, the rest
// was read past and dropped.
int read_line(FILE *stream, std::string &line, std::size_t cbMax = CCH_LINE_MAX);

// Lower-cases the ASCII letters A to Z, in place.
void lower_ascii(char *text);
