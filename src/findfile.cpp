// Directory enumeration on POSIX. A directory is read whole and sorted when the
// enumeration starts and closed at once: readdir order differs between machines,
// and a deep walk must not hold one descriptor per level.
#include "twinsweep/findfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct FINDSTATE {
  std::vector<FILEFINDBUF> entries;
  std::size_t next = 0;
};

namespace {

bool bExcluded = false;
std::uint64_t ullExclDev = 0;
std::uint64_t ullExclIno = 0;

bool matches(const char *pattern, const char *name) {
  if (std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0)
    return true;
  return ::fnmatch(pattern, name, 0) == 0;
}

// Reads the directory into st. Returns 0, or an errno value.
int read_directory(const std::string &dir, const char *pattern, FINDSTATE &st) {
  DIR *d = ::opendir(dir.c_str());
  if (!d)
    return errno;
  int dfd = ::dirfd(d);
  struct stat dirst {};
  bool bDev = ::fstat(dfd, &dirst) == 0;
  int rc = 0;
  for (;;) {
    errno = 0;
    struct dirent *e = ::readdir(d);
    if (!e) {
      rc = errno;
      break;
    }
    const char *name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || !matches(pattern, name))
      continue;
    unsigned char type = e->d_type;
    std::uint64_t ino = e->d_ino;
    if (type == DT_UNKNOWN) {
      struct stat est {};
      if (::fstatat(dfd, name, &est, AT_SYMLINK_NOFOLLOW) != 0)
        continue; // vanished since readdir
      type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : DT_UNKNOWN;
      ino = est.st_ino;
    }
    if (type != DT_DIR && type != DT_REG)
      continue;
    if (type == DT_REG && bExcluded && bDev && ino == ullExclIno &&
        static_cast<std::uint64_t>(dirst.st_dev) == ullExclDev)
      continue;
    FILEFINDBUF fb{};
    fb.attrFile = type == DT_DIR ? FILE_DIRECTORY : 0;
    std::snprintf(fb.achName, sizeof fb.achName, "%s", name);
    st.entries.push_back(fb);
  }
  ::closedir(d);
  std::sort(st.entries.begin(), st.entries.end(),
            [](const FILEFINDBUF &a, const FILEFINDBUF &b) { return std::strcmp(a.achName, b.achName) < 0; });
  return rc;
}

} // namespace

void exclude_from_enumeration(std::uint64_t ullDev, std::uint64_t ullIno) {
  bExcluded = true;
  ullExclDev = ullDev;
  ullExclIno = ullIno;
}

void reset_findfile() { bExcluded = false; }

int FindFirst(const char *szSpec, HDIR *phdir, FILEFINDBUF *pfind) {
  *phdir = new FINDSTATE;
  const char *slash = std::strrchr(szSpec, '/');
  std::string dir = slash ? std::string(szSpec, static_cast<std::size_t>(slash - szSpec + 1)) : std::string(".");
  const char *pattern = slash ? slash + 1 : szSpec;
  int err = read_directory(dir, pattern, **phdir);
  if (err != 0)
    std::fprintf(stderr, "twinsweep: cannot read directory %s: %s; skipped\n", dir.c_str(), std::strerror(err));
  return FindNext(*phdir, pfind);
}

int FindNext(HDIR hdir, FILEFINDBUF *pfind) {
  if (hdir->next >= hdir->entries.size())
    return 1;
  *pfind = hdir->entries[hdir->next++];
  return 0;
}

void FindClose(HDIR hdir) { delete hdir; }
