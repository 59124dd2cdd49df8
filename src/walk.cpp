// Directory walk: a reporting pass over a directory's own entries and a
// descending pass over its subdirectories, depth first.
#include "twinsweep/walk.h"

#include <cstdio>
#include <cstring>

#include "twinsweep/fingerprint.h"
#include "twinsweep/findfile.h"
#include "twinsweep/twinsweep.h"

namespace {

char szFileName[CCH_PATH]; // the saved pattern of a recursive walk
char szTempFile[CCH_PATH]; // child specifications and entry paths are built here

// Builds the concatenation of parts into szTempFile. Returns 0, or 1 (with one
// line on standard error) when it is longer than a path may be: a cut path would
// name another file.
int build_temp(const char *a, const char *b, const char *c, const char *d) {
  int n = std::snprintf(szTempFile, sizeof szTempFile, "%s%s%s%s", a, b, c, d);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof szTempFile)
    return 0;
  std::fprintf(stderr, "twinsweep: path longer than %zu bytes, skipped: %s%s\n", CCH_PATH - 1, a, b);
  szTempFile[0] = '\0';
  return 1;
}

bool is_dot_or_dotdot(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

} // namespace

void reset_walk() {
  szFileName[0] = '\0';
  szTempFile[0] = '\0';
}

void getpath(const char *string, char *path, std::size_t cbPath, char *filename, std::size_t cbFilename) {
  const char *slash = std::strrchr(string, '/');
  std::size_t cchPath = slash ? static_cast<std::size_t>(slash - string + 1) : 0;
  std::snprintf(path, cbPath, "%.*s", static_cast<int>(cchPath), string);
  std::snprintf(filename, cbFilename, "%s", string + cchPath);
}

int RecursiveFindFile(const char *FileSpec, std::uint32_t options) {
  char szPath[CCH_PATH];
  char szPattern[CCH_PATH];
  char szSpec[CCH_PATH];
  // FileSpec may be szTempFile, which the calls below overwrite: copy it first.
  if (set_field(szSpec, FileSpec) != 0) {
    std::fprintf(stderr, "twinsweep: path longer than %zu bytes, not searched: %s\n", CCH_PATH - 1, FileSpec);
    return 0;
  }
  getpath(szSpec, szPath, sizeof szPath, szPattern, sizeof szPattern);

  if ((options & WALK_FIRST) && (options & WALK_DESCEND)) {
    RecursiveFindFile(szSpec, options & ~(WALK_FIRST | WALK_DESCEND));
    std::snprintf(szFileName, sizeof szFileName, "%s", szPattern);
    std::snprintf(szPattern, sizeof szPattern, "*.*");
    if (build_temp(szPath, "*.*", "", "") != 0)
      return 0;
    std::snprintf(szSpec, sizeof szSpec, "%s", szTempFile);
    options &= ~WALK_FIRST;
  }

  HDIR hdir = nullptr;
  FILEFINDBUF find{};
  int rc = FindFirst(szSpec, &hdir, &find);
  for (; rc == 0; rc = FindNext(hdir, &find)) {
    if (is_dot_or_dotdot(find.achName))
      continue;
    const bool bDir = (find.attrFile & FILE_DIRECTORY) != 0;
    if (options & WALK_DESCEND) {
      if (!bDir)
        continue;
      if (build_temp(szPath, find.achName, "/", szFileName) != 0)
        continue;
      RecursiveFindFile(szTempFile, options & ~WALK_DESCEND);
      if (build_temp(szPath, find.achName, "/", szPattern) != 0)
        continue;
      RecursiveFindFile(szTempFile, options);
    } else if ((bDir && (options & WALK_DIRS)) || (!bDir && (options & WALK_FILES))) {
      if (build_temp(szPath, find.achName, "", "") == 0)
        ProcessFileName(szTempFile);
    }
  }
  FindClose(hdir);
  return 0;
}
