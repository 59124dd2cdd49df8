// File table (one fixed block) and the table of the directories the walk opened.
#include "twinsweep/filetab.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "twinsweep/counts.h"
#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/strings.h"

// On a huge page boundary: the records before the first boundary would
// otherwise be faulted in 4 KB at a time, and a small tree has no others.
alignas(2 * 1024 * 1024) FILEREC filetab[MAXFILES];
std::uint32_t numfiles = 0;
std::vector<DIRREC> dirtab;

namespace {

bool bFullReported = false;

// The table is first touched record by record during the walk: in huge pages
// that costs one page fault per 2 MB instead of one per 4 KB.
void advise_huge_pages() {
  static const bool bDone = [] {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(&filetab[0]);
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + sizeof filetab) / page * page;
    if (page > 0 && last > first)
      ::madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    return true;
  }();
  (void)bDone;
}

} // namespace

void reset_filetab() {
  std::memset(filetab, 0, sizeof(FILEREC) * numfiles);
  numfiles = 0;
  bFullReported = false;
  dirtab.clear();
}

int append_record(const char *szFilename, const char *szCheck, const struct stat *st) {
  if (numfiles >= MAXFILES) {
    if (!bFullReported)
      warn("the file table is full (%u records); further files are not recorded\n", MAXFILES);
    bFullReported = true;
    return 2;
  }
  if (numfiles == 0)
    advise_huge_pages();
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
  rec.ulLinks = 0;
  if (st) {
    record_state(rec, *st);
    rec.ulLinks = static_cast<std::uint32_t>(std::min<nlink_t>(st->st_nlink, UINT32_MAX));
  }
  ++numfiles;
  return 0;
}

void clear_record(FILEREC *rec) {
  rec->szFilename[0] = '\0';
  rec->szCheck[0] = '\0';
  rec->ulClass = 0;
}
