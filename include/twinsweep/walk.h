// The directory walk: reports entries of a start directory, and optionally of
// every directory below it, to the file handler in a fixed depth-first order.
#pragma once

#include <cstddef>
#include <cstdint>

// Option bits of the walk.
constexpr std::uint32_t WALK_FIRST = 1;   // first call: the start directory's own entries first
constexpr std::uint32_t WALK_DESCEND = 2; // descend into subdirectories
constexpr std::uint32_t WALK_DIRS = 4;    // report directory entries
constexpr std::uint32_t WALK_FILES = 8;   // report file entries

// Splits a specification at its last '/': path keeps the '/', filename gets the rest.
void getpath(const char *string, char *path, std::size_t cbPath, char *filename, std::size_t cbFilename);

// Walks FileSpec (directory part and pattern). Returns 0. Paths longer than 259
// bytes are not used (one line on standard error names each); a directory that
// cannot be read reports nothing (one line on standard error).
int RecursiveFindFile(const char *FileSpec, std::uint32_t options);

// Where the walk reports entries: ProcessFileName unless a test replaces it.
extern void (*pfnReportEntry)(const char *szFileN);

// Announces and walks every element of the directory list; an empty element is
// skipped with a warning (the root directory is written /).
void scan_directories();

void reset_walk();
