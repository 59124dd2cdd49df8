// Content classes of scanned files: copies are files of equal size and equal
// bytes. Files are grouped by size; a file whose size no other file shares is
// never opened. Within a size group the members are read side by side and split
// as soon as they differ, so non-copies cost one chunk. A digest (MD5 when the
// database needs it, else XXH3-128 with the run's seed) only sorts candidates
// apart where a group is too large to hold open at once; members with equal
// digests are always compared byte by byte.
#include "twinsweep/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "twinsweep/counts.h"
#include "twinsweep/diag.h"
#include "twinsweep/digest.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/md5mb.h"
#include "twinsweep/progress.h"
#include "twinsweep/runguard.h"
#include "twinsweep/twinsweep.h"

#include "prefetch.h"

namespace {

void report(const FILEREC &rec, const char *what) {
  warn("%s: %s; not compared\n", shown(rec.szFilename).c_str(), what);
}

// A file read wrongly must match nothing.
void mark_unreadable(FILEREC &rec, const char *what) {
  report(rec, what);
  count_unreadable();
  rec.ulClass = 0;
  rec.szCheck[0] = '\0';
}

// The directories of the files compared, each opened once, when a file in it is
// first read, and only when it is still the directory the walk read: a file is
// then opened by its name alone, not by its whole path again. Up to a share of
// the descriptors; beyond it, files are opened by their paths.
class DirFds {
public:
  explicit DirFds(std::size_t cap) : fds_(dirtab.size()), cap_(cap) {
    for (std::atomic<int> &fd : fds_)
      fd.store(UNTRIED, std::memory_order_relaxed);
  }
  ~DirFds() {
    for (std::atomic<int> &fd : fds_)
      if (const int d = fd.load(); d >= 0)
        fd_close(d);
  }
  DirFds(const DirFds &) = delete;
  DirFds &operator=(const DirFds &) = delete;

  // The directory of rec, open; -1 when it is to be opened by its path.
  int of(const FILEREC &rec) {
    if (rec.ulDir == 0 || rec.ulDir >= fds_.size())
      return -1;
    std::atomic<int> &slot = fds_[rec.ulDir];
    int fd = slot.load(std::memory_order_acquire);
    if (fd != UNTRIED)
      return fd < 0 ? -1 : fd;
    fd = FAILED;
    if (opened_.fetch_add(1, std::memory_order_relaxed) < cap_) {
      const char *slash = std::strrchr(rec.szFilename, '/');
      const std::string dir(rec.szFilename, slash ? static_cast<std::size_t>(slash - rec.szFilename) : 0);
      fd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !is_file(st, dirtab[rec.ulDir].id))) {
        ::close(fd);
        fd = FAILED;
      } else if (fd >= 0) {
        fd_opened();
      } else {
        fd = FAILED;
      }
    }
    int expected = UNTRIED;
    if (!slot.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
      if (fd >= 0)
        fd_close(fd); // another thread opened it first
      fd = expected;
    }
    return fd < 0 ? -1 : fd;
  }

private:
  static constexpr int UNTRIED = -1, FAILED = -2;
  std::vector<std::atomic<int>> fds_; // by dirtab index
  std::size_t cap_;
  std::atomic<std::size_t> opened_{0};
};

DirFds *dirFds = nullptr; // while assign_content_classes runs
constexpr std::size_t SMALL_BUDGET = 32;

int open_record(FILEREC &rec) {
  const char *why = nullptr;
  int fd = open_record_at(dirFds ? dirFds->of(rec) : -1, rec, &why);
  if (fd < 0)
    mark_unreadable(rec, why);
  return fd;
}

// No descriptor was free: with fewer open at once the file can still be read.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// open_record, but a file refused for want of descriptors is not reported:
// *pFull is set, for the caller to try again with fewer files open.
int open_record_or_full(FILEREC &rec, bool *pFull) {
  const char *why = nullptr;
  errno = 0;
  int fd = open_record_at(dirFds ? dirFds->of(rec) : -1, rec, &why);
  *pFull = fd < 0 && out_of_descriptors(errno);
  if (fd < 0 && !*pFull)
    mark_unreadable(rec, why);
  return fd;
}

