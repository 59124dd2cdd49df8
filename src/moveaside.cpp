// The removal of a copy in steps that a writer of the kept copy cannot race: a
// write that ends while the copy still has its name is seen by the comparison;
// one that ends later is the writer's own overwrite of what it kept.
#include "twinsweep/moveaside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "twinsweep/content.h"
#include "twinsweep/engine.h"

namespace {

constexpr std::size_t CCH_PREFIX = sizeof ASIDE_PREFIX - 1;

constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC; // a FIFO swapped in must not block

// Opens name in the directory open on dfd. Returns the descriptor (counted in
// the ledger) and *st, or -1 with errno set.
int open_looked(int dfd, const char *name, int flags, struct stat *st) {
  const int fd = ::openat(dfd, name, flags);
  if (fd < 0)
    return -1;
  fd_opened();
  if (::fstat(fd, st) != 0) {
    const int err = errno;
    fd_close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The moved copy is the file recorded when it is the same file, of the same
// size and modification time; the move itself set its change time, which the
// look right before it checked.
bool is_moved_record(const struct stat &st, const FILEREC &rec) {
  return rec.id.bValid && S_ISREG(st.st_mode) && is_file(st, rec.id) && st.st_size == rec.llSize &&
         mtime_ns(st) == rec.llMtimeNs;
}

} // namespace

void aside_name(const char *szName, std::uint64_t ino, char (&szAside)[NAME_MAX + 1]) {
  const std::size_t cch = std::strlen(szName);
  if (CCH_PREFIX + 1 + cch <= NAME_MAX)
    std::snprintf(szAside, sizeof szAside, "%s.%s", ASIDE_PREFIX, szName);
  else
    std::snprintf(szAside, sizeof szAside, "%s~%llx", ASIDE_PREFIX, static_cast<unsigned long long>(ino));
}

bool is_aside_name(const char *szBase) {
  return std::strncmp(szBase, ASIDE_PREFIX, CCH_PREFIX) == 0 &&
         (szBase[CCH_PREFIX] == '.' || szBase[CCH_PREFIX] == '~') && szBase[CCH_PREFIX + 1] != '\0';
}

const char *original_of_aside(const char *szBase) {
  return is_aside_name(szBase) && szBase[CCH_PREFIX] == '.' ? szBase + CCH_PREFIX + 1 : nullptr;
}

int rename_noreplace(int dfd, const char *from, const char *to) {
  if (::renameat2(dfd, from, dfd, to, RENAME_NOREPLACE) == 0)
    return 0;
  // exfat-fuse and some others know no flags (EINVAL); a kernel or a sandbox
  // without renameat2 answers ENOSYS.
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  struct stat st {};
  if (::fstatat(dfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT)
    return -1;
  return ::renameat(dfd, from, dfd, to);
}

int remove_compared(int dfd, const FILEREC &goes, int dfdKept, const FILEREC &kept, bool bKeptWalked, Buffer &a,
                    Buffer &b, REMOVAL *out) {
  const char *name = base_name(goes);
  aside_name(name, goes.id.ullIno, out->szAside);
  if (rename_noreplace(dfd, name, out->szAside) != 0) {
    out->err = errno;
    out->why = errno == EEXIST ? "cannot move it aside" : nullptr; // else as an unlink would fail
    return RM_FAILED;
  }
  // From here every way out but the removal puts the copy back.
  int rc = RM_NOT_COMPARED;
  struct stat stGoes {
  }, stKept{};
  const int fdGoes = open_looked(dfd, out->szAside, READ_FLAGS | O_NOFOLLOW, &stGoes);
  int fdKept = -1;
  if (fdGoes < 0 || !is_moved_record(stGoes, goes)) {
    rc = RM_GOES_CHANGED;
    out->why = fdGoes < 0 && errno == ENOENT ? "no longer exists" : "changed since it was found";
  } else if ((fdKept = open_looked(dfdKept, base_name(kept), READ_FLAGS | (bKeptWalked ? O_NOFOLLOW : 0), &stKept)) <
             0) {
    // The kept copy's name went with the copy's: two names of one file (a file
    // system that gives each spelling of a name an inode of its own, whose
    // status can come from a cache, where opening cannot); or it was removed.
    const int err = errno;
    rc = err == ENOENT || err == ELOOP ? RM_KEPT_CHANGED : RM_NOT_COMPARED;
    out->why = err == ENOENT ? "vanished as the copy was moved aside: one file under two names, or removed meanwhile"
                             : "changed since it was found";
  } else if (kept.id.bValid ? !is_as_recorded(stKept, kept) : !S_ISREG(stKept.st_mode)) {
    rc = RM_KEPT_CHANGED;
    out->why = "changed since it was found";
  } else if (stKept.st_dev == stGoes.st_dev && stKept.st_ino == stGoes.st_ino) {
    rc = RM_KEPT_CHANGED;
    out->why = "is the same file under another name";
  } else {
    const int same = same_bytes(fdGoes, fdKept, goes.llSize, a, b);
    rc = same == 1 ? RM_REMOVED : same == 0 ? RM_DIFFER : RM_NOT_COMPARED;
  }
  fd_close(fdKept);
  fd_close(fdGoes);
  if (rc == RM_REMOVED) {
    if (::unlinkat(dfd, out->szAside, 0) == 0)
      return RM_REMOVED;
    out->err = errno;
    out->why = nullptr;
    rc = RM_FAILED;
  }
  if (rename_noreplace(dfd, out->szAside, name) != 0) {
    if (errno == ENOENT) { // someone else removed or moved it meanwhile: nothing is left aside
      out->why = "no longer exists";
      return RM_GOES_CHANGED;
    }
    out->err = errno;
    return RM_STRANDED;
  }
  return rc;
}
