// Content classes of scanned files: copies are files of equal size and equal
// bytes. Files are grouped by size; a file whose size no other file shares is
// never read. Within a size group the members are read side by side and split
// as soon as they differ, so non-copies cost one chunk. A digest (MD5 when the
// database needs it, else a fast hash) only sorts candidates apart; members with
// equal digests are still compared byte by byte, since same-size MD5 collisions
// exist.
//
// Small files cost per file, not per byte, and the walk keeps one core busy with
// path lookups. So while the walk goes on, reader threads digest each small file
// as soon as a second scanned file of its size turns up (and every file when MD5
// texts are needed), using the descriptor the handler opened. That work is only a
// head start: anything it could not do is done after the walk.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/findfile.h"
#include "twinsweep/fingerprint.h"
#include "twinsweep/md5.h"
#include "twinsweep/settings.h"
#include "twinsweep/twinsweep.h"

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
// Files up to this size are digested during the walk once their size is shared.
constexpr std::int64_t SMALL = static_cast<std::int64_t>(CHUNK);
// Descriptors the walk may hand over and the readers not yet have closed.
constexpr std::size_t QUEUED_FDS_MAX = 1024;

// Side-by-side reading and the readers hold many descriptors: raise the soft limit
// as far as allowed (up to 65536). Returns the limit in force.
std::size_t raise_fd_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return 1024;
  if (rl.rlim_cur < rl.rlim_max && rl.rlim_cur < 65536) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<std::size_t>(rl.rlim_cur);
}
constexpr std::size_t BATCH = 32;

unsigned uReaderThreads = 0;
std::size_t uOpenBudget = 0;

using Buffer = std::vector<unsigned char>;

// Digest of a whole file: MD5, or a fast 64-bit hash when no MD5 text is needed.
struct Key {
  unsigned char bytes[16];
  bool operator<(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }
  bool operator==(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};

// What is needed to read a scanned file without looking at filetab again.
struct FileRef {
  std::string path;
  FILEID id;
  std::int64_t llSize;
  std::int64_t llMtimeNs;
  std::int64_t llCtimeNs;
};

FileRef ref_of(const FILEREC &rec) { return {rec.szFilename, rec.id, rec.llSize, rec.llMtimeNs, rec.llCtimeNs}; }

// Reads exactly n bytes at off unless the file ends first; returns the count
// read, or -1 with errno set.
long read_full(int fd, unsigned char *buf, std::size_t n, std::int64_t off) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (r == 0)
      break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long>(done);
}

// Opens the file of a record and checks that it is still the file the walk
// recorded, unchanged. Returns the descriptor, or -1 with *why set.
int open_unchanged(const FileRef &f, const char **why) {
  int fd = ::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != f.id.ullIno ||
      static_cast<std::uint64_t>(st.st_dev) != f.id.ullDev || st.st_size != f.llSize || mtime_ns(st) != f.llMtimeNs ||
      ctime_ns(st) != f.llCtimeNs) {
    ::close(fd);
    *why = "changed since it was found";
    return -1;
  }
  if (f.llSize > static_cast<std::int64_t>(4 * CHUNK))
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

void fast_hash(std::uint64_t &h, const unsigned char *p, std::size_t n) {
  constexpr std::uint64_t K1 = 0x9E3779B97F4A7C15ull, K2 = 0xC2B2AE3D27D4EB4Full;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p + i, 8);
    v *= K2;
    h ^= (v << 31) | (v >> 33);
    h = ((h << 27) | (h >> 37)) * K1 + 0x52DCE729;
  }
  for (; i < n; ++i)
    h = (h ^ p[i]) * K1;
}

