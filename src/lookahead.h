// Looking ahead in the walk: a job of the run's pool looks at or opens the next
// files of a directory while the handler deals with one, from one directory to
// the next; without a worker, the walk looks at the next files together,
// through its ring.
#pragma once

#include "twinsweep/findfile.h"

struct stat;

// Looking ahead in the walk: between walk_ahead_begin and walk_ahead_end the walk
// reports the entries of the enumeration hdir of directory szDir (empty or
// ending in '/'), in its order; meanwhile a helper thread looks at and opens the
// next files from the directory the enumeration has open (or, without one, the
// walk looks at a window of them at once). ahead_lstat,
// ahead_open and ahead_fstat behave as fstatat (no link followed), openat and
// fstat on (dfd, szName), taking those results when they are for the entry
// szPath of the enumeration. walk_ahead_begin may take over the enumeration's
// descriptor of the directory; it stays open until walk_ahead_end at least.
void walk_ahead_begin(FINDSTATE *hdir, const char *szDir);
void walk_ahead_end();
// The walk is over: the helper thread's job ends.
void walk_ahead_stop();
// Ends the job and frees what it holds (the run's end).
void reset_lookahead();
int ahead_lstat(int dfd, const char *szName, const char *szPath, struct stat *st);
int ahead_open(int dfd, const char *szName, const char *szPath, int flags);
int ahead_fstat(int fd, struct stat *st);
