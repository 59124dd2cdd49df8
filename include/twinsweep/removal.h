// The last look at a file before a deletion, and the removal itself. Both reach
// the file through the directory the walk found it in: the part of the path the
// user wrote is opened as named, every directory below it without following a
// symbolic link, and that directory must be the one the walk recorded. What is
// checked is then exactly what is removed.
#pragma once

#include <cstdint>
#include <vector>

#include "twinsweep/moveaside.h"
#include "twinsweep/twinsweep.h"

// 0 when the file of a scanned record is still as the walk found it; 1 when it
// is not, with *why set ("no longer exists", "changed since it was found").
int check_record(const FILEREC &rec, const char **why);

// check_record for many scanned records at once, on several threads: why[r] is
// set for each record r of recs that the walk found ("" when it is as found,
// else the reason); why must have a place for every record. Records not made by
// the walk are left alone.
void check_records(const std::vector<std::uint32_t> &recs, std::vector<const char *> &why);

// Removes the file of a record in unattended mode, in favour of kept, only when
// the entry is still the file recorded: moved aside and compared with kept
// byte by byte first (remove_compared; bKeptWalked: kept is a record of the
// walk). kept nullptr: an offline archive's record, whose fingerprint decided;
// the file is removed as checked. Returns one of RM_*, with out filled in.
int remove_record(const FILEREC &rec, const FILEREC *kept, bool bKeptWalked, REMOVAL *out);

// 1 when the size and times of a scanned record cannot prove its file unchanged:
// its status change time is not clearly before the run began, or its file
// system's times can be set or are not kept. Its bytes must decide.
int needs_content_check(const FILEREC &rec);

// Reads the files of two scanned records again (before a deletion is written to
// the script), each through the directory the walk found it in: 1 when both are still the files recorded and hold the
// same bytes, 0 when the bytes differ, -1 when either cannot be opened or read, or is not the file recorded any more.
int confirm_copies(const FILEREC &a, const FILEREC &b);

// Closes the directories kept open between removals.
// The removals of the run begin (with its resolution); reset_removal ends them.
struct RUNSTATE;
void begin_removals(RUNSTATE &run);
void reset_removal();