struct Worker {
  Buffer scratch, other, batch;
  std::vector<Buffer> reps;
  std::size_t maxOpen = 256;
  const Keys *keys = nullptr; // digests from the walk, by index - ulNewFiles
  const std::vector<char> *have = nullptr;
  std::uint32_t ulNewFiles = 0;
  std::uint64_t filesDone = 0; // counted for the status line as each is settled
};

// The place of representative k, read into before it is known to be one.
unsigned char *spare_rep(Worker &w, std::size_t k) {
  while (w.reps.size() <= k)
    w.reps.emplace_back(CHUNK);
  return w.reps[k].data();
}

// The first of the count representatives whose n bytes are those at slot, or
// count when none is.
std::size_t rep_like(const Worker &w, std::size_t count, const unsigned char *slot, std::size_t n) {
  std::size_t k = 0;
  while (k < count && std::memcmp(w.reps[k].data(), slot, n) != 0)
    ++k;
  return k;
}

// A file's comparison is over: the status line counts it now, not when its
// whole group is done (a group of large files takes long).
void file_done(Worker &w) {
  ++w.filesDone;
  progress_files_done(1);
}

void classify_in_rounds(const std::vector<std::uint32_t> &members, std::int64_t size, Worker &w);

// Members (in index order) read side by side in chunks; classes split as soon as
// their members differ, and a member left alone is dropped at once. A class is
// named after its lowest index, so the result never depends on thread timing.
void classify_together(const std::vector<std::uint32_t> &members, std::int64_t size, Worker &w) {
  struct Open {
    std::uint32_t idx;
    int fd;
  };
  std::vector<std::vector<Open>> active(1);
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::uint32_t idx = members[k];
    bool bFull = false;
    int fd = open_record_or_full(filetab[idx], &bFull);
    if (bFull) {
      // Fewer descriptors free than the budget promised: one file at a time,
      // those open so far and those not yet tried (in index order still).
      std::vector<std::uint32_t> rest;
      for (const Open &m : active[0]) {
        fd_close(m.fd);
        rest.push_back(m.idx);
      }
      rest.insert(rest.end(), members.begin() + static_cast<std::ptrdiff_t>(k), members.end());
      classify_in_rounds(rest, size, w);
      return;
    }
    if (fd >= 0)
      active[0].push_back({idx, fd});
  }
  auto settle = [&w](const std::vector<Open> &cls) {
    for (const Open &m : cls) {
      filetab[m.idx].ulClass = cls.front().idx + 1;
      fd_close(m.fd);
      file_done(w);
    }
  };
  if (active[0].size() < 2) {
    settle(active[0]);
    return;
  }
  for (std::int64_t off = 0; off < size && !active.empty(); off += static_cast<std::int64_t>(CHUNK)) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(CHUNK), size - off));
    std::vector<std::vector<Open>> next;
    for (const std::vector<Open> &cls : active) {
      std::vector<std::vector<Open>> subs;
      for (const Open &m : cls) {
        // Read into the place of a new class: a member like one before it
        // leaves the place free for the next, one unlike all becomes its class's
        // representative, without a copy.
        unsigned char *slot = spare_rep(w, subs.size());
        long got = read_at(m.fd, slot, n, off);
        if (got != static_cast<long>(n)) {
          mark_unreadable(filetab[m.idx], got < 0 ? std::strerror(errno) : "shorter than when it was found");
          fd_close(m.fd);
          file_done(w);
          continue;
        }
        const std::size_t s = rep_like(w, subs.size(), slot, n);
        if (s == subs.size())
          subs.emplace_back();
        subs[s].push_back(m);
      }
      for (std::vector<Open> &sub : subs) {
        if (sub.size() < 2)
          settle(sub);
        else
          next.push_back(std::move(sub));
      }
    }
    active = std::move(next);
  }
  for (const std::vector<Open> &cls : active)
    settle(cls);
}

// Groups of small files, each read whole, many groups together: their opens,
// reads and closes go to the kernel in one call each where it offers a ring, so
// that a cold cache has many requests in hand at once rather than one per
// thread, and a warm one takes fewer calls. A batch holds up to BATCH_FILES
// files open at once; a group of more is read in slices of that many, its
// bytes kept. Classes as classify_together makes them.
constexpr std::size_t BATCH_BYTES = std::size_t{1} << 20;
constexpr std::size_t BATCH_FILES = 128;

