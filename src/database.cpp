// The reference database: lines of a path and its MD5 text, loaded into the
// file table before the scan.
#include "twinsweep/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/summary.h"
#include "twinsweep/twinsweep.h"

int read_database(const char *szFile) {
  FILE *dbfile = nullptr;
  if (const int err = open_regular(szFile, false, &dbfile); err != 0) {
    if (err != ENOENT)
      warn("cannot read %s: %s; no reference records loaded\n", szFile, open_reason(err));
    return 0;
  }
  std::string line;
  long lineno = 0;
  while (read_line(dbfile, line)) {
    ++lineno;
    std::string path = strcpyb(get_token(line, ";", 1, 0));
    std::string check = strcpyb(get_token(line, ";", 2, 0));
    // A cut field names another file or matches another fingerprint: refuse the line.
    if (path.find('\0') != std::string::npos) {
      count_refused_path();
      warn("%s line %ld: path contains a NUL byte, line skipped\n", szFile, lineno);
      continue;
    }
    if (path.size() >= CCH_PATH) {
      count_refused_path();
      warn("%s line %ld: path longer than %zu bytes, line skipped: %s\n", szFile, lineno, CCH_PATH - 1,
           shown(path).c_str());
      continue;
    }
    if (check.find('\0') != std::string::npos) {
      warn("%s line %ld: fingerprint contains a NUL byte, line skipped\n", szFile, lineno);
      continue;
    }
    if (check.size() >= CCH_CHECK) {
      warn("%s line %ld: fingerprint longer than %zu bytes, line skipped\n", szFile, lineno, CCH_CHECK - 1);
      continue;
    }
    // Which file the record names, and its state now: a removal checks both.
    struct stat st {};
    const bool bFound = !path.empty() && ::stat(path.c_str(), &st) == 0;
    std::uint32_t index = numfiles;
    if (append_record(path.c_str(), check.c_str(), bFound ? &st : nullptr) == 2)
      break;
    if (index % 3000 == 0)
      std::printf("DB File # %u %s=%s\n", index, filetab[index].szFilename, filetab[index].szCheck);
  }
  if (std::ferror(dbfile))
    warn("cannot read %s: %s; nothing after line %ld was loaded\n", szFile, std::strerror(errno), lineno);
  std::fclose(dbfile);
  return 0;
}

int database_has_fingerprints(std::uint32_t ulNewFiles) {
  for (std::uint32_t i = 0; i < ulNewFiles; ++i)
    if (filetab[i].szCheck[0] != '\0')
      return 1;
  return 0;
}