// Digests the whole file open on fd, which must hold exactly size bytes.
// Returns 0, -1 on a read error (errno set), 1 when the size is not the one found.
int digest_fd(int fd, std::int64_t size, bool bMd5, Buffer &buf, Key &key) {
  buf.resize(CHUNK);
  MD5_CTX ctx;
  if (bMd5)
    MD5Init(&ctx);
  std::uint64_t h = 0x27D4EB2F165667C5ull ^ static_cast<std::uint64_t>(size);
  std::int64_t off = 0;
  for (;;) {
    // Asking for more than is left finds a file that grew; a short read is its end.
    ssize_t got = ::pread(fd, buf.data(), CHUNK, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (bMd5)
      MD5Update(&ctx, buf.data(), static_cast<unsigned int>(got));
    else
      fast_hash(h, buf.data(), static_cast<std::size_t>(got));
    off += got;
    if (static_cast<std::size_t>(got) < CHUNK || off > size)
      break;
  }
  if (off != size)
    return 1;
  std::memset(key.bytes, 0, sizeof key.bytes);
  if (bMd5) {
    MD5Final(key.bytes, &ctx);
  } else {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    std::memcpy(key.bytes, &h, sizeof h);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The head start taken during the walk.

class Prefetch {
public:
  ~Prefetch() { stop(); }

  void note(std::uint32_t index, int fd) {
    if (!active_ || index <= last_)
      start(index);
    last_ = index;
    const FILEREC &rec = filetab[index];
    if (threads_.empty() || rec.llSize < 0) {
      ::close(fd);
      return;
    }
    if (bMd5_) {
      push(index, fd, rec);
      return;
    }
    if (rec.llSize == 0 || rec.llSize > SMALL) {
      ::close(fd);
      return;
    }
    auto [it, fresh] = firstOfSize_.try_emplace(rec.llSize, index);
    if (fresh) { // alone by size so far: it may never need reading
      ::close(fd);
      return;
    }
    if (it->second != UINT32_MAX) {
      push(it->second, -1, filetab[it->second]);
      it->second = UINT32_MAX;
    }
    push(index, fd, rec);
  }

  // Ends the head start: waits for the queue to empty, helping with it, and hands
  // over the digests made. Returns 0 when they do not fit this call (another
  // first index or another kind of digest).
  int finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have) {
    if (!active_)
      return 0;
    flush();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    work(threads_.size());
    for (std::thread &t : threads_)
      t.join();
    threads_.clear();
    const bool fits = base_ == ulNewFiles && bMd5_ == (bMd5 != 0);
    if (fits) {
      keys.assign(numfiles - ulNewFiles, Key{});
      have.assign(numfiles - ulNewFiles, 0);
      for (const auto &part : results_)
        for (const auto &[idx, key] : part)
          if (idx >= ulNewFiles && idx < numfiles) {
            keys[idx - ulNewFiles] = key;
            have[idx - ulNewFiles] = 1;
          }
    }
    reset();
    return fits ? 1 : 0;
  }

private:
  struct Job {
    std::uint32_t index;
    int fd; // handed over by the walk, or -1: open by path
    FileRef ref;
  };

  void start(std::uint32_t base) {
    stop();
    // Leave most descriptors to side-by-side reading after the walk.
    maxQueuedFds_ = std::min(QUEUED_FDS_MAX, raise_fd_limit() / 4);
    active_ = true;
    base_ = base;
    last_ = base;
    bMd5_ = database_has_fingerprints(base) != 0;
    unsigned n = uReaderThreads ? uReaderThreads : std::max(1u, std::thread::hardware_concurrency());
    // The walk keeps one core; with a single reader everything waits for the walk.
    results_.assign(n, {});
    closing_ = false;
    // Without a thread to spare the head start is smaller, never the result.
    try {
      for (unsigned t = 0; t + 1 < n; ++t)
        threads_.emplace_back([this, t] { work(t); });
    } catch (const std::exception &) {
    }
  }

  void stop() {
    if (!threads_.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
        for (Job &j : queue_)
          if (j.fd >= 0)
            ::close(j.fd);
        queue_.clear();
        for (Job &j : pending_)
          if (j.fd >= 0)
            ::close(j.fd);
        pending_.clear();
      }
      cv_.notify_all();
      for (std::thread &t : threads_)
        t.join();
      threads_.clear();
    }
    reset();
  }

  void reset() {
    active_ = false;
    queue_.clear();
    queuedFds_ = 0;
    for (Job &j : pending_)
      if (j.fd >= 0)
        ::close(j.fd);
    pending_.clear();
    pendingFds_ = 0;
    firstOfSize_.clear();
    results_.clear();
  }

  // Jobs go to the readers in batches: waking a reader for every file would cost
  // more than the reading.
  void push(std::uint32_t index, int fd, const FILEREC &rec) {
    if (fd >= 0 && pendingFds_ + queuedFds_.load(std::memory_order_relaxed) >= maxQueuedFds_) {
      ::close(fd); // the readers are behind: they open it again themselves
      fd = -1;
    }
    if (fd >= 0)
      ++pendingFds_;
    pending_.push_back({index, fd, ref_of(rec)});
    if (pending_.size() >= BATCH)
      flush();
  }

  void flush() {
    if (pending_.empty())
      return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Job &j : pending_)
        queue_.push_back(std::move(j));
      queuedFds_ += pendingFds_;
    }
    pending_.clear();
    pendingFds_ = 0;
    cv_.notify_all();
  }

  void work(std::size_t slot) {
    Buffer buf(CHUNK);
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
          return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      const bool handed = job.fd >= 0;
      int fd = job.fd;
      const char *why = nullptr;
      if (fd < 0)
        fd = open_unchanged(job.ref, &why);
      Key key{};
      // Failures are left to the compare after the walk, which reports them.
      if (fd >= 0 && digest_fd(fd, job.ref.llSize, bMd5_, buf, key) == 0)
        results_[slot].push_back({job.index, key});
      if (fd >= 0)
        ::close(fd);
      if (handed)
        queuedFds_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  bool active_ = false;
  bool bMd5_ = false;
  std::uint32_t base_ = 0, last_ = 0;
  std::unordered_map<std::int64_t, std::uint32_t> firstOfSize_; // UINT32_MAX: queued
  std::vector<std::thread> threads_;
  std::vector<std::vector<std::pair<std::uint32_t, Key>>> results_; // one part per reader
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::atomic<std::size_t> queuedFds_{0}; // handed descriptors the readers hold
  std::vector<Job> pending_;              // the walk's batch not yet queued
  std::size_t pendingFds_ = 0;
  std::size_t maxQueuedFds_ = 256;
  bool closing_ = false;
};

