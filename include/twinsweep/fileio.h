// File access shared by the stages: opening only what is what it should be.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "twinsweep/twinsweep.h"

// Opens one of the run's own files (settings, database, script) as a stream, only
// when it is a regular file: a FIFO of that name would block the run for ever.
// The script is created and truncated. Returns 0 and *pf; an errno value; or
// NOT_REGULAR (see open_reason).
constexpr int NOT_REGULAR = -1;
int open_regular(const char *szName, bool bWrite, FILE **pf);
const char *open_reason(int rc);

// Opens directory rel (relative, no "..") below the directory open on rootfd
// without following any symbolic link on the way. Returns a descriptor, or -1
// with errno set (ELOOP when a link stood in the way).
int open_dir_beneath(int rootfd, const char *rel);

std::int64_t mtime_ns(const struct stat &st);
std::int64_t ctime_ns(const struct stat &st);

// The identity of the file st describes, and whether st is the file id names.
FILEID file_id(const struct stat &st);
bool is_file(const struct stat &st, const FILEID &id);

// 1 when st is the file rec recorded, unchanged: the same device and inode, a
// regular file of the same size and times. The change time counts too: a
// rewrite can put the modification time back, but nobody can set the ctime.
int is_as_recorded(const struct stat &st, const FILEREC &rec);

// Fills in rec's identity, size and times from st.
void record_state(FILEREC &rec, const struct stat &st);

// Files are read in chunks of this size.
constexpr std::size_t CHUNK = 64 * 1024;
using Buffer = std::vector<unsigned char>;

// What is needed to read a scanned file without looking at filetab again.
struct FileRef {
  std::string path;
  FILEID id;
  std::int64_t llSize;
  std::int64_t llMtimeNs;
  std::int64_t llCtimeNs;
};

FileRef ref_of(const FILEREC &rec);

// Opens the file of a record by its path and checks that it is still the file
// the walk recorded, unchanged. Returns the descriptor, or -1 with *why set.
int open_unchanged(const FileRef &f, const char **why);

// Threads used for reading (0: one per core). Tests set it to force paths.
void set_reader_threads(unsigned n);
unsigned reader_threads();
// Runs work on up to nThreads threads, the calling one included, and waits for
// them. Threads that cannot start (none to spare, no memory for a stack) leave
// fewer: the work must share itself out as it goes, so the result is the same.
void run_on_threads(unsigned nThreads, const std::function<void()> &work);

// The descriptors the run may hold at once for files it reads: the look-ahead,
// the head start and the comparison share them. Derived from the open-file limit
// (raised first as far as allowed), less what the run needs for itself.
std::size_t fd_budget();
// Most descriptors one comparison thread may hold at once (0: from fd_budget).
// Tests set it small to force the path for groups beyond it.
void set_open_budget(std::size_t n);
std::size_t open_budget(unsigned nThreads);
