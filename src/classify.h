// The parts of the comparison of scanned files by content (content.cpp) that
// share their helpers: side-by-side reading (sidebyside.cpp) and small files
// read whole, many groups at once (smallfiles.cpp). Only src/ includes this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "twinsweep/digest.h"
#include "twinsweep/fileio.h"
#include "twinsweep/twinsweep.h"

// A file read wrongly must match nothing: reported, counted, and of no class.
void mark_unreadable(FILEREC &rec, const char *what);

// The directories of the files compared, each opened once, when a file in it is
// first read, and only when it is still the directory the walk read: a file is
// then opened by its name alone, not by its whole path again. Up to cap of
// them; beyond it, files are opened by their paths. While one lives, the opens
// below use it.
class DirFds {
public:
  explicit DirFds(std::size_t cap);
  ~DirFds();
  DirFds(const DirFds &) = delete;
  DirFds &operator=(const DirFds &) = delete;

  // The directory of rec, open; -1 when it is to be opened by its path.
  int of(const FILEREC &rec);

private:
  static constexpr int UNTRIED = -1, FAILED = -2;
  std::vector<std::atomic<int>> fds_; // by dirtab index
  std::size_t cap_;
  std::atomic<std::size_t> opened_{0};
};
// The directory of rec from the DirFds alive, or -1.
int kept_dir_of(const FILEREC &rec);

// Opens a scanned record's file, checked unchanged; -1 when it cannot be
// (reported).
int open_record(FILEREC &rec);
// No descriptor was free: with fewer open at once the file can still be read.
bool out_of_descriptors(int err);
// open_record, but a file refused for want of descriptors is not reported:
// *pFull is set, for the caller to try again with fewer files open.
int open_record_or_full(FILEREC &rec, bool *pFull);

// One comparing thread's buffers and what it knows of the walk's digests.
struct Worker {
  Buffer scratch, other, batch;
  std::vector<Buffer> reps;
  std::size_t maxOpen = 256;
  const Keys *keys = nullptr; // digests from the walk, by index - ulNewFiles
  const std::vector<char> *have = nullptr;
  std::uint32_t ulNewFiles = 0;
  std::uint64_t filesDone = 0; // counted for the status line as each is settled
};

// A file's comparison is over: the status line counts it now, not when its
// whole group is done (a group of large files takes long).
void file_done(Worker &w);

// The members (in index order) still to be compared, in parts that only bytes
// can tell apart: all of them, or where the walk digested every one, those whose
// digests are equal (each part in index order). A member alone with its digest
// is a class of its own at once.
void split_by_digest(const std::vector<std::uint32_t> &members, Worker &w,
                     std::vector<std::vector<std::uint32_t>> &parts);

// One size group (members in index order), read side by side, or digested
// first where the database needs MD5 or the group is too large to hold open.
void classify_group(const std::vector<std::uint32_t> &members, std::int64_t size, int bMd5, Worker &w);

// Groups of small files, each read whole, many groups together: their opens,
// reads and closes go to the kernel in one call each where it offers a ring, so
// that a cold cache has many requests in hand at once rather than one per
// thread, and a warm one takes fewer calls. A batch holds up to BATCH_FILES
// files open at once; a group of more is read in slices of that many, its
// bytes kept. Classes as classify_together makes them.
constexpr std::size_t BATCH_BYTES = std::size_t{1} << 20;
constexpr std::size_t BATCH_FILES = 128;
bool fits_batch(std::size_t count, std::int64_t size);
struct SmallGroup {
  std::size_t first, count; // in the batch's member list
  std::int64_t size;
};
// Reads the batch's members whole, at most slice of them open at once.
void classify_batch(const std::vector<std::uint32_t> &members, const std::vector<SmallGroup> &groups, std::size_t slice,
                    Worker &w);
