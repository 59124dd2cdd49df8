// Duplicate resolution: which copies go, written to the script or removed at once.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes the script header, prints the comparison count, and deletes every
// redundant copy. The result is that of comparing every record (outer, in index
// order) with every scanned record (inner, in index order). Returns 0.
int resolve_duplicates(FILE *script, std::uint32_t ulNewFiles);

// The pair primitives below work on the resolution begun by begin_resolution.

// 1 when outer record i and scanned record j are copies of each other: the same
// content class for two scanned records; for a database record, the same
// non-empty fingerprint text.
int are_copies(std::uint32_t i, std::uint32_t j);

// 1 when a path contains a kill-only element (one that is not blank only).
int in_kill_only(const char *szPath);

// Deletes record del in favour of record keep, unless the pair must be passed
// over (the same file, a file already deleted, or a file changed since it was
// found). Returns 1 when the deletion was written or carried out, 0 when passed over.
int apply_deletion(FILE *script, std::uint32_t del, std::uint32_t keep);

// The last check before a deletion. Returns 0 to go ahead, 1 to pass the pair over
// (after one line on standard error). Tests replace it to resolve tables without files.
using RECHECK_FN = int (*)(std::uint32_t del, std::uint32_t keep);
extern RECHECK_FN pfnRecheck;
int recheck_pair(std::uint32_t del, std::uint32_t keep);

// Starts a resolution: sets the first scanned index, numbers the files the
// records name (device and inode), forgets deleted files and reads the kill-only
// list.
void begin_resolution(std::uint32_t ulNewFiles);
void reset_resolve();