bool fits_batch(std::size_t count, std::int64_t size) {
  return size <= static_cast<std::int64_t>(CHUNK) && count * static_cast<std::size_t>(size) <= BATCH_BYTES;
}

// Sorts members by digest, then index. A member alone with its digest is a
// class of its own at once; each run of equal digests goes to parts, in index
// order, for its bytes to decide.
void split_keyed(std::vector<std::pair<Key, std::uint32_t>> &keyed, Worker &w,
                 std::vector<std::vector<std::uint32_t>> &parts) {
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t s = 0; s < keyed.size();) {
    std::size_t e = s + 1;
    while (e < keyed.size() && keyed[e].first == keyed[s].first)
      ++e;
    if (e - s == 1) {
      filetab[keyed[s].second].ulClass = keyed[s].second + 1;
      file_done(w);
    } else {
      parts.emplace_back();
      for (std::size_t k = s; k < e; ++k)
        parts.back().push_back(keyed[k].second);
    }
    s = e;
  }
}

// The members (in index order) still to be compared, in parts that only bytes
// can tell apart: all of them, or where the walk digested every one, those whose
// digests are equal (each part in index order). A member alone with its digest
// is a class of its own at once.
void split_by_digest(const std::vector<std::uint32_t> &members, Worker &w,
                     std::vector<std::vector<std::uint32_t>> &parts) {
  parts.clear();
  const bool bKeyed = w.have && std::all_of(members.begin(), members.end(), [&w](std::uint32_t idx) {
                        return (*w.have)[idx - w.ulNewFiles] == MADE_KEY;
                      });
  if (!bKeyed || equal_digests()) {
    parts.push_back(members);
    return;
  }
  std::vector<std::pair<Key, std::uint32_t>> keyed;
  keyed.reserve(members.size());
  for (std::uint32_t idx : members)
    keyed.emplace_back((*w.keys)[idx - w.ulNewFiles], idx);
  split_keyed(keyed, w, parts);
}

// Opens n members, with one call for them all where the thread has a ring;
// fds[k] receives the descriptor or -1 (reported, unless no descriptor was
// free: then full[k] is set and the member is left to be tried again).
void open_members(const std::uint32_t *members, std::size_t n, int *fds, char *full) {
  std::vector<int> dirs(n), errs(n, 0);
  std::vector<const FILEREC *> recs(n);
  std::vector<const char *> whys(n, nullptr);
  for (std::size_t k = 0; k < n; ++k) {
    recs[k] = &filetab[members[k]];
    dirs[k] = dirFds ? dirFds->of(*recs[k]) : -1;
  }
  open_records(dirs.data(), recs.data(), n, fds, whys.data(), errs.data());
  for (std::size_t k = 0; k < n; ++k) {
    full[k] = fds[k] < 0 && out_of_descriptors(errs[k]) ? 1 : 0;
    if (fds[k] < 0 && !full[k])
      mark_unreadable(filetab[members[k]], whys[k]);
  }
}

struct SmallGroup {
  std::size_t first, count; // in the batch's member list
  std::int64_t size;
};

