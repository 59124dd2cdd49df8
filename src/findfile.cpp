// Directory enumeration on POSIX. A directory is read whole and sorted when the
// enumeration starts and closed at once: readdir order differs between machines,
// and a deep walk must not hold one descriptor per level.
#include "twinsweep/findfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "twinsweep/fileio.h"

namespace {

struct ENTRY {
  std::size_t offName; // into FINDSTATE::names
  std::uint32_t attrFile;
};

} // namespace

struct FINDSTATE {
  std::string names; // every listed name, each followed by its terminating zero
  std::vector<ENTRY> entries;
  std::size_t next = 0;
  int fd = -1; // the directory, kept open by a reporting enumeration
};

namespace {

int rootFd = -1;      // the start directory of the walk, opened as named
std::string rootPath; // its path as the walk writes it (empty, or ending in '/')

bool bExcluded = false;
std::uint64_t ullExclDev = 0;
std::uint64_t ullExclIno = 0;

bool matches_all(const char *pattern) { return std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0; }

// The type of an entry as the enumeration sees it: DT_DIR, DT_REG or DT_UNKNOWN
// (never listed). The type readdir gives is trusted; only where the file system
// does not give one (or to confirm the excluded file) is the entry stat'ed,
// without following a link. ino receives the inode.
unsigned char entry_type(int dfd, const struct dirent *e, std::uint64_t *ino) {
  unsigned char type = e->d_type;
  *ino = e->d_ino;
  const bool bMaybeExcluded = bExcluded && (type == DT_REG || type == DT_UNKNOWN) && *ino == ullExclIno;
  if (type == DT_UNKNOWN || bMaybeExcluded) {
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return DT_UNKNOWN; // vanished since readdir
    if (bExcluded && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == ullExclDev &&
        static_cast<std::uint64_t>(st.st_ino) == ullExclIno)
      return DT_UNKNOWN;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    *ino = st.st_ino;
  }
  if (type != DT_DIR && type != DT_REG)
    return DT_UNKNOWN;
  return type;
}

// Opens a directory of the walk: below the start directory without following
// any link, so that a directory swapped for a link cannot lead the walk out.
int open_directory(const std::string &dir) {
  if (rootFd >= 0 && dir.compare(0, rootPath.size(), rootPath) == 0)
    return open_dir_beneath(rootFd, dir.c_str() + rootPath.size());
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Reads the directory into st, sorted. Returns 0, or an errno value (st empty).
// With bKeep the directory stays open in st.fd.
int read_directory(const std::string &dir, const char *pattern, bool bDirsOnly, bool bKeep, FINDSTATE &st) {
  const int fd = open_directory(dir);
  if (fd < 0)
    return errno;
  const int keepFd = bKeep ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  DIR *d = ::fdopendir(fd);
  if (!d || (bKeep && keepFd < 0)) {
    const int err = errno;
    if (d)
      ::closedir(d);
    else
      ::close(fd);
    if (keepFd >= 0)
      ::close(keepFd);
    return err;
  }
  const int dfd = ::dirfd(d);
  const bool bAll = matches_all(pattern);
  int rc = 0;
  for (;;) {
    errno = 0;
    const struct dirent *e = ::readdir(d);
    if (!e) {
      rc = errno;
      break;
    }
    const char *name = e->d_name;
    const std::size_t cchName = std::strlen(name);
    if (cchName >= sizeof FILEFINDBUF::achName) // beyond NAME_MAX: cannot be passed on whole
      continue;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
      continue;
    if (bDirsOnly && e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)
      continue;
    if (!bAll && ::fnmatch(pattern, name, 0) != 0)
      continue;
    std::uint64_t ino = 0;
    const unsigned char type = entry_type(dfd, e, &ino);
    if (type == DT_UNKNOWN || (bDirsOnly && type != DT_DIR))
      continue;
    st.entries.push_back(ENTRY{st.names.size(), type == DT_DIR ? FILE_DIRECTORY : 0});
    st.names.append(name, cchName + 1);
  }
  ::closedir(d);
  if (rc != 0) {
    st.entries.clear();
    st.names.clear();
    if (keepFd >= 0)
      ::close(keepFd);
    return rc;
  }
  st.fd = keepFd;
  const char *pool = st.names.data();
  std::sort(st.entries.begin(), st.entries.end(),
            [pool](const ENTRY &a, const ENTRY &b) { return std::strcmp(pool + a.offName, pool + b.offName) < 0; });
  return 0;
}

} // namespace

void exclude_from_enumeration(std::uint64_t ullDev, std::uint64_t ullIno) {
  bExcluded = true;
  ullExclDev = ullDev;
  ullExclIno = ullIno;
}

void reset_findfile() {
  bExcluded = false;
  FindClearRoot();
}

int FindSetRoot(const char *szRoot) {
  FindClearRoot();
  rootFd = ::open(szRoot[0] ? szRoot : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0)
    return errno;
  rootPath = szRoot;
  return 0;
}

void FindClearRoot() {
  if (rootFd >= 0)
    ::close(rootFd);
  rootFd = -1;
  rootPath.clear();
}

int FindDirFd(HDIR hdir) { return hdir ? hdir->fd : -1; }
std::size_t FindCount(HDIR hdir) { return hdir ? hdir->entries.size() : 0; }
const char *FindName(HDIR hdir, std::size_t i) { return hdir->names.data() + hdir->entries[i].offName; }
bool FindIsDir(HDIR hdir, std::size_t i) { return (hdir->entries[i].attrFile & FILE_DIRECTORY) != 0; }

int FindFirst(const char *szSpec, HDIR *phdir, FILEFINDBUF *pfind, bool bDirsOnly) {
  *phdir = new FINDSTATE;
  const char *slash = std::strrchr(szSpec, '/');
  const std::string dir = slash ? std::string(szSpec, static_cast<std::size_t>(slash - szSpec + 1)) : std::string(".");
  const char *pattern = slash ? slash + 1 : szSpec;
  const int err = read_directory(dir, pattern, bDirsOnly, !bDirsOnly, **phdir);
  if (err != 0)
    return err;
  return FindNext(*phdir, pfind);
}

int FindNext(HDIR hdir, FILEFINDBUF *pfind) {
  if (hdir->next >= hdir->entries.size())
    return FIND_NO_MORE_FILES;
  const ENTRY &e = hdir->entries[hdir->next++];
  const char *name = hdir->names.data() + e.offName;
  std::memcpy(pfind->achName, name, std::strlen(name) + 1); // fits: longer names are not listed
  pfind->attrFile = e.attrFile;
  return 0;
}

void FindClose(HDIR hdir) {
  if (hdir && hdir->fd >= 0)
    ::close(hdir->fd);
  delete hdir;
}
