// File table (one fixed block) and the table of the directories the walk opened.
#include "twinsweep/filetab.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/summary.h"

FILEREC filetab[MAXFILES];
std::uint32_t numfiles = 0;
std::vector<DIRREC> dirtab;

namespace {
bool bFullReported = false;
}

void reset_filetab() {
  std::memset(filetab, 0, sizeof(FILEREC) * numfiles);
  numfiles = 0;
  dirtab.clear();
  bFullReported = false;
}

int append_record(const char *szFilename, const char *szCheck, const struct stat *st) {
  if (numfiles >= MAXFILES) {
    if (!bFullReported)
      warn("the file table is full (%u records); further files are not recorded\n", MAXFILES);
    bFullReported = true;
    return 2;
  }
  FILEREC &rec = filetab[numfiles];
  if (set_field(rec.szFilename, szFilename) != 0 || set_field(rec.szCheck, szCheck) != 0) {
    rec = FILEREC{};
    count_refused_path();
    return 1;
  }
  rec.id = FILEID{};
  rec.llSize = -1;
  rec.llMtimeNs = 0;
  rec.llCtimeNs = 0;
  rec.ulClass = 0;
  rec.ulDir = 0;
  if (st)
    record_state(rec, *st);
  ++numfiles;
  return 0;
}

void clear_record(FILEREC *rec) {
  rec->szFilename[0] = '\0';
  rec->szCheck[0] = '\0';
  rec->ulClass = 0;
}
