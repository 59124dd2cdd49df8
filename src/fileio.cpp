// File access shared by the stages.
#include "twinsweep/fileio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "twinsweep/engine.h"
#include "twinsweep/uring.h"

// Opens files and directories for the other stages and checks that a file is still the one
// recorded. record_state copies identity, size and times from a stat into a FILEREC;
// open_record_at and open_records later open that entry and compare a fresh fstat with those
// values before handing out the descriptor. Directories and recorded files are counted in the
// engine's ledger once open, so they must be closed through fd_close or close_many. open_regular
// stands apart: its stream is not counted, and it follows links.
int open_regular(const char *szName, FILE **pf) {
  *pf = nullptr;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before fstat could reject
  // it.
  int fd = ::open(szName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since stat may overwrite errno. Some non-regular files cannot be opened at all,
    // a socket for one, and stat still lets them be reported as NOT_REGULAR.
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
  // O_NONBLOCK was wanted for the open alone; the stream handed out reads in the ordinary blocking
  // way.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  *pf = ::fdopen(fd, "r");
  // Only a successful fdopen takes over the descriptor, so on failure it is still closed here.
  if (!*pf) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  return 0;
}

const char *open_reason(int rc) { return rc == NOT_REGULAR ? "not a regular file" : std::strerror(rc); }

namespace {

// Opens rel from rootfd without following a symbolic link in any component: one openat2 call where
// the kernel allows it, else a walk down the path. The walk relies on O_NOFOLLOW in flags. Returns
// -1 with errno set on failure.
int open_beneath(int rootfd, const char *rel, int flags) {
  if (rel[0] == '\0')
    return ::openat(rootfd, ".", flags);
#ifdef SYS_openat2
  // Any thread may be the first to learn that openat2 is refused.
  static std::atomic<bool> bNoOpenat2{false};
  if (!bNoOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootfd, rel, &how, sizeof how);
    // Other errors, such as ENOENT or ELOOP, are real answers about the path and go to the caller.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
      return static_cast<int>(fd);
    bNoOpenat2.store(true, std::memory_order_relaxed); // an old kernel or a filter: one component at a time
  }
#endif
  int fd = ::openat(rootfd, ".", flags);
  std::string part;
  // For "a//b" this opens ".", then a, skips the empty part, then opens b. Each parent is closed
  // once its child has been tried, so at most two descriptors are open at a time.
  for (const char *p = rel; fd >= 0 && *p;) {
    const char *slash = std::strchr(p, '/');
    part.assign(p, slash ? static_cast<std::size_t>(slash - p) : std::strlen(p));
    p = slash ? slash + 1 : p + part.size();
    if (part.empty())
      continue;
    const int next = ::openat(fd, part.c_str(), flags);
    const int err = errno;
    ::close(fd);
    fd = next;
    // close may change errno, and the caller needs the one from openat.
    errno = err;
  }
  return fd;
}

} // namespace

int open_dir_beneath(int rootfd, const char *rel) {
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int fd = open_beneath(rootfd, rel, FLAGS);
  if (fd >= 0)
    fd_opened();
  return fd;
}

std::int64_t mtime_ns(const struct stat &st) {
  // Widened before multiplying, so that a 32-bit time_t cannot overflow: 2 s and 5 ns give
  // 2000000005.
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

// The change time is compared too, because a program can set the modification time back after
// rewriting a file, but not the change time.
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

const char *base_name(const FILEREC &rec) {
  const char *slash = std::strrchr(rec.szFilename, '/');
  return slash ? slash + 1 : rec.szFilename;
}

namespace {

// Read-only; no link followed at the end: the walk recorded regular files only,
// and an entry swapped for a link since must not lead elsewhere. Non-blocking:
// an entry swapped for a FIFO must not hang the run.
constexpr int SCANNED_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

} // namespace

void open_scanned_many(const int *dfds, const char *const *names, std::size_t n, int *fds) {
  // Marks every slot as not tried, so the loop below opens just those the ring left over, or all
  // of them without a ring.
  std::fill(fds, fds + n, URING_UNKNOWN);
  if (URING *ring = n > 1 ? thread_uring() : nullptr)
    uring_open(ring, dfds, names, SCANNED_FLAGS, n, fds);
  std::size_t opened = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (fds[k] == URING_UNKNOWN) {
      fds[k] = ::openat(dfds[k], names[k], SCANNED_FLAGS);
      // Failures are kept as negative errno values, the error of each entry in its own slot.
      if (fds[k] < 0)
        fds[k] = -errno;
    }
    opened += fds[k] >= 0 ? 1 : 0;
  }
  fd_opened(opened);
}

int open_scanned(int dfd, const char *name) {
  const int fd = ::openat(dfd, name, SCANNED_FLAGS);
  if (fd >= 0)
    fd_opened();
  return fd;
}

namespace {

// The rest of open_record_at, once the file is open (counted), or not: fd < 0
// with errno set.
int check_opened(int fd, const FILEREC &rec, const char **why) {
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_unchanged(st, rec.id, rec.llSize, rec.llMtimeNs, rec.llCtimeNs)) {
    fd_close(fd);
    *why = "changed since it was found";
    errno = 0; // not a call that failed: no reason to try again
    return -1;
  }
  // Read-ahead matters for large files only: a call per small file costs more.
  if (rec.llSize > static_cast<std::int64_t>(64 * CHUNK))
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

} // namespace

int open_record_at(int dfd, const FILEREC &rec, const char **why) {
  // With a directory descriptor the bare name is enough; without one the recorded path is used,
  // relative to the working directory.
  return check_opened(open_scanned(dfd >= 0 ? dfd : AT_FDCWD, dfd >= 0 ? base_name(rec) : rec.szFilename), rec, why);
}

void open_records(const int *dfds, const FILEREC *const *recs, std::size_t n, int *fds, const char **whys, int *errs) {
  // Bounds the arrays on the stack: 150 records go in batches of 64, 64 and 22.
  constexpr std::size_t MANY = 64;
  for (std::size_t at = 0; at < n; at += MANY) {
    const std::size_t m = std::min(MANY, n - at);
    int dirs[MANY], opened[MANY];
    const char *names[MANY];
    for (std::size_t k = 0; k < m; ++k) {
      dirs[k] = dfds[at + k] >= 0 ? dfds[at + k] : AT_FDCWD;
      names[k] = dfds[at + k] >= 0 ? base_name(*recs[at + k]) : recs[at + k]->szFilename;
    }
    open_scanned_many(dirs, names, m, opened);
    for (std::size_t k = 0; k < m; ++k) {
      // check_opened takes its reason from errno, so each entry's own error is put back before the
      // call. Afterwards errs holds that error, or 0 for a file that opened or had changed; fds
      // tells those two apart.
      errno = opened[k] < 0 ? -opened[k] : 0;
      fds[at + k] = check_opened(opened[k] < 0 ? -1 : opened[k], *recs[at + k], &whys[at + k]);
      errs[at + k] = fds[at + k] < 0 ? errno : 0;
    }
  }
}
