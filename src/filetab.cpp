// File table (one fixed block) and the reference database loader.
#include "twinsweep/filetab.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "twinsweep/settings.h"
#include "twinsweep/strings.h"

FILEREC filetab[MAXFILES];
std::uint32_t numfiles = 0;

namespace {
bool bFullReported = false;
}

void reset_filetab() {
  std::memset(filetab, 0, sizeof(FILEREC) * numfiles);
  numfiles = 0;
  bFullReported = false;
}

FILEID file_identity(const char *path) {
  FILEID id{};
  struct stat st {};
  if (path[0] != '\0' && ::stat(path, &st) == 0) {
    id.bValid = 1;
    id.ullDev = static_cast<std::uint64_t>(st.st_dev);
    id.ullIno = static_cast<std::uint64_t>(st.st_ino);
  }
  return id;
}

int append_record(const char *szFilename, const char *szCheck, const FILEID *id) {
  if (numfiles >= MAXFILES) {
    if (!bFullReported)
      std::fprintf(stderr, "twinsweep: the file table is full (%u records); further files are not recorded\n",
                   MAXFILES);
    bFullReported = true;
    return 2;
  }
  FILEREC &rec = filetab[numfiles];
  if (set_field(rec.szFilename, szFilename) != 0 || set_field(rec.szCheck, szCheck) != 0) {
    rec = FILEREC{};
    return 1;
  }
  rec.id = *id;
  rec.llSize = -1;
  rec.llMtimeNs = 0;
  rec.ulClass = 0;
  ++numfiles;
  return 0;
}

void clear_record(FILEREC *rec) {
  rec->szFilename[0] = '\0';
  rec->szCheck[0] = '\0';
  rec->ulClass = 0;
}

int read_database(const char *szFile) {
  FILE *dbfile = std::fopen(szFile, "r");
  if (!dbfile) {
    if (errno != ENOENT)
      std::fprintf(stderr, "twinsweep: cannot read %s: %s; no reference records loaded\n", szFile,
                   std::strerror(errno));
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
      std::fprintf(stderr, "twinsweep: %s line %ld: path contains a NUL byte, line skipped\n", szFile, lineno);
      continue;
    }
    if (path.size() >= CCH_PATH) {
      std::fprintf(stderr, "twinsweep: %s line %ld: path longer than %zu bytes, line skipped: %s\n", szFile,
                   lineno, CCH_PATH - 1, path.c_str());
      continue;
    }
    if (check.find('\0') != std::string::npos) {
      std::fprintf(stderr, "twinsweep: %s line %ld: fingerprint contains a NUL byte, line skipped\n", szFile,
                   lineno);
      continue;
    }
    if (check.size() >= CCH_CHECK) {
      std::fprintf(stderr, "twinsweep: %s line %ld: fingerprint longer than %zu bytes, line skipped\n", szFile,
                   lineno, CCH_CHECK - 1);
      continue;
    }
    FILEID id = file_identity(path.c_str());
    std::uint32_t index = numfiles;
    if (append_record(path.c_str(), check.c_str(), &id) == 2)
      break;
    if (index % 3000 == 0)
      std::printf("DB File # %u %s=%s\n", index, filetab[index].szFilename, filetab[index].szCheck);
  }
  if (std::ferror(dbfile))
    std::fprintf(stderr, "twinsweep: cannot read %s: %s; nothing after line %ld was loaded\n", szFile,
                 std::strerror(errno), lineno);
  std::fclose(dbfile);
  return 0;
}

int database_has_fingerprints(std::uint32_t ulNewFiles) {
  for (std::uint32_t i = 0; i < ulNewFiles; ++i)
    if (filetab[i].szCheck[0] != '\0')
      return 1;
  return 0;
}