// Made on first use: a failure to construct it then reaches the caller, not the
// start-up of the program.
Prefetch &prefetch() {
  static Prefetch instance;
  return instance;
}

// ---------------------------------------------------------------------------
// The compare after the walk.

void report(const FILEREC &rec, const char *what) {
  warn("%s: %s; not compared\n", shown(rec.szFilename).c_str(), what);
}

// A file read wrongly must match nothing.
void mark_unreadable(FILEREC &rec, const char *what) {
  report(rec, what);
  rec.ulClass = 0;
  rec.szCheck[0] = '\0';
}

int open_record(FILEREC &rec) {
  const char *why = nullptr;
  int fd = open_unchanged(ref_of(rec), &why);
  if (fd < 0)
    mark_unreadable(rec, why);
  return fd;
}

// Compares two open files of the given size (-1: unknown). 1 equal, 0 different,
// -1 read error.
int same_bytes(int fdA, int fdB, std::int64_t size, Buffer &a, Buffer &b) {
  a.resize(CHUNK);
  b.resize(CHUNK);
  for (std::int64_t off = 0;; off += static_cast<std::int64_t>(CHUNK)) {
    long na = read_full(fdA, a.data(), CHUNK, off);
    long nb = read_full(fdB, b.data(), CHUNK, off);
    if (na < 0 || nb < 0)
      return -1;
    if (na != nb || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(na)) != 0)
      return 0;
    if (static_cast<std::size_t>(na) < CHUNK)
      return off + na == size || size < 0 ? 1 : -1;
  }
}

struct Worker {
  Buffer scratch, other;
  std::vector<Buffer> reps;
  std::size_t maxOpen = 256;
  const std::vector<Key> *keys = nullptr; // digests from the walk, by index - ulNewFiles
  const std::vector<char> *have = nullptr;
  std::uint32_t ulNewFiles = 0;
};

