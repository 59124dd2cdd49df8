// Side-by-side comparison of a size group: its members read a chunk at a time
// and split as soon as they differ; groups too large to hold open are digested
// first, or read again with fewer files open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

#include "classify.h"
#include "prefetch.h"

namespace {

DirFds *dirFds = nullptr; // the one alive, while assign_content_classes runs

} // namespace

void mark_unreadable(FILEREC &rec, const char *what) {
  warn("%s: %s; not compared\n", shown(rec.szFilename).c_str(), what);
  count_unreadable();
  rec.ulClass = 0;
  rec.szCheck[0] = '\0';
}

DirFds::DirFds(std::size_t cap) : fds_(dirtab.size()), cap_(cap) {
  for (std::atomic<int> &fd : fds_)
    fd.store(UNTRIED, std::memory_order_relaxed);
  dirFds = this;
}

DirFds::~DirFds() {
  dirFds = nullptr;
  for (std::atomic<int> &fd : fds_)
    if (const int d = fd.load(); d >= 0)
      fd_close(d);
}

int DirFds::of(const FILEREC &rec) {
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

int kept_dir_of(const FILEREC &rec) { return dirFds ? dirFds->of(rec) : -1; }

int open_record(FILEREC &rec) {
  const char *why = nullptr;
  int fd = open_record_at(kept_dir_of(rec), rec, &why);
  if (fd < 0)
    mark_unreadable(rec, why);
  return fd;
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

int open_record_or_full(FILEREC &rec, bool *pFull) {
  const char *why = nullptr;
  errno = 0;
  int fd = open_record_at(kept_dir_of(rec), rec, &why);
  *pFull = fd < 0 && out_of_descriptors(errno);
  if (fd < 0 && !*pFull)
    mark_unreadable(rec, why);
  return fd;
}

void file_done(Worker &w) {
  ++w.filesDone;
  progress_files_done(1);
}

namespace {

// Members still alike after their first chunk are most likely copies: they are
// read on in larger chunks, with fewer calls.
constexpr std::size_t LATER_CHUNK = 4 * CHUNK;

// The place of representative k, n bytes, read into before it is known to be
// one. It grows only as far as a read needs: of a large group whose members
// all differ in their first chunk, no place grows to the larger chunks.
unsigned char *spare_rep(Worker &w, std::size_t k, std::size_t n) {
  while (w.reps.size() <= k)
    w.reps.emplace_back(CHUNK);
  if (w.reps[k].size() < n)
    w.reps[k].resize(n);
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
  std::size_t chunk = CHUNK;
  for (std::int64_t off = 0; off < size && !active.empty();
       off += static_cast<std::int64_t>(chunk), chunk = LATER_CHUNK) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk), size - off));
    std::vector<std::vector<Open>> next;
    for (const std::vector<Open> &cls : active) {
      std::vector<std::vector<Open>> subs;
      for (const Open &m : cls) {
        // Read into the place of a new class: a member like one before it
        // leaves the place free for the next, one unlike all becomes its class's
        // representative, without a copy.
        unsigned char *slot = spare_rep(w, subs.size(), n);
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
      unsigned char *slot = spare_rep(w, subs.size(), n);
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

} // namespace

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
