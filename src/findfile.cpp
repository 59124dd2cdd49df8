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
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"

namespace {

struct ENTRY {
  std::size_t offName; // into the pool of names
  std::uint32_t attrFile;
};

// Entries in a pool of names, each followed by its terminating zero.
struct LISTING {
  std::string names;
  std::vector<ENTRY> entries;

  void clear() {
    names.clear();
    entries.clear();
  }
  void add(const char *name, std::size_t cchName, std::uint32_t attrFile) {
    entries.push_back(ENTRY{names.size(), attrFile});
    names.append(name, cchName + 1);
  }
  void sort() {
    const char *pool = names.data();
    std::sort(entries.begin(), entries.end(),
              [pool](const ENTRY &a, const ENTRY &b) { return std::strcmp(pool + a.offName, pool + b.offName) < 0; });
  }
};

} // namespace

struct FINDSTATE {
  LISTING list;
  std::size_t next = 0;
  int fd = -1; // the directory, kept open by a reporting enumeration
};

namespace {

constexpr std::size_t EXCLUDED_MAX = 2;

} // namespace

// What the enumeration keeps for a walk (one at a time, on one thread); the
// run's end closes the start directory.
struct FindRun {
  int rootFd = -1;      // the start directory of the walk, opened as named
  std::string rootPath; // its path as the walk writes it (empty, or ending in '/')
  // The run's own outputs (the script in place and the one being written): never entries.
  std::array<FILEID, EXCLUDED_MAX> excluded{};
  // The walk reads a directory's subdirectories right after its entries: the
  // subdirectories seen then are kept for that, rather than read the directory twice.
  std::string subdirsOf; // the directory they are of; empty: none kept
  LISTING subdirs;

  FindRun() = default;
  FindRun(const FindRun &) = delete;
  FindRun &operator=(const FindRun &) = delete;
  ~FindRun() {
    if (rootFd >= 0)
      fd_close(rootFd);
  }
};

namespace {

FindRun *findRun = nullptr;

FindRun &F() {
  if (!findRun)
    findRun = new FindRun; // NOLINT(cppcoreguidelines-owning-memory): reset_findfile deletes it
  return *findRun;
}

bool is_excluded_ino(std::uint64_t ino) {
  return std::any_of(F().excluded.begin(), F().excluded.end(),
                     [ino](const FILEID &x) { return x.bValid && x.ullIno == ino; });
}

bool matches_all(const char *pattern) { return std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0; }

// The type of an entry as the enumeration sees it: DT_DIR, DT_REG or DT_UNKNOWN
// (never listed). The type the directory gives is trusted; only where the file
// system does not give one (or to confirm the excluded file) is the entry
// stat'ed, without following a link.
unsigned char entry_type(int dfd, const char *name, unsigned char type, std::uint64_t ino) {
  const bool bMaybeExcluded = (type == DT_REG || type == DT_UNKNOWN) && is_excluded_ino(ino);
  if (type == DT_UNKNOWN || bMaybeExcluded) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return DT_UNKNOWN; // vanished since it was listed
    if (S_ISREG(st.st_mode) && std::any_of(F().excluded.begin(), F().excluded.end(),
                                           [&st](const FILEID &x) { return x.bValid && is_file(st, x); }))
      return DT_UNKNOWN;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
  }
  if (type != DT_DIR && type != DT_REG)
    return DT_UNKNOWN;
  return type;
}

// Opens a directory of the walk: below the start directory without following
// any link, so that a directory swapped for a link cannot lead the walk out.
int open_directory(const std::string &dir) {
  if (F().rootFd >= 0 && dir.compare(0, F().rootPath.size(), F().rootPath) == 0)
    return open_dir_beneath(F().rootFd, dir.c_str() + F().rootPath.size());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0)
    fd_opened();
  return fd;
}

// Calls fn(name, length, d_type, d_ino) for every entry of the directory open
// on fd. Returns 0 or an errno value. The records are read with getdents64
// itself: readdir's stream would cost three more calls per directory.
template <class Fn> int for_each_entry(int fd, Fn fn) {
  constexpr std::size_t NAME_AT = offsetof(struct dirent64, d_name);
  static std::array<char, 32 * 1024> buf; // the walk runs on one thread
  for (;;) {
    const ssize_t got = ::getdents64(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return got < 0 ? errno : 0;
    const auto n = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at < n;) {
      // Fields copied out, not read in place: the records are packed bytes.
      const char *rec = buf.data() + at;
      unsigned short reclen = 0;
      unsigned char type = 0;
      std::uint64_t ino = 0;
      if (n - at <= NAME_AT)
        return EIO;
      std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
      std::memcpy(&type, rec + offsetof(struct dirent64, d_type), sizeof type);
      std::memcpy(&ino, rec + offsetof(struct dirent64, d_ino), sizeof ino);
      if (reclen <= NAME_AT || reclen > n - at)
        return EIO; // a record the kernel never writes
      const std::size_t cchName = strnlen(rec + NAME_AT, reclen - NAME_AT);
      if (cchName < reclen - NAME_AT)
        fn(rec + NAME_AT, cchName, type, ino);
      at += reclen;
    }
  }
}