// Reads the batch's members whole, at most slice of them open at once.
void classify_batch(const std::vector<std::uint32_t> &members, const std::vector<SmallGroup> &groups, std::size_t slice,
                    Worker &w) {
  std::size_t bytes = 0;
  for (const SmallGroup &g : groups)
    bytes += g.count * static_cast<std::size_t>(g.size);
  w.batch.resize(std::max<std::size_t>(bytes, 1));
  const std::size_t n = members.size();
  std::vector<int> fds(n, -1);
  std::vector<unsigned char *> bufs(n);
  std::vector<std::size_t> lens(n);
  std::vector<long> got(n, 0);
  std::size_t at = 0;
  for (const SmallGroup &g : groups)
    for (std::size_t k = g.first; k < g.first + g.count; ++k) {
      bufs[k] = w.batch.data() + at;
      lens[k] = static_cast<std::size_t>(g.size);
      at += lens[k];
    }
  // Those opened are read with one call, and closed with one. Members that
  // found no descriptor free are tried again, in slices half as large, down to
  // one at a time: the result does not depend on the descriptor limit.
  std::vector<std::size_t> open, todo(n), again;
  for (std::size_t k = 0; k < n; ++k)
    todo[k] = k;
  std::vector<std::uint32_t> smembers;
  std::vector<int> sfds;
  std::vector<char> sfull;
  std::vector<int> ofds;
  std::vector<unsigned char *> obufs;
  std::vector<std::size_t> olens;
  std::vector<long> ogot;
  while (!todo.empty()) {
    again.clear();
    for (std::size_t s = 0; s < todo.size(); s += slice) {
      const std::size_t m = std::min(slice, todo.size() - s);
      smembers.resize(m);
      sfds.assign(m, -1);
      sfull.assign(m, 0);
      for (std::size_t j = 0; j < m; ++j)
        smembers[j] = members[todo[s + j]];
      open_members(smembers.data(), m, sfds.data(), sfull.data());
      open.clear();
      ofds.clear();
      obufs.clear();
      olens.clear();
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t k = todo[s + j];
        fds[k] = sfds[j];
        if (sfull[j] && slice > 1)
          again.push_back(k);
        else if (sfull[j]) // alone, and still none free
          mark_unreadable(filetab[members[k]], std::strerror(EMFILE));
        if (fds[k] >= 0) {
          open.push_back(k);
          ofds.push_back(fds[k]);
          obufs.push_back(bufs[k]);
          olens.push_back(lens[k]);
        }
      }
      ogot.resize(open.size());
      read_many(ofds.data(), obufs.data(), olens.data(), open.size(), ogot.data());
      close_many(ofds.data(), ofds.size());
      for (std::size_t j = 0; j < open.size(); ++j)
        got[open[j]] = ogot[j];
    }
    todo.swap(again);
    slice = std::max<std::size_t>(1, slice / 2);
  }

  // Each group's members read whole, in order of their bytes, then of their
  // index: a run of equal bytes is a class, named after its first member.
  std::vector<std::size_t> read;
  for (const SmallGroup &g : groups) {
    read.clear();
    for (std::size_t k = g.first; k < g.first + g.count; ++k) {
      if (fds[k] < 0) { // reported when it was opened
        file_done(w);
        continue;
      }
      if (got[k] != static_cast<long>(lens[k])) {
        mark_unreadable(filetab[members[k]],
                        got[k] < 0 ? std::strerror(static_cast<int>(-got[k])) : "shorter than when it was found");
        file_done(w);
        continue;
      }
      read.push_back(k);
    }
    const std::size_t len = static_cast<std::size_t>(g.size);
    std::sort(read.begin(), read.end(), [&](std::size_t a, std::size_t b) {
      const int c = std::memcmp(bufs[a], bufs[b], len);
      return c != 0 ? c < 0 : a < b;
    });
    for (std::size_t r = 0; r < read.size();) {
      std::size_t e = r + 1;
      while (e < read.size() && std::memcmp(bufs[read[r]], bufs[read[e]], len) == 0)
        ++e;
      for (std::size_t k = r; k < e; ++k) {
        filetab[members[read[k]]].ulClass = members[read[r]] + 1;
        file_done(w);
      }
      r = e;
    }
  }
}

// Members with equal digests, too many to hold open at once. Compared like
// classify_together, a chunk at a time against one representative of each class
// found so far, but each member is opened again for each chunk instead of held
// open: every byte is read once, however many classes equal digests hide. The
// chunk shrinks as a class grows, so that the representatives' bytes stay within
// REPS_BYTES.
constexpr std::size_t REPS_BYTES = std::size_t{64} << 20;

