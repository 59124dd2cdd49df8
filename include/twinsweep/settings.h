// The settings file TWINSWEEP.CFG and the process-wide record `settings`.
#pragma once

#include <cstdio>
#include <string>

constexpr const char *SETTINGS_FILE = "TWINSWEEP.CFG";

// Reads the settings file into `settings` and prints the settings line. Lines
// it ignores, a missing file and an empty DIRECTORIES are reported on standard
// error (the last two not when a database lies beside the settings file).
// Returns 0; 1 when a list value does not fit its field or holds a NUL byte, in
// which case nothing is printed and the run must stop.
int read_settings(const char *szFile);

// Reads one line of any length; the line end (LF, or CR LF) is not kept. A last
// line without line end keeps all its characters. Returns 0 at end of file.
int read_line(FILE *stream, std::string &line);

// Lower-cases the ASCII letters A to Z, in place.
void lower_ascii(char *text);