// Reads the directory into st and its subdirectories into subdirs, each sorted.
// Returns 0, or an errno value (both empty). With bKeep the directory stays
// open in st.fd.
int list_directory(const std::string &dir, const char *pattern, bool bDirsOnly, bool bKeep, FINDSTATE &st,
                   LISTING &subdirs) {
  const bool bAll = matches_all(pattern);
  const int fd = open_directory(dir);
  if (fd < 0)
    return errno;
  subdirs.clear();
  const int rc = for_each_entry(fd, [&](const char *name, std::size_t cchName, unsigned char dtype, std::uint64_t ino) {
    if (cchName >= sizeof FILEFINDBUF::achName) // beyond NAME_MAX: cannot be passed on whole
      return;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
      return;
    if (bDirsOnly && dtype != DT_DIR && dtype != DT_UNKNOWN)
      return;
    const bool bMatch = bAll || ::fnmatch(pattern, name, 0) == 0;
    // A subdirectory is kept even when the pattern leaves it out here.
    const bool bMayBeSubdir = !bDirsOnly && (dtype == DT_DIR || dtype == DT_UNKNOWN);
    if (!bMatch && !bMayBeSubdir)
      return;
    const unsigned char type = entry_type(fd, name, dtype, ino);
    if (bMayBeSubdir && type == DT_DIR)
      subdirs.add(name, cchName, FILE_DIRECTORY);
    if (type == DT_UNKNOWN || !bMatch || (bDirsOnly && type != DT_DIR))
      return;
    st.list.add(name, cchName, type == DT_DIR ? FILE_DIRECTORY : 0);
  });
  if (rc != 0) {
    st.list.clear();
    subdirs.clear();
    fd_close(fd);
    return rc;
  }
  if (bKeep)
    st.fd = fd;
  else
    fd_close(fd);
  st.list.sort();
  subdirs.sort();
  return 0;
}

// Reads the directory into st, sorted. Returns 0, or an errno value (st empty).
// With bKeep the directory stays open in st.fd. A reporting enumeration keeps
// the subdirectories it saw for the descending one that follows.
int read_directory(const std::string &dir, const char *pattern, bool bDirsOnly, bool bKeep, FINDSTATE &st) {
  const bool bFromKept = bDirsOnly && !F().subdirsOf.empty() && F().subdirsOf == dir;
  F().subdirsOf.clear();
  if (bFromKept) {
    const bool bAll = matches_all(pattern);
    for (const ENTRY &e : F().subdirs.entries) {
      const char *name = F().subdirs.names.data() + e.offName;
      if (bAll || ::fnmatch(pattern, name, 0) == 0)
        st.list.add(name, std::strlen(name), FILE_DIRECTORY);
    }
    return 0;
  }
  if (bDirsOnly)
    return list_directory(dir, pattern, true, bKeep, st, F().subdirs);
  const int rc = list_directory(dir, pattern, false, bKeep, st, F().subdirs);
  if (rc == 0)
    F().subdirsOf = dir;
  return rc;
}

// The directory and pattern of a specification.
std::string spec_dir(const char *szSpec) {
  const char *slash = std::strrchr(szSpec, '/');
  return slash ? std::string(szSpec, static_cast<std::size_t>(slash - szSpec + 1)) : std::string(".");
}
const char *spec_pattern(const char *szSpec) {
  const char *slash = std::strrchr(szSpec, '/');
  return slash ? slash + 1 : szSpec;
}

} // namespace

void exclude_from_enumeration(std::uint64_t ullDev, std::uint64_t ullIno) {
  // The oldest gives way: the script in place first, then the one being written.
  std::move(F().excluded.begin() + 1, F().excluded.end(), F().excluded.begin());
  F().excluded.back() = FILEID{1, ullDev, ullIno};
}

void reset_findfile() {
  delete findRun; // NOLINT(cppcoreguidelines-owning-memory)
  findRun = nullptr;
}

int FindSetRoot(const char *szRoot) {
  FindClearRoot();
  F().rootFd = ::open(szRoot[0] ? szRoot : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (F().rootFd < 0)
    return errno;
  fd_opened();
  F().rootPath = szRoot;
  return 0;
}

void FindClearRoot() {
  if (F().rootFd >= 0)
    fd_close(F().rootFd);
  F().rootFd = -1;
  F().rootPath.clear();
  F().subdirsOf.clear();
  F().subdirs.clear();
}

int FindDirFd(HDIR hdir) { return hdir ? hdir->fd : -1; }

int FindFirst(const char *szSpec, HDIR *phdir, FILEFINDBUF *pfind, bool bDirsOnly) {
  *phdir = new FINDSTATE;
  const int err = read_directory(spec_dir(szSpec), spec_pattern(szSpec), bDirsOnly, !bDirsOnly, **phdir);
  if (err != 0)
    return err;
  return FindNext(*phdir, pfind);
}

int FindNext(HDIR hdir, FILEFINDBUF *pfind) {
  if (hdir->next >= hdir->list.entries.size())
    return FIND_NO_MORE_FILES;
  const ENTRY &e = hdir->list.entries[hdir->next++];
  const char *name = hdir->list.names.data() + e.offName;
  std::memcpy(pfind->achName, name, std::strlen(name) + 1); // fits: longer names are not listed
  pfind->attrFile = e.attrFile;
  return 0;
}

std::string FindFileNames(HDIR hdir) {
  std::string names;
  for (const ENTRY &e : hdir->list.entries) {
    if (e.attrFile & FILE_DIRECTORY)
      continue;
    const char *name = hdir->list.names.data() + e.offName;
    names.append(name, std::strlen(name) + 1);
  }
  return names;
}

void FindClose(HDIR hdir) {
  if (hdir && hdir->fd >= 0)
    fd_close(hdir->fd);
  delete hdir;
}