void classify_in_rounds(const std::vector<std::uint32_t> &members, std::int64_t size, Worker &w) {
  struct Part {
    std::vector<std::uint32_t> idx; // in index order
    std::int64_t off;               // the bytes before it are equal in all
  };
  std::vector<Part> todo;
  todo.push_back({members, 0});
  auto settle = [&w](const std::vector<std::uint32_t> &cls) {
    for (std::uint32_t idx : cls) {
      filetab[idx].ulClass = cls.front() + 1;
      file_done(w);
    }
  };
  while (!todo.empty() && !interrupted()) {
    Part part = std::move(todo.back());
    todo.pop_back();
    if (part.idx.size() < 2 || part.off >= size) {
      settle(part.idx);
      continue;
    }
    const std::size_t step = std::clamp<std::size_t>(REPS_BYTES / part.idx.size(), 4096, CHUNK);
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(step), size - part.off));
    std::vector<std::vector<std::uint32_t>> subs;
    for (std::uint32_t idx : part.idx) {
      const int fd = open_record(filetab[idx]);
      if (fd < 0) {
        file_done(w);
        continue;
      }
      unsigned char *slot = spare_rep(w, subs.size());
      const long got = read_at(fd, slot, n, part.off);
      const int err = errno;
      fd_close(fd);
      if (got != static_cast<long>(n)) {
        mark_unreadable(filetab[idx], got < 0 ? std::strerror(err) : "shorter than when it was found");
        file_done(w);
        continue;
      }
      const std::size_t c = rep_like(w, subs.size(), slot, n);
      if (c == subs.size())
        subs.emplace_back();
      subs[c].push_back(idx);
    }
    // The later classes first on the stack: the first is settled first.
    for (std::size_t c = subs.size(); c-- > 0;)
      todo.push_back({std::move(subs[c]), part.off + static_cast<std::int64_t>(n)});
  }
}

// One size group (members in index order).
void classify_group(const std::vector<std::uint32_t> &members, std::int64_t size, int bMd5, Worker &w) {
  // Without digests from the walk, reading side by side costs one pass.
  bool bAllKeyed = w.have != nullptr;
  for (std::size_t k = 0; bAllKeyed && k < members.size(); ++k)
    bAllKeyed = (*w.have)[members[k] - w.ulNewFiles] != MADE_NONE;
  if (!bMd5 && !bAllKeyed && members.size() <= w.maxOpen) {
    classify_together(members, size, w);
    return;
  }
  const bool bEqual = equal_digests();
  // Digest every member (from the walk where it was made), then compare by bytes
  // the members whose digests are equal.
  std::vector<std::pair<Key, std::uint32_t>> keyed;
  keyed.reserve(members.size());
  for (std::uint32_t idx : members) {
    FILEREC &rec = filetab[idx];
    Key key{};
    const std::size_t slot = idx - w.ulNewFiles;
    if (w.have && (*w.have)[slot] == MADE_FAILED)
      continue; // reported when it was read
    if (w.have && (*w.have)[slot] != MADE_NONE) {
      key = (*w.keys)[slot];
    } else {
      int fd = open_record(rec);
      if (fd < 0)
        continue;
      int rc = digest_fd(fd, size, bMd5 != 0, w.scratch, key);
      int err = errno;
      fd_close(fd);
      if (rc != 0) {
        mark_unreadable(rec, rc < 0 ? std::strerror(err) : "changed size while it was read");
        continue;
      }
    }
    if (bMd5)
      md5_text(key.bytes, rec.szCheck);
    if (bEqual)
      key = Key{};
    keyed.push_back({key, idx});
  }
  std::vector<std::vector<std::uint32_t>> same;
  split_keyed(keyed, w, same);
  for (const std::vector<std::uint32_t> &part : same) {
    if (part.size() <= w.maxOpen)
      classify_together(part, size, w);
    else
      classify_in_rounds(part, size, w);
  }
}

