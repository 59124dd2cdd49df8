// The run sequence: the stages main calls, and the reset of process-wide state.
#include "twinsweep/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/findfile.h"
#include "twinsweep/resolve.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/walk.h"

void reset_state() {
  settings = SETTINGS{};
  reset_filetab();
  reset_findfile();
  reset_walk();
  reset_resolve();
}

int open_script(FILE **pscript) {
  if (const int err = open_regular(SCRIPT_FILE, true, pscript); err != 0) {
    warn("cannot create %s: %s; nothing done\n", SCRIPT_FILE, open_reason(err));
    return 1;
  }
  // The script changes while the run goes on: it is an output, never a file to compare.
  struct stat st {};
  if (::fstat(::fileno(*pscript), &st) == 0)
    exclude_from_enumeration(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  return 0;
}

void scan_directories() {
  std::uint32_t options = WALK_FIRST | WALK_DIRS | WALK_FILES;
  if (settings.bRecursive)
    options |= WALK_DESCEND;
  const int count = get_number_of_tokens(settings.szDirectories, ";");
  for (int t = 1; t <= count; ++t) {
    std::string element = get_token(settings.szDirectories, ";", t, 0);
    std::printf("Searching Directory <%s>\n", element.c_str());
    if (element.empty())
      warn("DIRECTORIES element %d is empty: searching the root directory /\n", t);
    std::string pattern = element + "/*.*";
    RecursiveFindFile(pattern.c_str(), options);
  }
}

int close_script(FILE *script) {
  bool bFailed = std::ferror(script) != 0;
  if (std::fclose(script) != 0)
    bFailed = true;
  if (bFailed) {
    warn("cannot write %s: %s; the script is incomplete\n", SCRIPT_FILE, std::strerror(errno));
    return 1;
  }
  return 0;
}

int close_output() {
  // In kill-only mode the lines on standard output are the record of what went.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    warn("cannot write standard output: %s; its record of the run is incomplete\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
