// A removal that no writer can race: the copy that goes is moved aside in its
// own directory, the kept copy is opened by its name and compared with it byte
// by byte, and only then is the moved copy removed; any doubt puts it back.
// A run that ends in between leaves the copy under a name the next run reports.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "twinsweep/fileio.h"
#include "twinsweep/twinsweep.h"

// What a removal found: remove_compared's return values.
enum : int {
  RM_REMOVED = 0,      // the copy is gone
  RM_GOES_CHANGED = 1, // the copy to remove is not the file recorded, or is gone (why)
  RM_KEPT_CHANGED = 2, // the kept copy is not the file recorded, or is gone (why)
  RM_DIFFER = 3,       // their bytes differ
  RM_NOT_COMPARED = 4, // they could not be opened or read
  RM_FAILED = -1,      // the copy could not be moved aside or removed (err; why: the step, or nullptr)
  RM_STRANDED = -2,    // moved aside and not back (err): it keeps szAside, in its directory
};

struct REMOVAL {
  const char *why = nullptr;
  int err = 0;
  char szAside[NAME_MAX + 1] = ""; // the name the copy took while it was compared
};

// Every name aside_name gives starts with this.
inline constexpr char ASIDE_PREFIX[] = ".twinsweep-aside";

// The name the file szName (inode ino) takes while it is compared: the prefix,
// '.' and the name; or, where that would be longer than a name may be, the
// prefix, '~' and the inode number in hex.
void aside_name(const char *szName, std::uint64_t ino, char (&szAside)[NAME_MAX + 1]);

// The name the copy had, for a name aside_name gave; nullptr when the name was
// too long to be kept in it, or szBase is no such name.
const char *original_of_aside(const char *szBase);
bool is_aside_name(const char *szBase);

// Renames from to to, both in the directory open on dfd, never over a name that
// exists (where the file system cannot say so in the rename itself, it is
// looked at first). 0, or -1 with errno set.
int rename_noreplace(int dfd, const char *from, const char *to);

// Removes the file of goes (its entry in the directory open on dfd) in favour
// of kept (its entry in the directory open on dfdKept): moves it aside, opens
// both and checks each is the file recorded (kept: when a record of the walk,
// never through a symbolic link; a database record's as its path names it, and
// by identity only when it was there at the start), compares their bytes with
// the buffers, and removes the moved copy only when they are equal; in every
// other case it is put back. Returns one of RM_*, with out filled in.
int remove_compared(int dfd, const FILEREC &goes, int dfdKept, const FILEREC &kept, bool bKeptWalked, Buffer &a,
                    Buffer &b, REMOVAL *out);
