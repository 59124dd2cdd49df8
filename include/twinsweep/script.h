// The deletion script twinsweep.cmd: a REXX program whose command lines are run
// by /bin/sh. No byte of a path can end a string or comment early or add a command.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

constexpr const char *SCRIPT_FILE = "twinsweep.cmd";

void write_script_header(FILE *script);

// One deletion: an empty line, a comment naming both paths, the command line.
void write_script_entry(FILE *script, const char *szDelete, const char *szKeep);

// The REXX clause that makes sh run `rm -- <path>` with exactly this path.
std::string rexx_command_line(std::string_view path);

// The path as it may stand inside a REXX comment on one line: control bytes and
// a '*' next to '/' are written as \xHH, a backslash as \\.
std::string comment_path(std::string_view path);

// Creates the deletion script (every run replaces it). Returns 0, or 1 after a
// message when it cannot be created: then nothing else may happen.
int open_script(FILE **pscript);

// Closes the script. Returns 0, or 1 when it could not be written completely.
int close_script(FILE *script);
