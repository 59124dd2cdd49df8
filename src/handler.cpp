// The file handler: filters by extension and records the files that take part.
#include "twinsweep/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "twinsweep/counts.h"
#include "twinsweep/diag.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/moveaside.h"
#include "twinsweep/progress.h"
#include "twinsweep/settings.h"
#include "twinsweep/switches.h"
#include "twinsweep/twinsweep.h"

#include "prefetch.h"

int takes_part(const char *szPath) {
  // The extension is the text after the last "." anywhere in the path, cut to 9
  // characters; a path without one has none and takes no part.
  const char *dot = std::strrchr(szPath, '.');
  if (!dot)
    return 0;
  char szExt[CCH_EXT];
  const std::size_t n = strnlen(dot + 1, sizeof szExt - 1);
  std::memcpy(szExt, dot + 1, n);
  szExt[n] = '\0';
  lower_ascii(szExt);
  return std::strstr(settings.szFiles, szExt) != nullptr;
}

namespace {

WALKDIR walkDir{-1, "", 0}; // the walk's thread only

// The look at an entry of the walk's directory, the one way the walk looks:
// never through a link.
int look_at(int dfd, const char *szName, struct stat &st) { return ::fstatat(dfd, szName, &st, AT_SYMLINK_NOFOLLOW); }

// The looks at the files of the walk's directory, shared with a worker: the
// walk looks at its files from the first on as it reports them, a worker from
// the last one back, and each file is looked at by whichever comes to it first.
// Every look is still taken after the directory was listed and before the walk
// leaves it.
struct LOOK {
  std::atomic<bool> bTaken{false};
  int rc = 0;
  int err = 0;
  struct stat st {};
};
struct SHAREDLOOKS {
  std::string names;           // the directory's files, in the order reported, each ended by '\0'
  std::vector<std::size_t> at; // where each name to be looked at begins
  std::unique_ptr<LOOK[]> looks;
  std::size_t cLooks = 0; // room in looks
  std::size_t next = 0;   // the file the walk reports next
  JOBS jobs;
  bool bPending = false; // the worker's job posted and not waited for
};
SHAREDLOOKS shared; // the walk's thread; the job reads what the walk set before posting it

// A directory with fewer files than this is looked at by the walk alone: a
// worker's wake would cost about what it spares.
constexpr std::size_t SHARE_FROM = 16;

void end_shared_looks() {
  if (shared.bPending)
    pool_wait(shared.jobs);
  shared.bPending = false;
  shared.names.clear();
  shared.at.clear();
  shared.next = 0;
}

// The worker's look at the file the walk reports now, once its job is done;
// nullptr where the walk is to look itself.
const LOOK *shared_look(const char *szName) {
  if (shared.next >= shared.at.size() || std::strcmp(shared.names.c_str() + shared.at[shared.next], szName) != 0)
    return nullptr; // not the file expected: looked at here
  LOOK &look = shared.looks[shared.next++];
  if (!look.bTaken.exchange(true, std::memory_order_relaxed))
    return nullptr;
  // The worker has come to it: it stops at the first file the walk took, and
  // waiting for its job makes its looks visible here.
  if (shared.bPending)
    pool_wait(shared.jobs);
  shared.bPending = false;
  return &look;
}

// Whether this process may read the regular file st describes, as an open would
// find: its owner by the owner's bits, root always, anyone else as the kernel
// says (groups and ACLs). Sets errno when not.
bool readable(int dfd, const char *szName, const struct stat &st) {
  static const uid_t euid = ::geteuid();
  if (euid == 0)
    return true;
  if (st.st_uid == euid) {
    errno = EACCES;
    return (st.st_mode & S_IRUSR) != 0;
  }
  return ::faccessat(dfd, szName, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// A copy that a run moved aside to compare it before its removal, and that it
// neither removed nor put back (it ended in between): named, and left alone.
// Returns 1 for such a file.
int left_aside(const char *szFileN) {
  const char *slash = std::strrchr(szFileN, '/');
  const char *szBase = slash ? slash + 1 : szFileN;
  struct stat st {};
  if (!is_aside_name(szBase) || ::lstat(szFileN, &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  const std::string dir(szFileN, static_cast<std::size_t>(szBase - szFileN));
  if (const char *szName = original_of_aside(szBase))
    warn("%s: moved aside by a twinsweep run that ended before it removed the copy or put it back; rename it back "
         "to %s (a run removes it again if it is a copy); skipped\n",
         shown(szFileN).c_str(), shown(dir + szName).c_str());
  else
    warn("%s: moved aside by a twinsweep run that ended before it removed the copy or put it back; rename it back "
         "to its name (too long to be kept in this one; a run removes it again if it is a copy); skipped\n",
         shown(szFileN).c_str());
  return 1;
}

} // namespace

void handler_enter_dir(const WALKDIR &wd) {
  end_shared_looks();
  walkDir = wd;
}

void handler_will_report(std::string names) {
  end_shared_looks();
  if (switches.bNoSharedLooks || reader_threads() < 2 || walkDir.fd < 0)
    return;
  // The names are kept as they came; only those to be looked at are marked.
  shared.names = std::move(names);
  std::string path = walkDir.szPath;
  const std::size_t cchDir = path.size();
  for (std::size_t at = 0; at < shared.names.size();) {
    const char *name = shared.names.c_str() + at;
    const std::size_t cch = std::strlen(name);
    path.resize(cchDir);
    path.append(name, cch);
    // As ProcessFileName sorts them out before its look: a copy left aside is
    // looked at by left_aside, a file that takes no part not at all.
    if (!is_aside_name(name) && takes_part(path.c_str()))
      shared.at.push_back(at);
    at += cch + 1;
  }
  const std::size_t n = shared.at.size();
  if (n < SHARE_FROM) {
    end_shared_looks();
    return;
  }
  if (shared.cLooks < n) {
    shared.looks = std::make_unique<LOOK[]>(n);
    shared.cLooks = n;
  }
  for (std::size_t k = 0; k < n; ++k)
    shared.looks[k].bTaken.store(false, std::memory_order_relaxed);
  shared.bPending = true;
  const int dfd = walkDir.fd;
  pool_post(
      shared.jobs,
      [dfd, n] {
        for (std::size_t k = n; k-- > 0;) {
          LOOK &look = shared.looks[k];
          if (look.bTaken.exchange(true, std::memory_order_relaxed))
            return; // the walk has come this far
          look.rc = look_at(dfd, shared.names.c_str() + shared.at[k], look.st);
          look.err = errno;
        }
      },
      true);
}

void ProcessFileName(const char *szFileN) {
  if (left_aside(szFileN) || !takes_part(szFileN))
    return;

  // The entry is opened from the directory the walk has open, never by its whole
  // path again: a directory swapped for a link since cannot redirect it.
  const WALKDIR &wd = walkDir;
  const std::size_t cchDir = std::strlen(wd.szPath);
  const bool bInDir =
      wd.fd >= 0 && std::strncmp(szFileN, wd.szPath, cchDir) == 0 && std::strchr(szFileN + cchDir, '/') == nullptr;
  const int dfd = bInDir ? wd.fd : AT_FDCWD;
  const char *szName = bInDir ? szFileN + cchDir : szFileN;

  // Only a regular file has content to compare. Looking before opening keeps the
  // handler from opening a FIFO or a device at all: an open alone can release a
  // FIFO's writer or act on a device.
  struct stat lst {};
  int rcLook = 0, errLook = 0;
  if (const LOOK *look = bInDir ? shared_look(szName) : nullptr) {
    rcLook = look->rc;
    errLook = look->err;
    lst = look->st;
  } else {
    rcLook = look_at(dfd, szName, lst);
    errLook = errno;
  }
  if (rcLook == 0 && !S_ISREG(lst.st_mode))
    return;

  // Where the head start reads every file during the walk, the handler opens it
  // and hands it the descriptor. Elsewhere the look is all the walk takes: a
  // file is opened only when another has its size, by the head start.
  int fd = -1;
  struct stat st {};
  if (!prefetch_wants(numfiles)) {
    if (rcLook != 0 || !readable(dfd, szName, lst)) {
      count_unreadable();
      warn("cannot open %s: %s; skipped\n", shown(szFileN).c_str(), std::strerror(rcLook != 0 ? errLook : errno));
      return;
    }
    st = lst;
  } else {
    // Never blocking: an entry swapped for a FIFO since the look above must not hang the run.
    fd = open_scanned(dfd, szName);
    const int errOpen = errno;
    const bool bNoneFree = fd < 0 && (errOpen == EMFILE || errOpen == ENFILE) && rcLook == 0;
    if (bNoneFree && readable(dfd, szName, lst)) {
      // No descriptor free now (the head start holds many): recorded from its
      // look, the file is read after the walk, as one the head start never took.
      st = lst;
    } else if (fd < 0) {
      count_unreadable();
      warn("cannot open %s: %s; skipped\n", shown(szFileN).c_str(), std::strerror(bNoneFree ? errno : errOpen));
      return;
    } else {
      int rcStat = ::fstat(fd, &st);
      int errStat = errno;
      if (rcStat != 0) {
        fd_close(fd);
        count_unreadable();
        warn("cannot stat %s: %s; skipped\n", shown(szFileN).c_str(), std::strerror(errStat));
        return;
      }
      // A directory opens fine on POSIX; what was opened must be a regular file.
      if (!S_ISREG(st.st_mode)) {
        fd_close(fd);
        return;
      }
    }
  }

  std::uint32_t index = numfiles;
  int rc = append_record(szFileN, "", &st);
  if (rc == 1)
    warn("path longer than %zu bytes, skipped: %s\n", CCH_PATH - 1, shown(szFileN).c_str());
  if (rc != 0) {
    fd_close(fd);
    return;
  }
  filetab[index].ulDir = bInDir ? wd.ulDir : 0;
  // The head start reads the file from here while the walk goes on, and closes it.
  if (fd >= 0)
    prefetch_take(index, fd);
  else
    prefetch_found(index, bInDir ? wd.fd : -1);
  if (index % 1000 == 0)
    progress_erase(); // a status line on the same terminal must not run into it
  if (index % 1000 == 0)
    std::printf("File # %u  %s\n", index, szFileN);
}