// Members (in index order) read side by side in chunks; classes split as soon as
// their members differ, and a member left alone is dropped at once. A class is
// named after its lowest index, so the result never depends on thread timing.
void classify_together(const std::vector<std::uint32_t> &members, std::int64_t size, Worker &w) {
  struct Open {
    std::uint32_t idx;
    int fd;
  };
  std::vector<std::vector<Open>> active(1);
  for (std::uint32_t idx : members) {
    int fd = open_record(filetab[idx]);
    if (fd >= 0)
      active[0].push_back({idx, fd});
  }
  auto settle = [](const std::vector<Open> &cls) {
    for (const Open &m : cls) {
      filetab[m.idx].ulClass = cls.front().idx + 1;
      ::close(m.fd);
    }
  };
  if (active[0].size() < 2) {
    settle(active[0]);
    return;
  }
  w.scratch.resize(CHUNK);
  for (std::int64_t off = 0; off < size && !active.empty(); off += static_cast<std::int64_t>(CHUNK)) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(CHUNK), size - off));
    std::vector<std::vector<Open>> next;
    for (const std::vector<Open> &cls : active) {
      std::vector<std::vector<Open>> subs;
      for (const Open &m : cls) {
        long got = read_full(m.fd, w.scratch.data(), n, off);
        if (got != static_cast<long>(n)) {
          mark_unreadable(filetab[m.idx], got < 0 ? std::strerror(errno) : "shorter than when it was found");
          ::close(m.fd);
          continue;
        }
        std::size_t s = 0;
        while (s < subs.size() && std::memcmp(w.reps[s].data(), w.scratch.data(), n) != 0)
          ++s;
        if (s == subs.size()) {
          if (w.reps.size() <= s)
            w.reps.emplace_back(CHUNK);
          std::memcpy(w.reps[s].data(), w.scratch.data(), n);
          subs.emplace_back();
        }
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

// Members with equal digests, too many to hold open at once: each is compared
// with the first member of every class found so far.
void confirm_pairwise(const std::vector<std::uint32_t> &members, std::int64_t size, Worker &w) {
  std::vector<std::uint32_t> reps;
  for (std::uint32_t idx : members) {
    FILEREC &rec = filetab[idx];
    int fd = open_record(rec);
    if (fd < 0)
      continue;
    std::uint32_t cls = idx + 1;
    for (std::uint32_t r : reps) {
      const char *why = nullptr;
      int fdRep = open_unchanged(ref_of(filetab[r]), &why);
      int eq = fdRep < 0 ? 0 : same_bytes(fdRep, fd, size, w.scratch, w.other);
      if (fdRep >= 0)
        ::close(fdRep);
      if (eq == 1) {
        cls = filetab[r].ulClass;
        break;
      }
    }
    ::close(fd);
    if (cls == idx + 1)
      reps.push_back(idx);
    rec.ulClass = cls;
  }
}

// One size group (members in index order).
void classify_group(const std::vector<std::uint32_t> &members, std::int64_t size, int bMd5, Worker &w) {
  // Without digests from the walk, reading side by side costs one pass.
  bool bAllKeyed = w.have != nullptr;
  for (std::size_t k = 0; bAllKeyed && k < members.size(); ++k)
    bAllKeyed = (*w.have)[members[k] - w.ulNewFiles] != 0;
  if (!bMd5 && !bAllKeyed && members.size() <= w.maxOpen) {
    classify_together(members, size, w);
    return;
  }
  // Digest every member (from the walk where it was made), then compare by bytes
  // the members whose digests are equal.
  std::vector<std::pair<Key, std::uint32_t>> keyed;
  keyed.reserve(members.size());
  for (std::uint32_t idx : members) {
    FILEREC &rec = filetab[idx];
    Key key{};
    const std::size_t slot = idx - w.ulNewFiles;
    if (w.have && (*w.have)[slot]) {
      key = (*w.keys)[slot];
    } else {
      int fd = open_record(rec);
      if (fd < 0)
        continue;
      int rc = digest_fd(fd, size, bMd5 != 0, w.scratch, key);
      int err = errno;
      ::close(fd);
      if (rc != 0) {
        mark_unreadable(rec, rc < 0 ? std::strerror(err) : "changed size while it was read");
        continue;
      }
    }
    if (bMd5)
      md5_text(key.bytes, rec.szCheck);
    keyed.push_back({key, idx});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> same;
  for (std::size_t s = 0; s < keyed.size();) {
    std::size_t e = s + 1;
    while (e < keyed.size() && keyed[e].first == keyed[s].first)
      ++e;
    if (e - s == 1) {
      filetab[keyed[s].second].ulClass = keyed[s].second + 1;
    } else {
      same.clear();
      for (std::size_t k = s; k < e; ++k)
        same.push_back(keyed[k].second);
      if (same.size() <= w.maxOpen)
        classify_together(same, size, w);
      else
        confirm_pairwise(same, size, w);
    }
    s = e;
  }
}

// ---------------------------------------------------------------------------
// Looking ahead in the walk. Per file the handler spends its time on lookups
// (open, stat), and the walk runs on one thread. While it deals with one entry
// of a directory, a helper thread already opens the next regular files from the
// directory the enumeration has open, exactly as the handler would; the handler
// takes the results in the walk's order. Entries the handler never asks for are
// closed when the directory is done.

constexpr int AHEAD_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr std::size_t AHEAD_WINDOW = 128; // entries looked at ahead of the handler

struct AheadItem {
  std::string name;
  std::atomic<bool> bDone{false};
  int rcL = -1, errL = 0;
  struct stat lst {};
  bool bOpened = false, bTaken = false, bStatTaken = false;
  int fd = -1, errO = 0;
  int rcF = -1, errF = 0;
  struct stat st {};
};

struct AheadDir {
  std::string dir; // as the walk writes it: empty, or ending in '/'
  int dfd = -1;    // a descriptor of its own for the directory
  std::unique_ptr<AheadItem[]> items;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};  // the next entry to look at
  std::atomic<std::size_t> limit{0}; // entries looked at stay below this
  std::size_t cursor = 0;            // the handler's place

  ~AheadDir() {
    for (std::size_t i = 0; i < n; ++i)
      if (items[i].bOpened && !items[i].bTaken && items[i].fd >= 0)
        ::close(items[i].fd);
    if (dfd >= 0)
      ::close(dfd);
  }

  void look(AheadItem &it) const {
    // The enumeration listed the entry as a regular file: it is opened without
    // looking again (O_NOFOLLOW, O_NONBLOCK), and what the opened file is stands
    // for the look. When it cannot be opened, the handler's look is made here.
    it.bOpened = true;
    it.fd = ::openat(dfd, it.name.c_str(), AHEAD_OPEN_FLAGS);
    it.errO = errno;
    if (it.fd >= 0) {
      it.rcF = ::fstat(it.fd, &it.st);
      it.errF = errno;
    }
    if (it.fd >= 0 && it.rcF == 0) {
      it.rcL = 0;
      it.lst = it.st;
    } else {
      if (it.fd >= 0)
        ::close(it.fd);
      it.fd = -1;
      it.bOpened = false;
      it.rcL = ::fstatat(dfd, it.name.c_str(), &it.lst, AT_SYMLINK_NOFOLLOW);
      it.errL = errno;
    }
    it.bDone.store(true, std::memory_order_release);
    it.bDone.notify_all();
  }

  // Looks at the next entry, if it lies below bound. Returns false when none is left.
  bool look_next(std::size_t bound) {
    std::size_t j = next.load(std::memory_order_relaxed);
    do {
      if (j >= n || j >= bound)
        return false;
    } while (!next.compare_exchange_weak(j, j + 1, std::memory_order_relaxed));
    look(items[j]);
    return true;
  }
};

class WalkAhead {
public:
  ~WalkAhead() { stop(); }

  void begin(HDIR hdir, const char *szDir) {
    end();
    unsigned n = uReaderThreads ? uReaderThreads : std::max(1u, std::thread::hardware_concurrency());
    if (n < 2 || FindDirFd(hdir) < 0)
      return;
    auto ad = std::make_shared<AheadDir>();
    ad->dir = szDir;
    std::vector<const char *> names;
    std::string path;
    for (std::size_t i = 0; i < FindCount(hdir); ++i) {
      if (FindIsDir(hdir, i))
        continue;
      path.assign(ad->dir).append(FindName(hdir, i));
      if (path.size() < CCH_PATH && takes_part(path.c_str()))
        names.push_back(FindName(hdir, i));
    }
    if (names.empty())
      return;
    ad->dfd = ::fcntl(FindDirFd(hdir), F_DUPFD_CLOEXEC, 0);
    if (ad->dfd < 0)
      return;
    ad->n = names.size();
    ad->items = std::make_unique<AheadItem[]>(ad->n);
    for (std::size_t i = 0; i < ad->n; ++i)
      ad->items[i].name = names[i];
    ad->limit.store(AHEAD_WINDOW, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!helper_.joinable()) {
        // Without a thread to spare the walk goes on alone, with the same result.
        try {
          helper_ = std::thread([this] { help(); });
        } catch (const std::exception &) {
          return;
        }
      }
      current_ = ad;
    }
    cv_.notify_one();
    mine_ = std::move(ad);
    last_ = nullptr;
  }

  void end() {
    if (!mine_)
      return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_.reset();
    }
    mine_.reset(); // the last holder closes what the handler did not take
    last_ = nullptr;
  }

  // Ends the helper thread too.
  void stop() {
    end();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (helper_.joinable())
      helper_.join();
    stop_ = false;
  }

  int lstat(int dfd, const char *name, const char *path, struct stat *st) {
    last_ = take(path);
    if (!last_)
      return ::fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW);
    *st = last_->lst;
    errno = last_->errL;
    return last_->rcL;
  }

  int open(int dfd, const char *name, const char *path, int flags) {
    if (last_ && last_->bOpened && !last_->bTaken && flags == AHEAD_OPEN_FLAGS && path == lastPath_) {
      last_->bTaken = true;
      errno = last_->errO;
      return last_->fd;
    }
    return ::openat(dfd, name, flags);
  }

  int fstat(int fd, struct stat *st) {
    if (last_ && last_->bTaken && !last_->bStatTaken && fd >= 0 && fd == last_->fd) {
      last_->bStatTaken = true;
      *st = last_->st;
      errno = last_->errF;
      return last_->rcF;
    }
    return ::fstat(fd, st);
  }