// The MD5 of every listed record the walk did not digest, many files at a time
// on each thread, within each thread's share of descriptors. A file that cannot
// be read is marked unreadable (MADE_FAILED).
void digest_missing(const std::vector<std::uint32_t> &todo, std::uint32_t ulNewFiles, unsigned nThreads,
                    std::size_t maxOpen, Keys &keys, std::vector<char> &have) {
  const std::size_t batch = std::clamp<std::size_t>(maxOpen, 1, 128);
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    std::vector<MD5_FILE_JOB> jobs;
    std::vector<std::uint32_t> idx;
    for (std::size_t b = next.fetch_add(batch); b < todo.size(); b = next.fetch_add(batch)) {
      const std::size_t end = std::min(todo.size(), b + batch);
      // Files that find no descriptor free wait for those open to be digested
      // and closed; one alone that still finds none is reported.
      for (std::size_t k = b; k < end;) {
        jobs.clear();
        idx.clear();
        for (; k < end; ++k) {
          FILEREC &rec = filetab[todo[k]];
          bool bFull = false;
          int fd = open_record_or_full(rec, &bFull);
          if (bFull && !jobs.empty())
            break;
          if (bFull)
            fd = open_record(rec);
          if (fd < 0) {
            have[todo[k] - ulNewFiles] = MADE_FAILED;
            continue;
          }
          MD5_FILE_JOB j{};
          j.fd = fd;
          j.llSize = rec.llSize;
          jobs.push_back(j);
          idx.push_back(todo[k]);
        }
        md5_files(jobs.data(), jobs.size());
        for (std::size_t n = 0; n < jobs.size(); ++n) {
          fd_close(jobs[n].fd);
          const std::size_t slot = idx[n] - ulNewFiles;
          if (jobs[n].rc == 0) {
            std::memcpy(keys[slot].bytes, jobs[n].digest, sizeof keys[slot].bytes);
            have[slot] = MADE_KEY;
          } else {
            const char *why = jobs[n].rc < 0 ? std::strerror(jobs[n].err) : "changed size while it was read";
            mark_unreadable(filetab[idx[n]], why);
            have[slot] = MADE_FAILED;
          }
        }
      }
    }
  };
  run_on_threads(nThreads, work);
}

} // namespace

int same_bytes(int fdA, int fdB, std::int64_t size, Buffer &a, Buffer &b) {
  a.resize(CHUNK);
  b.resize(CHUNK);
  for (std::int64_t off = 0;; off += static_cast<std::int64_t>(CHUNK)) {
    long na = read_at(fdA, a.data(), CHUNK, off);
    long nb = read_at(fdB, b.data(), CHUNK, off);
    if (na < 0 || nb < 0)
      return -1;
    if (na != nb || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(na)) != 0)
      return 0;
    if (static_cast<std::size_t>(na) < CHUNK)
      return off + na == size || size < 0 ? 1 : -1;
  }
}

