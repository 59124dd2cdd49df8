// Duplicate resolution. The decisions are exactly those of the plain double loop
// (every record against every scanned record, outer in index order, inner in
// index order), found without comparing every pair: the inner candidates of an
// outer record are the live members of its content class (or, for a database
// record, of the classes with its fingerprint text), kept in index order with
// cleared and deleted members skipped.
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
    why = "no longer exists";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_ino) != rec.id.ullIno || static_cast<std::uint64_t>(st.st_dev) != rec.id.ullDev ||
      st.st_size != rec.llSize ||
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != rec.llMtimeNs) {
    why = "changed since it was found";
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

constexpr std::uint32_t END = UINT32_MAX;

// Inner candidates: the scanned records that can be deleted or kept as inner
// records, in lists of equal content class and fingerprint text, each list in
// index order and followed by an end marker. A record leaves its list for good
// when it is cleared or its file has been deleted; `next` skips such positions.
struct Candidates {
  std::vector<std::uint32_t> rec;    // record index, or END
  std::vector<std::uint32_t> next;   // union-find: the first live position at or after p
  std::vector<std::uint32_t> listOf; // the list of a position
  std::vector<std::uint32_t> listStart;
  std::vector<std::uint32_t> liveCount; // per list
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> listsByClass;
  std::unordered_map<std::string, std::vector<std::uint32_t>> listsByCheck;
  std::vector<std::uint32_t> posOf; // by record index - ulNewFiles; END when not a candidate

  // Live positions per list and file identity: an outer record whose lists hold
  // nothing but its own file (hard links, a directory listed twice) is passed
  // over without walking them again for each of its records.
  struct ListId {
    std::uint32_t list;
    std::uint64_t dev, ino;
    bool operator==(const ListId &o) const { return list == o.list && dev == o.dev && ino == o.ino; }
  };
  struct ListIdHash {
    std::size_t operator()(const ListId &k) const {
      return std::hash<std::uint64_t>()((k.ino * 31 + k.dev) * 1000003 + k.list);
    }
  };
  std::unordered_map<ListId, std::uint32_t, ListIdHash> liveById;

  std::uint32_t live(std::uint32_t p) {
    std::uint32_t root = p;
    while (next[root] != root)
      root = next[root];
    while (next[p] != root) {
      std::uint32_t n = next[p];
      next[p] = root;
      p = n;
    }
    return root;
  }
  void remove(std::uint32_t p) {
    if (next[p] != p)
      return;
    next[p] = p + 1;
    const std::uint32_t list = listOf[p];
    --liveCount[list];
    const FILEID &id = filetab[rec[p]].id;
    if (id.bValid)
      --liveById[{list, id.ullDev, id.ullIno}];
  }
  std::uint32_t live_with_id(std::uint32_t list, const FILEID &id) const {
    auto it = liveById.find({list, id.ullDev, id.ullIno});
    return it == liveById.end() ? 0 : it->second;
  }
};

void build_candidates(Candidates &c, std::uint32_t ulNewFiles, bool bKill) {
  std::vector<std::uint32_t> members;
  for (std::uint32_t j = ulNewFiles; j < numfiles; ++j)
    if (filetab[j].ulClass != 0 && (!bKill || in_kill_only(filetab[j].szFilename)))
      members.push_back(j);
  std::sort(members.begin(), members.end(), [](std::uint32_t a, std::uint32_t b) {
    const FILEREC &ra = filetab[a], &rb = filetab[b];
    if (ra.ulClass != rb.ulClass)
      return ra.ulClass < rb.ulClass;
    int cmp = std::strcmp(ra.szCheck, rb.szCheck);
    return cmp != 0 ? cmp < 0 : a < b;
  });
  c.posOf.assign(numfiles - ulNewFiles, END);
  for (std::size_t s = 0; s < members.size();) {
    const FILEREC &first = filetab[members[s]];
    const auto list = static_cast<std::uint32_t>(c.listStart.size());
    c.listStart.push_back(static_cast<std::uint32_t>(c.rec.size()));
    c.listsByClass[first.ulClass].push_back(list);
    if (first.szCheck[0] != '\0')
      c.listsByCheck[first.szCheck].push_back(list);
    std::uint32_t count = 0;
    for (; s < members.size() && filetab[members[s]].ulClass == first.ulClass &&
           std::strcmp(filetab[members[s]].szCheck, first.szCheck) == 0;
         ++s, ++count) {
      const FILEREC &r = filetab[members[s]];
      c.posOf[members[s] - ulNewFiles] = static_cast<std::uint32_t>(c.rec.size());
      c.rec.push_back(members[s]);
      c.listOf.push_back(list);
      if (r.id.bValid)
        ++c.liveById[{list, r.id.ullDev, r.id.ullIno}];
    }
    c.liveCount.push_back(count);
    c.rec.push_back(END);
    c.listOf.push_back(list);
  }
  c.next.resize(c.rec.size());
  for (std::uint32_t p = 0; p < c.next.size(); ++p)
    c.next[p] = p;
}

// 1 when every live candidate in the lists is the outer's own file: each pair
// would be passed over.
bool only_own_file(const Candidates &c, const FILEID &id, const std::vector<std::uint32_t> &lists) {
  if (!id.bValid)
    return false;
  for (std::uint32_t list : lists)
    if (c.liveCount[list] != c.live_with_id(list, id))
      return false;
  return true;
}

// Runs the inner loop of outer record i over the candidates of its lists, in
// record index order.
void resolve_outer(FILE *script, Candidates &c, std::uint32_t i, const std::vector<std::uint32_t> &lists,
                   std::vector<std::uint32_t> &heads, bool bKill) {
  if (only_own_file(c, filetab[i].id, lists))
    return;
  heads.clear();
  for (std::uint32_t list : lists)
    heads.push_back(c.listStart[list]);
  for (;;) {
    std::size_t best = SIZE_MAX;
    for (std::size_t h = 0; h < heads.size(); ++h) {
      heads[h] = c.live(heads[h]);
      if (c.rec[heads[h]] != END && (best == SIZE_MAX || c.rec[heads[h]] < c.rec[heads[best]]))
        best = h;
    }
    if (best == SIZE_MAX)
      return;
    const std::uint32_t pos = heads[best];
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
    if (apply_deletion(script, bKill ? j : i, bKill ? i : j) == 0)
      continue;
    if (!bKill)
      return; // the outer record is cleared and matches nothing more
    c.remove(pos);
  }
}

} // namespace

