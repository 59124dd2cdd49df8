// Content classes of scanned files: copies are files of equal size and equal
// bytes. Files are grouped by size; a file whose size no other file shares is
// never read. Within a size group the members are read side by side and split
// as soon as they differ, so non-copies cost one chunk. Equal MD5 texts alone are
// never trusted: same-size MD5 collisions exist.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "twinsweep/fingerprint.h"
#include "twinsweep/md5.h"
#include "twinsweep/twinsweep.h"

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
unsigned uReaderThreads = 0;

using Buffer = std::vector<unsigned char>;

// Reads up to n bytes at off; returns the count read, or -1 with errno set.
long read_at(int fd, unsigned char *buf, std::size_t n, std::int64_t off) {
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

void report(const FILEREC &rec, const char *what) {
  std::fprintf(stderr, "twinsweep: %s: %s; not compared\n", rec.szFilename, what);
}

// A file read wrongly must match nothing.
void mark_unreadable(FILEREC &rec, const char *what) {
  report(rec, what);
  rec.ulClass = 0;
  rec.szCheck[0] = '\0';
}

// Opens a scanned record's file and checks that it is still the file the walk
// recorded, unchanged. Returns the descriptor, or -1 after marking the record.
int open_record(FILEREC &rec) {
  int fd = ::open(rec.szFilename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    mark_unreadable(rec, std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != rec.id.ullIno ||
      static_cast<std::uint64_t>(st.st_dev) != rec.id.ullDev || st.st_size != rec.llSize ||
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != rec.llMtimeNs) {
    ::close(fd);
    mark_unreadable(rec, "changed since it was found");
    return -1;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Compares two open files of the given size. 1 equal, 0 different, -1 read error.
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

struct Worker {
  Buffer scratch, other;
  std::vector<Buffer> reps;
  std::size_t maxOpen = 256;
};

// Members of one size group read side by side in chunks; classes split as soon as
// their members differ, and a member left alone is dropped at once.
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
        long got = read_at(m.fd, w.scratch.data(), n, off);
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

// Key of a whole file: its MD5 digest, or a fast 64-bit hash when no MD5 is needed.
struct Key {
  unsigned char bytes[16];
  bool operator==(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};
struct KeyHash {
  std::size_t operator()(const Key &k) const {
    std::uint64_t h = 0;
    std::memcpy(&h, k.bytes, sizeof h);
    return static_cast<std::size_t>(h);
  }
};

void fast_hash(std::uint64_t &h, const unsigned char *p, std::size_t n) {
  constexpr std::uint64_t K1 = 0x9E3779B97F4A7C15ull, K2 = 0xC2B2AE3D27D4EB4Full;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p + i, 8);
    h = ((h ^ (v * K2)) << 31 | (h ^ (v * K2)) >> 33) * K1;
  }
  for (; i < n; ++i)
    h = (h ^ p[i]) * K1;
}

// Reads every member whole once (MD5 text and key), groups by key, then confirms
// each group by bytes against the group's first member of each class.
void classify_by_key(const std::vector<std::uint32_t> &members, std::int64_t size, int bMd5, Worker &w) {
  std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> groups;
  std::vector<Key> order;
  w.scratch.resize(CHUNK);
  for (std::uint32_t idx : members) {
    FILEREC &rec = filetab[idx];
    int fd = open_record(rec);
    if (fd < 0)
      continue;
    MD5_CTX ctx;
    MD5Init(&ctx);
    std::uint64_t h = static_cast<std::uint64_t>(size);
    std::int64_t off = 0;
    long got = 0;
    while ((got = read_at(fd, w.scratch.data(), CHUNK, off)) > 0) {
      if (bMd5)
        MD5Update(&ctx, w.scratch.data(), static_cast<unsigned int>(got));
      else
        fast_hash(h, w.scratch.data(), static_cast<std::size_t>(got));
      off += got;
    }
    ::close(fd);
    if (got < 0 || off != size) {
      mark_unreadable(rec, got < 0 ? std::strerror(errno) : "changed size while it was read");
      continue;
    }
    Key key{};
    if (bMd5) {
      MD5Final(key.bytes, &ctx);
      md5_text(key.bytes, rec.szCheck);
    } else {
      std::memcpy(key.bytes, &h, sizeof h);
    }
    if (members.size() < 2) {
      rec.ulClass = idx + 1;
      continue;
    }
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh)
      order.push_back(key);
    it->second.push_back(idx);
  }
  for (const Key &key : order) {
    std::vector<std::uint32_t> reps;
    for (std::uint32_t idx : groups[key]) {
      FILEREC &rec = filetab[idx];
      int fd = open_record(rec);
      if (fd < 0)
        continue;
      std::uint32_t cls = idx + 1;
      for (std::uint32_t r : reps) {
        int fdRep = open_record(filetab[r]);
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
}

} // namespace

void set_reader_threads(unsigned n) { uReaderThreads = n; }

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
  struct rlimit rl {};
  std::size_t fdBudget = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max && rl.rlim_cur < 65536) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
      ::setrlimit(RLIMIT_NOFILE, &rl);
      ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    fdBudget = rl.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<std::size_t>(rl.rlim_cur);
  }
  const std::size_t maxOpen = std::clamp<std::size_t>((fdBudget > 64 ? fdBudget - 64 : 16) / nThreads, 8, 256);

  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    Worker w;
    w.maxOpen = maxOpen;
    for (std::size_t g = next++; g < groups.size(); g = next++) {
      std::vector<std::uint32_t> members(bySize.begin() + static_cast<std::ptrdiff_t>(groups[g].first),
                                         bySize.begin() + static_cast<std::ptrdiff_t>(groups[g].first + groups[g].count));
      std::sort(members.begin(), members.end());
      std::int64_t size = filetab[members.front()].llSize;
      if (!bMd5 && members.size() <= w.maxOpen)
        classify_together(members, size, w);
      else
        classify_by_key(members, size, bMd5, w);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < nThreads; ++t)
    pool.emplace_back(work);
  work();
  for (std::thread &t : pool)
    t.join();
  return 0;
}
