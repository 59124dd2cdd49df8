// File access shared by the stages.
#include "twinsweep/fileio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int open_regular(const char *szName, bool bWrite, FILE **pf) {
  *pf = nullptr;
  const int flags = (bWrite ? O_WRONLY | O_CREAT : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(szName, flags, 0666);
  if (fd < 0) {
    // Opening a FIFO without a reader for writing fails (ENXIO) rather than blocks.
    const int err = errno;
    struct stat st {};
    return ::stat(szName, &st) == 0 && !S_ISREG(st.st_mode) ? NOT_REGULAR : err;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : NOT_REGULAR;
    ::close(fd);
    return err;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if ((bWrite && ::ftruncate(fd, 0) != 0) || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  *pf = ::fdopen(fd, bWrite ? "w" : "r");
  if (!*pf) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  return 0;
}

const char *open_reason(int rc) { return rc == NOT_REGULAR ? "not a regular file" : std::strerror(rc); }

int open_dir_beneath(int rootfd, const char *rel) {
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (rel[0] == '\0')
    return ::openat(rootfd, ".", FLAGS);
#ifdef SYS_openat2
  static bool bNoOpenat2 = false;
  if (!bNoOpenat2) {
    struct open_how how {};
    how.flags = FLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootfd, rel, &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
      return static_cast<int>(fd);
    bNoOpenat2 = true; // an old kernel or a filter: one component at a time
  }
#endif
  int fd = ::openat(rootfd, ".", FLAGS);
  std::string part;
  for (const char *p = rel; fd >= 0 && *p;) {
    const char *slash = std::strchr(p, '/');
    part.assign(p, slash ? static_cast<std::size_t>(slash - p) : std::strlen(p));
    p = slash ? slash + 1 : p + part.size();
    if (part.empty())
      continue;
    const int next = ::openat(fd, part.c_str(), FLAGS);
    const int err = errno;
    ::close(fd);
    fd = next;
    errno = err;
  }
  return fd;
}

std::int64_t mtime_ns(const struct stat &st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::int64_t ctime_ns(const struct stat &st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

FILEID file_id(const struct stat &st) {
  return FILEID{1, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_file(const struct stat &st, const FILEID &id) {
  return static_cast<std::uint64_t>(st.st_dev) == id.ullDev && static_cast<std::uint64_t>(st.st_ino) == id.ullIno;
}

namespace {

bool is_unchanged(const struct stat &st, const FILEID &id, std::int64_t llSize, std::int64_t llMtimeNs,
                  std::int64_t llCtimeNs) {
  return S_ISREG(st.st_mode) && is_file(st, id) && st.st_size == llSize && mtime_ns(st) == llMtimeNs &&
         ctime_ns(st) == llCtimeNs;
}

} // namespace

int is_as_recorded(const struct stat &st, const FILEREC &rec) {
  return rec.id.bValid && is_unchanged(st, rec.id, rec.llSize, rec.llMtimeNs, rec.llCtimeNs);
}

void record_state(FILEREC &rec, const struct stat &st) {
  rec.id = file_id(st);
  rec.llSize = st.st_size;
  rec.llMtimeNs = mtime_ns(st);
  rec.llCtimeNs = ctime_ns(st);
}

FileRef ref_of(const FILEREC &rec) { return {rec.szFilename, rec.id, rec.llSize, rec.llMtimeNs, rec.llCtimeNs}; }

int open_unchanged(const FileRef &f, const char **why) {
  int fd = ::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_unchanged(st, f.id, f.llSize, f.llMtimeNs, f.llCtimeNs)) {
    ::close(fd);
    *why = "changed since it was found";
    return -1;
  }
  if (f.llSize > static_cast<std::int64_t>(4 * CHUNK))
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

namespace {

unsigned uReaderThreads = 0;
std::size_t uOpenBudget = 0;

// What the run holds besides the files it reads: standard streams, the script,
// the directories of the walk and of the removals.
constexpr std::size_t FDS_RESERVED = 16;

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

} // namespace

void set_reader_threads(unsigned n) { uReaderThreads = n; }

unsigned reader_threads() {
  // Asking for the core count reads a file under /sys each time: once is enough.
  static const unsigned uCores = std::max(1u, std::thread::hardware_concurrency());
  return uReaderThreads ? uReaderThreads : uCores;
}

void run_on_threads(unsigned nThreads, const std::function<void()> &work) {
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < nThreads; ++t)
      pool.emplace_back(work);
  } catch (const std::exception &) {
  }
  work();
  for (std::thread &t : pool)
    t.join();
}

std::size_t fd_budget() {
  const std::size_t limit = raise_fd_limit();
  return limit > FDS_RESERVED + 8 ? limit - FDS_RESERVED : 8;
}

void set_open_budget(std::size_t n) { uOpenBudget = n; }

std::size_t open_budget(unsigned nThreads) {
  if (uOpenBudget)
    return std::max<std::size_t>(2, uOpenBudget);
  return std::clamp<std::size_t>(fd_budget() / std::max(1u, nThreads), 2, 256);
}
