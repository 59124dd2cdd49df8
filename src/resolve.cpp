// Duplicate resolution. The decisions are exactly those of the plain double loop
// (every record against every scanned record, outer in index order, inner in
// index order), found without comparing every pair: the inner candidates of an
// outer record are the live members of its content class, kept in index order
// with deleted members skipped.
#include "twinsweep/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "twinsweep/fingerprint.h"
#include "twinsweep/filetab.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

RECHECK_FN pfnRecheck = recheck_pair;

namespace {

std::uint32_t ulFirstScanned = 0;
std::vector<std::string> killElements;

struct IdHash {
  std::size_t operator()(const FILEID &id) const { return std::hash<std::uint64_t>()(id.ullIno * 31 + id.ullDev); }
};
struct IdEq {
  bool operator()(const FILEID &a, const FILEID &b) const { return a.ullDev == b.ullDev && a.ullIno == b.ullIno; }
};
// Files deleted (written to the script, or removed or tried) in this run.
std::unordered_set<FILEID, IdHash, IdEq> deletedIds;

bool same_file(const FILEID &a, const FILEID &b) { return a.bValid && b.bValid && IdEq()(a, b); }
bool already_deleted(const FILEID &id) { return id.bValid && deletedIds.count(id) != 0; }

bool kill_only_mode() { return settings.szKillOnlyDir[0] != '\0'; }

// The elements that can match: an element that trims to nothing never does.
void load_kill_elements() {
  killElements.clear();
  int count = get_number_of_tokens(settings.szKillOnlyDir, ";");
  for (int k = 1; k <= count; ++k) {
    std::string element = get_token(settings.szKillOnlyDir, ";", k, 0);
    if (!strcpyb(element).empty())
      killElements.push_back(element);
  }
}

bool unchanged(const FILEREC &rec, const char *&why) {
  struct stat st {};
  if (::lstat(rec.szFilename, &st) != 0) {
    why = "it no longer exists";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_ino) != rec.id.ullIno || static_cast<std::uint64_t>(st.st_dev) != rec.id.ullDev ||
      st.st_size != rec.llSize ||
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != rec.llMtimeNs) {
    why = "it changed since it was found";
    return false;
  }
  return true;
}

void pass_over(std::uint32_t del, std::uint32_t keep, const char *whose, const char *why) {
  std::fprintf(stderr, "twinsweep: %s not deleted in favour of %s: %s %s; skipped\n", filetab[del].szFilename,
               filetab[keep].szFilename, whose, why);
}

} // namespace

void reset_resolve() {
  deletedIds.clear();
  killElements.clear();
  ulFirstScanned = 0;
  pfnRecheck = recheck_pair;
}

void begin_resolution(std::uint32_t ulNewFiles) {
  ulFirstScanned = ulNewFiles;
  deletedIds.clear();
  load_kill_elements();
}

int in_kill_only(const char *szPath) {
  for (const std::string &element : killElements)
    if (std::strstr(szPath, element.c_str()))
      return 1;
  return 0;
}

int are_copies(std::uint32_t i, std::uint32_t j) {
  const FILEREC &outer = filetab[i];
  const FILEREC &inner = filetab[j];
  if (i == j || j < ulFirstScanned || outer.szFilename[0] == '\0' || inner.ulClass == 0)
    return 0;
  if (i >= ulFirstScanned)
    return outer.ulClass == inner.ulClass;
  // A database record knows only a fingerprint text; an empty one matches nothing.
  return outer.szCheck[0] != '\0' && std::strcmp(outer.szCheck, inner.szCheck) == 0;
}

int recheck_pair(std::uint32_t del, std::uint32_t keep) {
  const FILEREC &d = filetab[del];
  const FILEREC &k = filetab[keep];
  const char *why = nullptr;
  if (keep >= ulFirstScanned && !unchanged(k, why)) {
    pass_over(del, keep, "the kept file", why);
    return 1;
  }
  if (del >= ulFirstScanned && !unchanged(d, why)) {
    pass_over(del, keep, "the file to delete", why);
    return 1;
  }
  // A database fingerprint only says what a file was: where the file is there,
  // its bytes decide. An offline archive is trusted by its fingerprint.
  const FILEREC &db = del < ulFirstScanned ? d : k;
  if ((del < ulFirstScanned || keep < ulFirstScanned) && ::access(db.szFilename, F_OK) == 0) {
    int same = same_content(d.szFilename, k.szFilename);
    if (same != 1) {
      pass_over(del, keep, "the files", same == 0 ? "differ in content" : "could not be compared");
      return 1;
    }
  }
  return 0;
}

int apply_deletion(FILE *script, std::uint32_t del, std::uint32_t keep) {
  FILEREC &d = filetab[del];
  const FILEREC &k = filetab[keep];
  // Never delete a file in favour of itself, keep a deleted file, or delete twice.
  if (same_file(d.id, k.id) || already_deleted(k.id) || already_deleted(d.id))
    return 0;
  if (pfnRecheck(del, keep) != 0)
    return 0;
  if (d.id.bValid)
    deletedIds.insert(d.id);
  if (kill_only_mode())
    std::printf("%s = %s\n", d.szFilename, k.szFilename);
  if (settings.bUnattended) {
    if (std::remove(d.szFilename) != 0)
      std::fprintf(stderr, "twinsweep: cannot remove %s: %s\n", d.szFilename, std::strerror(errno));
  } else {
    write_script_entry(script, d.szFilename, k.szFilename);
  }
  clear_record(&d);
  return 1;
}

