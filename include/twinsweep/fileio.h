// File access shared by the stages: opening only what is what it should be.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "twinsweep/bigmem.h"
#include "twinsweep/twinsweep.h"

// Opens one of the run's own input files (settings, database) for reading, only
// when it is a regular file: a FIFO of that name would block the run for ever.
// (The script is never opened this way: it is always a new file.) Returns 0 and
// *pf; an errno value; or NOT_REGULAR (see open_reason).
constexpr int NOT_REGULAR = -1;
int open_regular(const char *szName, FILE **pf);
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
// Growing a buffer leaves its new bytes as they are: every byte used is read
// into first, and zeroing the buffers as they were made took longer than
// comparing the bytes read into them. Large buffers share huge pages (bigmem.h).
template <class T> struct UninitAllocator : BigAllocator<T> {
  using value_type = T;
  template <class U> struct rebind { using other = UninitAllocator<U>; };
  UninitAllocator() = default;
  template <class U> UninitAllocator(const UninitAllocator<U> &) noexcept {}
  template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
  template <class U, class... A> void construct(U *p, A &&...a) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
  }
};
using Buffer = std::vector<unsigned char, UninitAllocator<unsigned char>>;

// The name of a record's file in its directory: its path after the last slash.
const char *base_name(const FILEREC &rec);

// Opens n scanned files, names[k] in the directory open on dfds[k] (AT_FDCWD:
// names[k] is a path), read-only, never through a symbolic link and never
// blocking (a FIFO swapped in since the walk), with one call for them all where
// the calling thread has a ring. fds[k] receives the descriptor (counted in the
// run's ledger: close it with fd_close), or -errno. Every scanned file is opened
// here or by open_scanned.
void open_scanned_many(const int *dfds, const char *const *names, std::size_t n, int *fds);
// One of them: the descriptor, or -1 with errno set.
int open_scanned(int dfd, const char *name);

// Opens the file of a scanned record by its name from its directory open on
// dfd (as the walk recorded it), or by its whole path when dfd < 0, and checks
// that it is still the file the walk recorded, unchanged. Returns the
// descriptor, or -1 with *why set; errno is the open's (EMFILE: no descriptor
// free), 0 when the file is not the one recorded.
int open_record_at(int dfd, const FILEREC &rec, const char **why);
// open_record_at for n records, each from its directory open on dfds[k] (-1:
// by its path), with one call for the opens where the calling thread has a
// ring: fds[k] receives the descriptor, or -1 with whys[k] and errs[k] (errno
// as open_record_at leaves it) set.
void open_records(const int *dfds, const FILEREC *const *recs, std::size_t n, int *fds, const char **whys, int *errs);
