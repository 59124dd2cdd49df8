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

// Puts a script of the header alone in place of twinsweep.cmd (a link of that
// name is replaced, never followed), and opens the new script the run writes,
// without a name (O_TMPFILE) or under the work name it sets in work. Returns 0, or 1 after a message when either cannot
// be created: then nothing else may happen.
int open_script(FILE **pscript, std::string &work);

// Closes the new script and puts it in place of twinsweep.cmd. Returns 0, or 1
// after a message when it could not be written completely: then it is removed,
// and twinsweep.cmd keeps the header alone.
int close_script(FILE *script, std::string &work);

// Closes and removes the new script unused (a run that stops early):
// twinsweep.cmd keeps the header alone.
void discard_script(FILE *script, std::string &work);