int same_content(const char *szPathA, const char *szPathB) {
  int fdA = ::open(szPathA, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fdA < 0)
    return -1;
  fd_opened();
  int fdB = ::open(szPathB, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fdB >= 0)
    fd_opened();
  if (fdB < 0) {
    fd_close(fdA);
    return -1;
  }
  struct stat sa {
  }, sb{};
  int rc = -1;
  if (::fstat(fdA, &sa) == 0 && ::fstat(fdB, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
    Buffer a, b;
    rc = sa.st_size != sb.st_size ? 0 : same_bytes(fdA, fdB, -1, a, b);
  }
  fd_close(fdA);
  fd_close(fdB);
  return rc;
}

int assign_content_classes(std::uint32_t ulNewFiles, int bMd5) {
  Keys keys;
  std::vector<char> have;
  const bool bHeadStart = prefetch_finish(ulNewFiles, bMd5, keys, have) != 0;
  // Under a small budget every descriptor goes to the files compared.
  DirFds dirs(fd_budget() >= SMALL_BUDGET ? fd_share(FdUse::DIRS_KEPT) : 0);
  dirFds = &dirs;
  struct Unset {
    ~Unset() { dirFds = nullptr; }
  } unset;

  // Scanned records ordered by size, then index: each run of equal sizes is a group.
  // Sorted as (size, index) pairs: comparing through the table would reach into
  // a large record at random for every comparison.
  BigVector<std::pair<std::int64_t, std::uint32_t>> sized;
  sized.reserve(numfiles - ulNewFiles);
  for (std::uint32_t i = ulNewFiles; i < numfiles; ++i)
    if (filetab[i].szFilename[0] != '\0' && filetab[i].llSize >= 0)
      sized.emplace_back(filetab[i].llSize, i);
  std::sort(sized.begin(), sized.end());
  BigVector<std::uint32_t> bySize(sized.size());
  for (std::size_t n = 0; n < sized.size(); ++n)
    bySize[n] = sized[n].second;

  struct Group {
    std::size_t first, count;
    double cost;
  };
  std::vector<Group> groups;
  for (std::size_t s = 0; s < bySize.size();) {
    std::size_t e = s + 1;
    while (e < sized.size() && sized[e].first == sized[s].first)
      ++e;
    if (e - s >= 2 || bMd5)
      groups.push_back({s, e - s, static_cast<double>(e - s) * (static_cast<double>(sized[s].first) + 4096)});
    else
      filetab[bySize[s]].ulClass = bySize[s] + 1; // alone by size: a copy of nothing
    s = e;
  }
  for (const Group &g : groups)
    count_compare_group(g.count, filetab[bySize[g.first]].llSize);
  // The costliest groups first, so that no thread is left with a big one at the end.
  std::sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) { return a.cost > b.cost; });

  unsigned nThreads = reader_threads();
  nThreads = static_cast<unsigned>(std::min<std::size_t>(nThreads, std::max<std::size_t>(1, groups.size())));
  // A thread holds one file open at the least.
  nThreads = static_cast<unsigned>(std::min<std::size_t>(nThreads, fd_budget()));
  // Side-by-side reading holds one descriptor per member, within the budget.
  const std::size_t maxOpen = open_budget(nThreads);

  if (bMd5) {
    if (!bHeadStart) {
      keys.assign(numfiles - ulNewFiles, Key{});
      have.assign(numfiles - ulNewFiles, MADE_NONE);
    }
    std::vector<std::uint32_t> todo;
    for (const Group &g : groups)
      for (std::size_t k = g.first; k < g.first + g.count; ++k)
        if (have[bySize[k] - ulNewFiles] == MADE_NONE)
          todo.push_back(bySize[k]);
    std::sort(todo.begin(), todo.end());
    digest_missing(todo, ulNewFiles, nThreads, maxOpen, keys, have);
  }

  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    Worker w;
    w.maxOpen = maxOpen;
    w.ulNewFiles = ulNewFiles;
    if (bHeadStart || bMd5) {
      w.keys = &keys;
      w.have = &have;
    }
    std::vector<std::uint32_t> members, batch;
    // A batch's files are open at once, beside the directories kept open: half
    // the thread's share, as a single group may take it all.
    const std::size_t batchFiles = std::min(BATCH_FILES, std::max<std::size_t>(1, maxOpen / 2));
    std::vector<std::vector<std::uint32_t>> parts;
    std::vector<SmallGroup> small;
    std::size_t batchBytes = 0;
    auto classify = [&](auto &&how, std::size_t count) {
      const std::uint64_t before = w.filesDone;
      how();
      if (const std::uint64_t rest = count - (w.filesDone - before))
        progress_files_done(rest);
    };
    auto flush = [&] {
      if (!small.empty())
        classify([&] { classify_batch(batch, small, batchFiles, w); }, batch.size());
      batch.clear();
      small.clear();
      batchBytes = 0;
    };
    for (std::size_t g = next++; g < groups.size() && !interrupted(); g = next++) {
      const auto from = bySize.begin() + static_cast<std::ptrdiff_t>(groups[g].first);
      const auto to = from + static_cast<std::ptrdiff_t>(groups[g].count);
      const std::int64_t size = filetab[*from].llSize;
      // Small files are read whole, many groups at once: all of a group, or
      // where the walk digested them, those whose digests are equal.
      if (!bMd5 && fits_batch(groups[g].count, size)) {
        members.assign(from, to);
        std::sort(members.begin(), members.end());
        split_by_digest(members, w, parts);
        for (const std::vector<std::uint32_t> &part : parts) {
          const std::size_t bytes = part.size() * static_cast<std::size_t>(size);
          if (!batch.empty() && (batch.size() + part.size() > batchFiles || batchBytes + bytes > BATCH_BYTES))
            flush();
          small.push_back({batch.size(), part.size(), size});
          batch.insert(batch.end(), part.begin(), part.end());
          batchBytes += bytes;
        }
        continue;
      }
      members.assign(from, to);
      std::sort(members.begin(), members.end());
      classify([&] { classify_group(members, size, bMd5, w); }, members.size());
    }
    flush();
  };
  run_on_threads(nThreads, work); // the groups are shared out as they go
  return 0;
}
