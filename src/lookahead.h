// Looking ahead in the walk: jobs of the run's pool look at or open the next
// files of a directory while the handler deals with one.
#pragma once

#include "twinsweep/findfile.h"

struct stat;

// Looking ahead in the walk: between walk_ahead_begin and walk_ahead_end the walk
// reports the entries of the enumeration hdir of directory szDir (empty or
// ending in '/'), in its order; meanwhile jobs of the pool look at and open the
// next files from the directory the enumeration has open. ahead_lstat,
// ahead_open and ahead_fstat behave as fstatat (no link followed), open_scanned
// (fileio.h) and fstat on (dfd, szName), taking those results when they are for
// the entry szPath of the enumeration. walk_ahead_begin may take over the enumeration's
// descriptor of the directory; it stays open until walk_ahead_end at least.
void walk_ahead_begin(FINDSTATE *hdir, const char *szDir);
void walk_ahead_end();
// The walk is over: the last directory's jobs are waited for.
void walk_ahead_stop();
// Ends the job and frees what it holds (the run's end).
void reset_lookahead();
int ahead_lstat(int dfd, const char *szName, const char *szPath, struct stat *st);
int ahead_open(int dfd, const char *szName, const char *szPath);
int ahead_fstat(int fd, struct stat *st);