private:
  AheadItem *take(const char *path) {
    lastPath_ = nullptr;
    if (!mine_)
      return nullptr;
    AheadDir &ad = *mine_;
    if (std::strncmp(path, ad.dir.c_str(), ad.dir.size()) != 0)
      return nullptr;
    const char *name = path + ad.dir.size();
    if (std::strchr(name, '/'))
      return nullptr;
    while (ad.cursor < ad.n && std::strcmp(ad.items[ad.cursor].name.c_str(), name) < 0)
      ++ad.cursor;
    if (ad.cursor == ad.n || ad.items[ad.cursor].name != name)
      return nullptr;
    const std::size_t k = ad.cursor++;
    // Entries are looked at in order: look at those up to this one (the helper
    // may have one in hand), then wait for it.
    while (ad.look_next(k + 1)) {
    }
    ad.items[k].bDone.wait(false, std::memory_order_acquire);
    const std::size_t limit = k + 1 + AHEAD_WINDOW;
    if (limit >= ad.limit.load(std::memory_order_relaxed) + AHEAD_WINDOW / 4) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ad.limit.store(limit, std::memory_order_relaxed);
      }
      cv_.notify_one();
    }
    lastPath_ = path;
    return &ad.items[k];
  }

  void help() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] {
        return stop_ || (current_ && current_->next.load(std::memory_order_relaxed) <
                                         std::min(current_->n, current_->limit.load(std::memory_order_relaxed)));
      });
      if (stop_)
        return;
      std::shared_ptr<AheadDir> ad = current_;
      lock.unlock();
      while (ad->look_next(ad->limit.load(std::memory_order_relaxed))) {
      }
      ad.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<AheadDir> current_; // what the helper works on (under mu_)
  bool stop_ = false;
  std::thread helper_;
  std::shared_ptr<AheadDir> mine_; // the walk's side
  AheadItem *last_ = nullptr;      // the entry the handler is dealing with
  const char *lastPath_ = nullptr;
};