namespace {

// Inner candidates: scanned records grouped by content class, each group in index
// order followed by an end marker. Deleted candidates are skipped through `next`.
struct Candidates {
  std::vector<std::uint32_t> rec;   // record index, or UINT32_MAX for an end marker
  std::vector<std::uint32_t> next;  // union-find: the first live position at or after p
  std::unordered_map<std::uint32_t, std::size_t> classStart;
  std::unordered_map<std::string, std::vector<std::uint32_t>> classesByCheck;

  std::size_t live(std::size_t p) {
    std::size_t root = p;
    while (next[root] != root)
      root = next[root];
    while (next[p] != root) {
      std::size_t n = next[p];
      next[p] = static_cast<std::uint32_t>(root);
      p = n;
    }
    return root;
  }
  void remove(std::size_t p) { next[p] = static_cast<std::uint32_t>(p + 1); }
};

void build_candidates(Candidates &c, std::uint32_t ulNewFiles, bool bKill) {
  std::vector<std::uint32_t> members;
  for (std::uint32_t j = ulNewFiles; j < numfiles; ++j)
    if (filetab[j].ulClass != 0 && (!bKill || in_kill_only(filetab[j].szFilename)))
      members.push_back(j);
  std::stable_sort(members.begin(), members.end(),
                   [](std::uint32_t a, std::uint32_t b) { return filetab[a].ulClass < filetab[b].ulClass; });
  for (std::size_t s = 0; s < members.size();) {
    const std::uint32_t cls = filetab[members[s]].ulClass;
    c.classStart[cls] = c.rec.size();
    if (filetab[members[s]].szCheck[0] != '\0')
      c.classesByCheck[filetab[members[s]].szCheck].push_back(cls);
    for (; s < members.size() && filetab[members[s]].ulClass == cls; ++s)
      c.rec.push_back(members[s]);
    c.rec.push_back(UINT32_MAX);
  }
  c.next.resize(c.rec.size());
  for (std::size_t p = 0; p < c.next.size(); ++p)
    c.next[p] = static_cast<std::uint32_t>(p);
}

// Runs the inner loop of one outer record over its candidate positions.
void resolve_outer(FILE *script, Candidates &c, std::uint32_t i, std::vector<std::size_t> &heads, bool bKill) {
  for (;;) {
    // The live candidate with the lowest record index among the outer's classes.
    std::size_t best = SIZE_MAX;
    for (std::size_t &h : heads) {
      h = c.live(h);
      if (c.rec[h] != UINT32_MAX && (best == SIZE_MAX || c.rec[h] < c.rec[heads[best]]))
        best = static_cast<std::size_t>(&h - heads.data());
    }
    if (best == SIZE_MAX)
      return;
    const std::size_t pos = heads[best];
    const std::uint32_t j = c.rec[pos];
    heads[best] = pos + 1;
    if (j == i)
      continue;
    if (already_deleted(filetab[i].id))
      return; // every further pair of this outer is passed over
    if (already_deleted(filetab[j].id)) {
      c.remove(pos); // passed over for every outer from now on
      continue;
    }
    const std::uint32_t del = bKill ? j : i;
    const std::uint32_t keep = bKill ? i : j;
    if (apply_deletion(script, del, keep) == 0)
      continue;
    if (bKill) {
      c.remove(pos);
    } else {
      return; // the outer record is cleared and matches nothing more
    }
  }
}

} // namespace

int resolve_duplicates(FILE *script, std::uint32_t ulNewFiles) {
  write_script_header(script);
  begin_resolution(ulNewFiles);
  const std::uint32_t ulMaxRuns = (numfiles - ulNewFiles) * numfiles;
  std::printf("max Runs %d \n", static_cast<std::int32_t>(ulMaxRuns));

  const bool bKill = kill_only_mode();
  Candidates c;
  build_candidates(c, ulNewFiles, bKill);
  // Where each scanned record stands, so that a deleted outer leaves its class.
  std::unordered_map<std::uint32_t, std::size_t> posOf;
  if (!bKill)
    for (std::size_t p = 0; p < c.rec.size(); ++p)
      if (c.rec[p] != UINT32_MAX)
        posOf[c.rec[p]] = p;

  std::vector<std::size_t> heads;
  for (std::uint32_t i = 0; i < numfiles; ++i) {
    const FILEREC &outer = filetab[i];
    if (outer.szFilename[0] == '\0')
      continue;
    heads.clear();
    if (i >= ulNewFiles) {
      auto it = c.classStart.find(outer.ulClass);
      if (outer.ulClass != 0 && it != c.classStart.end())
        heads.push_back(it->second);
    } else if (outer.szCheck[0] != '\0') {
      auto it = c.classesByCheck.find(outer.szCheck);
      if (it != c.classesByCheck.end())
        for (std::uint32_t cls : it->second)
          heads.push_back(c.classStart[cls]);
    }
    if (heads.empty())
      continue;
    resolve_outer(script, c, i, heads, bKill);
    if (!bKill && outer.szFilename[0] == '\0' && posOf.count(i))
      c.remove(posOf[i]);
  }
  return 0;
}