int resolve_duplicates(FILE *script, std::uint32_t ulNewFiles) {
  write_script_header(script);
  begin_resolution(ulNewFiles);
  const std::uint32_t ulMaxRuns = (numfiles - ulNewFiles) * numfiles;
  std::printf("max Runs %d \n", static_cast<std::int32_t>(ulMaxRuns));
  if (ulNewFiles >= numfiles)
    return 0;

  const bool bKill = kill_only_mode();
  Candidates c;
  build_candidates(c, ulNewFiles, bKill);
  std::vector<std::uint32_t> heads;
  static const std::vector<std::uint32_t> none;
  for (std::uint32_t i = 0; i < numfiles; ++i) {
    const FILEREC &outer = filetab[i];
    if (outer.szFilename[0] == '\0')
      continue;
    const std::vector<std::uint32_t> *lists = &none;
    if (i >= ulNewFiles) {
      auto it = c.listsByClass.find(outer.ulClass);
      if (outer.ulClass != 0 && it != c.listsByClass.end())
        lists = &it->second;
    } else if (outer.szCheck[0] != '\0') {
      // A database record knows only a fingerprint text; an empty one matches nothing.
      auto it = c.listsByCheck.find(outer.szCheck);
      if (it != c.listsByCheck.end())
        lists = &it->second;
    }
    if (lists->empty())
      continue;
    resolve_outer(script, c, i, *lists, heads, bKill);
    if (!bKill && i >= ulNewFiles && outer.szFilename[0] == '\0' && c.posOf[i - ulNewFiles] != END)
      c.remove(c.posOf[i - ulNewFiles]);
  }
  return 0;
}