WalkAhead &walk_ahead() {
  static WalkAhead instance;
  return instance;
}

} // namespace

void walk_ahead_begin(HDIR hdir, const char *szDir) { walk_ahead().begin(hdir, szDir); }
void walk_ahead_end() { walk_ahead().end(); }
int ahead_lstat(int dfd, const char *szName, const char *szPath, struct stat *st) {
  return walk_ahead().lstat(dfd, szName, szPath, st);
}
int ahead_open(int dfd, const char *szName, const char *szPath, int flags) {
  return walk_ahead().open(dfd, szName, szPath, flags);
}
int ahead_fstat(int fd, struct stat *st) { return walk_ahead().fstat(fd, st); }

void set_reader_threads(unsigned n) { uReaderThreads = n; }

void set_open_budget(std::size_t n) { uOpenBudget = n; }

void content_note_record(std::uint32_t index, int fd) { prefetch().note(index, fd); }

int same_content(const char *szPathA, const char *szPathB) {
  int fdA = ::open(szPathA, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fdA < 0)
    return -1;
  int fdB = ::open(szPathB, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fdB < 0) {
    ::close(fdA);
    return -1;
  }
  struct stat sa {}, sb {};
  int rc = -1;
  if (::fstat(fdA, &sa) == 0 && ::fstat(fdB, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
    Buffer a, b;
    rc = sa.st_size != sb.st_size ? 0 : same_bytes(fdA, fdB, -1, a, b);
  }
  ::close(fdA);
  ::close(fdB);
  return rc;
}

int fingerprint_records(std::uint32_t ulNewFiles, int bMd5) {
  std::vector<Key> keys;
  std::vector<char> have;
  const bool bHeadStart = prefetch().finish(ulNewFiles, bMd5, keys, have) != 0;

  // Scanned records ordered by size, then index: each run of equal sizes is a group.
  std::vector<std::uint32_t> bySize;
  for (std::uint32_t i = ulNewFiles; i < numfiles; ++i)
    if (filetab[i].szFilename[0] != '\0' && filetab[i].llSize >= 0)
      bySize.push_back(i);
  std::stable_sort(bySize.begin(), bySize.end(),
                   [](std::uint32_t a, std::uint32_t b) { return filetab[a].llSize < filetab[b].llSize; });

  struct Group {
    std::size_t first, count;
    double cost;
  };
  std::vector<Group> groups;
  for (std::size_t s = 0; s < bySize.size();) {
    std::size_t e = s + 1;
    while (e < bySize.size() && filetab[bySize[e]].llSize == filetab[bySize[s]].llSize)
      ++e;
    if (e - s >= 2 || bMd5)
      groups.push_back({s, e - s, static_cast<double>(e - s) * (static_cast<double>(filetab[bySize[s]].llSize) + 4096)});
    else
      filetab[bySize[s]].ulClass = bySize[s] + 1; // alone by size: a copy of nothing
    s = e;
  }
  // The costliest groups first, so that no thread is left with a big one at the end.
  std::sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) { return a.cost > b.cost; });

  unsigned nThreads = uReaderThreads ? uReaderThreads : std::max(1u, std::thread::hardware_concurrency());
  nThreads = static_cast<unsigned>(std::min<std::size_t>(nThreads, std::max<std::size_t>(1, groups.size())));
  // Side-by-side reading holds one descriptor per member; stay well inside the limit.
  const std::size_t fdBudget = raise_fd_limit();
  const std::size_t maxOpen =
      uOpenBudget ? std::max<std::size_t>(2, uOpenBudget)
                  : std::clamp<std::size_t>((fdBudget > 64 ? fdBudget - 64 : 16) / nThreads, 8, 256);

  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    Worker w;
    w.maxOpen = maxOpen;
    w.ulNewFiles = ulNewFiles;
    if (bHeadStart) {
      w.keys = &keys;
      w.have = &have;
    }
    std::vector<std::uint32_t> members;
    for (std::size_t g = next++; g < groups.size(); g = next++) {
      members.assign(bySize.begin() + static_cast<std::ptrdiff_t>(groups[g].first),
                     bySize.begin() + static_cast<std::ptrdiff_t>(groups[g].first + groups[g].count));
      std::sort(members.begin(), members.end());
      classify_group(members, filetab[members.front()].llSize, bMd5, w);
    }
  };
  std::vector<std::thread> pool;
  // Fewer threads than asked for (none to spare, or no memory for their stacks)
  // take longer, with the same result: the groups are shared out as they go.
  try {
    for (unsigned t = 1; t < nThreads; ++t)
      pool.emplace_back(work);
  } catch (const std::exception &) {
  }
  work();
  for (std::thread &t : pool)
    t.join();
  return 0;
}
