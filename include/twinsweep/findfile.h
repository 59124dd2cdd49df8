// Directory enumeration: every entry of a directory that is a real directory or
// a regular file, sorted by name in byte order. Links, FIFOs, sockets and devices
// are never reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::uint32_t FILE_DIRECTORY = 0x10;

// What FindFirst and FindNext return when there is no (further) entry.
constexpr int FIND_NO_MORE_FILES = -1;

struct FILEFINDBUF {
  std::uint32_t attrFile; // FILE_DIRECTORY for a directory, 0 for a file
  char achName[256];
};
static_assert(sizeof(FILEFINDBUF::achName) == 256);

struct FINDSTATE;
using HDIR = FINDSTATE *;

// Starts an enumeration of szSpec (directory part and pattern; "*.*" matches every
// name). A specification without '/' names entries of the current directory; the
// directory part is opened as named, through a link if it is one. With bDirsOnly
// only directories are listed. Returns 0 and the first entry in *pfind,
// FIND_NO_MORE_FILES when nothing matches, or the errno value (> 0) when the
// directory cannot be read (then nothing is listed). *phdir must be given to
// FindClose in every case.
int FindFirst(const char *szSpec, HDIR *phdir, FILEFINDBUF *pfind, bool bDirsOnly = false);
// Returns 0 and the next entry, or FIND_NO_MORE_FILES.
int FindNext(HDIR hdir, FILEFINDBUF *pfind);
void FindClose(HDIR hdir);
// The names of the files (not directories) the enumeration lists, all of them
// in the order FindNext returns them, each ended by '\0'.
std::string FindFileNames(HDIR hdir);

// The start directory of a walk, opened as named (through a link if it is one).
// Directories whose path begins with szRoot (empty, or ending in '/') are opened
// from it without following any symbolic link. Returns 0 or an errno value.
int FindSetRoot(const char *szRoot);
void FindClearRoot();

// The directory a reporting enumeration (not bDirsOnly) read, kept open until
// FindClose; -1 when there is none.
int FindDirFd(HDIR hdir);

// A file never to be reported, by device and inode: the run's own scripts, the
// one in place and the one being written (the last two named).
void exclude_from_enumeration(std::uint64_t ullDev, std::uint64_t ullIno);
void reset_findfile();
