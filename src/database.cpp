// The reference database: lines of a path and its MD5 text, loaded into the
// file table before the scan.
#include "twinsweep/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "twinsweep/counts.h"
#include "twinsweep/devices.h"
#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

namespace {

// An MD5 text in capitals: md5sum writes lower case, and the digests are
// compared as text, so such a record matches nothing.
bool is_upper_case_md5(const std::string &check) {
  if (check.size() != CCH_MD5TEXT)
    return false;
  bool bUpper = false;
  for (char c : check) {
    if (c >= 'A' && c <= 'F')
      bUpper = true;
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return bUpper;
}

} // namespace

int read_database(const char *szFile) {
  FILE *dbfile = nullptr;
  if (const int err = open_regular(szFile, &dbfile); err != 0) {
    if (err != ENOENT)
      warn("cannot read %s: %s; no reference records loaded\n", szFile, open_reason(err));
    return 0;
  }
  std::string line;
  long lineno = 0;
  long upper = 0, firstUpper = 0; // lines with an MD5 text in capitals
  bool bNoted = false;            // a device noted, lastDev: most lines name files of one device
  dev_t lastDev{};
  int got = 0;
  while ((got = read_line(dbfile, line)) != 0) {
    ++lineno;
    // Of a line cut short only the fields that end before the cut are known:
    // the one that runs past it is too long for its field.
    const auto separators = got == 2 ? std::count(line.begin(), line.end(), ';') : 2;
    if (separators == 0) {
      count_refused_path();
      warn("%s line %ld: path longer than %zu bytes, line skipped: %s\n", szFile, lineno, CCH_PATH - 1,
           shown(line).c_str());
      continue;
    }
    if (separators == 1) {
      warn("%s line %ld: digest longer than %zu bytes, line skipped\n", szFile, lineno, CCH_CHECK - 1);
      continue;
    }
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
      warn("%s line %ld: digest contains a NUL byte, line skipped\n", szFile, lineno);
      continue;
    }
    if (check.size() >= CCH_CHECK) {
      warn("%s line %ld: digest longer than %zu bytes, line skipped\n", szFile, lineno, CCH_CHECK - 1);
      continue;
    }
    if (is_upper_case_md5(check) && upper++ == 0)
      firstUpper = lineno;
    // Which file the record names, and its state now: a removal checks both.
    struct stat st {};
    const bool bFound = !path.empty() && ::stat(path.c_str(), &st) == 0;
    // Its file system decides which other names can be the same file.
    if (bFound && (!bNoted || st.st_dev != lastDev)) {
      note_device_fs_at(path.c_str(), static_cast<std::uint64_t>(st.st_dev));
      bNoted = true;
      lastDev = st.st_dev;
    }
    std::uint32_t index = numfiles;
    if (append_record(path.c_str(), check.c_str(), bFound ? &st : nullptr) == 2)
      break;
    if (index % 3000 == 0)
      std::printf("DB File # %u %s=%s\n", index, filetab[index].szFilename, filetab[index].szCheck);
  }
  if (upper == 1)
    warn("%s line %ld: the digest is in upper-case hex; digests are compared as text, and md5sum writes lower "
         "case: it matches nothing\n",
         szFile, firstUpper);
  else if (upper > 1)
    warn("%s: %ld lines have a digest in upper-case hex, the first line %ld; digests are compared as text, and "
         "md5sum writes lower case: they match nothing\n",
         szFile, upper, firstUpper);
  if (std::ferror(dbfile))
    warn("cannot read %s: %s; nothing after line %ld was loaded\n", szFile, std::strerror(errno), lineno);
  std::fclose(dbfile);
  return 0;
}
