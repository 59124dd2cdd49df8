// The stages of one run, in the order main calls them.
#pragma once

#include <cstdint>
#include <cstdio>

// Creates the deletion script (every run replaces it). Returns 0, or 1 after a
// message when it cannot be created: then nothing else may happen.
int open_script(FILE **pscript);

// Announces and walks every element of the directory list.
void scan_directories();

// Closes the script. Returns 0, or 1 when it could not be written completely.
int close_script(FILE *script);

// Flushes standard output. Returns 0, or 1 after a message when it could not be
// written completely.
int close_output();
