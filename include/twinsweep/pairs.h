// One pair of records: are they copies, the last check, the deletion or the
// script line; and what the resolution loop needs to know of the records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "twinsweep/identity.h"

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

// Starts a resolution of the run: sets the first scanned index, numbers the files the
// records name (device and inode), forgets deleted files and reads the kill-only
// list.
struct RUNSTATE;
void begin_resolution(RUNSTATE &run, std::uint32_t ulNewFiles);
void reset_resolve();

// The dense number of the file record r names; NO_FILE when it has no
// identity. Several identities can name one file (an overlay, a FUSE file
// system that ignores case).
std::uint32_t file_of(std::uint32_t r);
// The dense number of record r's identity (device and inode); NO_FILE when it
// has none.
std::uint32_t identity_of(std::uint32_t r);
// 1 when the file of record r has been deleted (or tried) in this run.
bool already_deleted(std::uint32_t r);
bool kill_only_mode();
// 1 for a database record not to be trusted by its fingerprint text.
bool untrusted(std::uint32_t i);

// Takes the last look at the files of many scanned records at once, when the
// deletions go to the script: the pairs of the resolution then use it.
void look_in_advance(const std::vector<std::uint32_t> &recs);
