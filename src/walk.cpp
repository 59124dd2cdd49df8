// Directory walk: a reporting pass over a directory's own entries and a
// descending pass over its subdirectories, depth first.
#include "twinsweep/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "twinsweep/counts.h"
#include "twinsweep/devices.h"
#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/findfile.h"
#include "twinsweep/handler.h"
#include "twinsweep/progress.h"
#include "twinsweep/runguard.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

void (*pfnReportEntry)(const char *szFileN) = ProcessFileName;

namespace {

char szFileName[CCH_PATH]; // the saved pattern of a recursive walk
char szTempFile[CCH_PATH]; // child specifications and entry paths are built here
int iDepth = 0;            // calls of RecursiveFindFile in progress
std::uint32_t ulRootLen = 0;

// Builds the concatenation of the parts into szTempFile. Returns 0, or 1 when it
// is longer than a path may be: a cut path would name another file. Then
// szTempFile is empty and, unless bQuiet, one line on standard error names the path.
int build_temp(const char *a, const char *b, const char *c, const char *d, const char *szWhat, bool bQuiet = false) {
  std::size_t n = 0;
  for (const char *part : {a, b, c, d}) {
    const std::size_t cch = std::strlen(part);
    if (cch >= sizeof szTempFile - n) {
      n = sizeof szTempFile;
      break;
    }
    std::memcpy(szTempFile + n, part, cch);
    n += cch;
  }
  if (n < sizeof szTempFile) {
    szTempFile[n] = '\0';
    return 0;
  }
  szTempFile[0] = '\0';
  if (!bQuiet) {
    count_refused_path();
    warn("path longer than %zu bytes, %s: %s\n", CCH_PATH - 1, szWhat, shown(std::string(a) + b + c + d).c_str());
  }
  return 1;
}

// A directory as the user wrote it (or as the walk found it): without the '/'
// the walk puts after every directory; the root stays "/".
std::string as_written(const char *szPath) {
  std::string dir = szPath[0] ? szPath : ".";
  if (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

bool is_dot_or_dotdot(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Records the directory whose entries are about to be reported: the handler
// opens them from it, and a removal later checks it finds the same directory.
void enter_directory(HDIR hdir, const char *szPath) {
  WALKDIR wd{FindDirFd(hdir), szPath, 0};
  handler_enter_dir(wd);
  struct stat st {};
  if (wd.fd < 0 || ::fstat(wd.fd, &st) != 0)
    return;
  const auto cchPath = static_cast<std::uint32_t>(std::strlen(szPath));
  if (dirtab.empty())
    dirtab.emplace_back(); // entry 0 stands for no directory
  dirtab.push_back(DIRREC{file_id(st), std::min(ulRootLen, cchPath)});
  note_device_fs(wd.fd, static_cast<std::uint64_t>(st.st_dev));
  wd.ulDir = static_cast<std::uint32_t>(dirtab.size() - 1);
  handler_enter_dir(wd);
}

void find_file(const char *FileSpec, std::uint32_t options) {
  char szPath[CCH_PATH];
  char szPattern[CCH_PATH];
  char szSpec[CCH_PATH];
  // FileSpec may be szTempFile, which the calls below overwrite: copy it first.
  if (set_field(szSpec, FileSpec) != 0) {
    count_refused_path();
    warn("path longer than %zu bytes, not searched: %s\n", CCH_PATH - 1, shown(FileSpec).c_str());
    return;
  }
  getpath(szSpec, szPath, sizeof szPath, szPattern, sizeof szPattern);

  if ((options & WALK_FIRST) && (options & WALK_DESCEND)) {
    // The pattern every subdirectory's specification ends in.
    std::snprintf(szFileName, sizeof szFileName, "%s", szPattern);
    RecursiveFindFile(szSpec, options & ~(WALK_FIRST | WALK_DESCEND));
    std::snprintf(szPattern, sizeof szPattern, "*.*");
    if (build_temp(szPath, "*.*", "", "", "not searched") != 0)
      return;
    std::snprintf(szSpec, sizeof szSpec, "%s", szTempFile);
    options &= ~WALK_FIRST;
  }

  // Each directory is read by a reporting pass before any descending pass over
  // it: only the reporting pass names a directory that cannot be read, and the
  // descending pass needs the subdirectories alone.
  const bool bDescend = (options & WALK_DESCEND) != 0;
  HDIR hdir = nullptr;
  FILEFINDBUF find{};
  int rc = FindFirst(szSpec, &hdir, &find, bDescend);
  if (rc > 0 && !bDescend)
    warn("cannot read directory %s: %s; skipped\n", shown(as_written(szPath)).c_str(), std::strerror(rc));
  if (!bDescend && rc <= 0)
    progress_dir(); // read, an empty one too
  if (!bDescend && rc == 0) {
    enter_directory(hdir, szPath);
    if (options & WALK_FILES)
      handler_will_report(FindFileNames(hdir));
  }
  for (; rc == 0 && !interrupted(); rc = FindNext(hdir, &find)) {
    if (is_dot_or_dotdot(find.achName))
      continue;
    const bool bDir = (find.attrFile & FILE_DIRECTORY) != 0;
    if (bDescend) {
      if (!bDir)
        continue;
      // A directory whose own path is too long was named when it was reported.
      const bool bNamed = (options & WALK_DIRS) && std::strlen(szPath) + std::strlen(find.achName) >= CCH_PATH;
      if (build_temp(szPath, find.achName, "/", szFileName, "not searched", bNamed) != 0)
        continue;
      RecursiveFindFile(szTempFile, options & ~WALK_DESCEND);
      if (build_temp(szPath, find.achName, "/", szPattern, "not searched", bNamed) != 0)
        continue;
      RecursiveFindFile(szTempFile, options);
    } else if ((bDir && (options & WALK_DIRS)) || (!bDir && (options & WALK_FILES))) {
      if (build_temp(szPath, find.achName, "", "", "skipped") == 0)
        pfnReportEntry(szTempFile);
      progress_entry();
    }
  }
  if (!bDescend)
    handler_enter_dir(WALKDIR{-1, "", 0});
  FindClose(hdir);
}

} // namespace

void reset_walk() {
  szFileName[0] = '\0';
  szTempFile[0] = '\0';
  pfnReportEntry = ProcessFileName;
  iDepth = 0;
  ulRootLen = 0;
  handler_enter_dir(WALKDIR{-1, "", 0});
  FindClearRoot();
}

void getpath(const char *string, char *path, std::size_t cbPath, char *filename, std::size_t cbFilename) {
  const char *slash = std::strrchr(string, '/');
  std::size_t cchPath = slash ? static_cast<std::size_t>(slash - string + 1) : 0;
  std::snprintf(path, cbPath, "%.*s", static_cast<int>(cchPath), string);
  std::snprintf(filename, cbFilename, "%s", string + cchPath);
}

int RecursiveFindFile(const char *FileSpec, std::uint32_t options) {
  // The first call of a walk opens its start directory as named; every call below
  // it reaches its directory from there without following a link.
  if (iDepth == 0 && std::strlen(FileSpec) < CCH_PATH) {
    char szRoot[CCH_PATH];
    char szRest[CCH_PATH];
    getpath(FileSpec, szRoot, sizeof szRoot, szRest, sizeof szRest);
    FindSetRoot(szRoot);
    ulRootLen = static_cast<std::uint32_t>(std::strlen(szRoot));
  }
  ++iDepth;
  find_file(FileSpec, options);
  if (--iDepth == 0)
    FindClearRoot();
  return 0;
}

void scan_directories() {
  std::uint32_t options = WALK_FIRST | WALK_DIRS | WALK_FILES;
  if (settings.bRecursive)
    options |= WALK_DESCEND;
  const int count = get_number_of_tokens(settings.szDirectories, ";");
  progress_begin();
  for (int t = 1; t <= count && !interrupted(); ++t) {
    std::string element = get_token(settings.szDirectories, ";", t, 0);
    // Not the root directory: a ';' at the end, a blank after it or two in a row
    // would then walk the whole machine, and in unattended mode remove from it.
    if (element.empty()) {
      warn("DIRECTORIES element %d is empty (a ';' at the end or two in a row): skipped; to scan the root directory, "
           "write /\n",
           t);
      continue;
    }
    progress_erase();
    std::printf("Searching Directory <%s>\n", element.c_str());
    std::string pattern = element + "/*.*";
    RecursiveFindFile(pattern.c_str(), options);
  }
  progress_erase(); // the walk is over: its line would stand through what follows
}
