// Directory enumeration: every entry of a directory that is a real directory or
// a regular file, sorted by name in byte order. Links, FIFOs, sockets and devices
// are never reported.
#pragma once

#include <cstdint>

constexpr std::uint32_t FILE_DIRECTORY = 0x10;

struct FILEFINDBUF {
  std::uint32_t attrFile; // FILE_DIRECTORY for a directory, 0 for a file
  char achName[256];
};
static_assert(sizeof(FILEFINDBUF::achName) == 256);

struct FINDSTATE;
using HDIR = FINDSTATE *;

// Starts an enumeration of szSpec (directory part and pattern; "*.*" matches every
// name). Returns 0 and the first entry in *pfind, or non-zero when nothing is found.
// *phdir must be given to FindClose in every case.
int FindFirst(const char *szSpec, HDIR *phdir, FILEFINDBUF *pfind);
// Returns 0 and the next entry, or non-zero when there is none.
int FindNext(HDIR hdir, FILEFINDBUF *pfind);
void FindClose(HDIR hdir);

// A file never to be reported (the run's own script), by device and inode.
void exclude_from_enumeration(std::uint64_t ullDev, std::uint64_t ullIno);
void reset_findfile();
