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
#include <string_view>
#include <vector>

#include "twinsweep/diag.h"
#include "twinsweep/fingerprint.h"
#include "twinsweep/filetab.h"
#include "twinsweep/removal.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

RECHECK_FN pfnRecheck = recheck_pair;

namespace {

std::uint32_t ulFirstScanned = 0;
std::vector<std::string> killElements;

constexpr std::uint32_t NO_FILE = UINT32_MAX;

// The files the records name, numbered densely: records of one file (device and
// inode) share a number; a record without identity has none. Files deleted in
// this run (written to the script, or removed or tried) are marked.
std::vector<std::uint32_t> fileOf; // by record index
std::vector<char> fileDeleted;     // by file number

void number_files() {
  struct Key {
    std::uint64_t dev, ino;
    std::uint32_t rec;
  };
  std::vector<Key> keys;
  for (std::uint32_t r = 0; r < numfiles; ++r)
    if (filetab[r].id.bValid)
      keys.push_back({filetab[r].id.ullDev, filetab[r].id.ullIno, r});
  std::sort(keys.begin(), keys.end(),
            [](const Key &x, const Key &y) { return x.dev != y.dev ? x.dev < y.dev : x.ino < y.ino; });
  fileOf.assign(numfiles, NO_FILE);
  std::uint32_t files = 0;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    if (n > 0 && (keys[n].dev != keys[n - 1].dev || keys[n].ino != keys[n - 1].ino))
      ++files;
    fileOf[keys[n].rec] = files;
  }
  fileDeleted.assign(keys.empty() ? 0 : files + 1, 0);
}

std::uint32_t file_of(std::uint32_t r) { return r < fileOf.size() ? fileOf[r] : NO_FILE; }
bool same_file(std::uint32_t a, std::uint32_t b) { return file_of(a) != NO_FILE && file_of(a) == file_of(b); }
bool already_deleted(std::uint32_t r) { return file_of(r) != NO_FILE && fileDeleted[file_of(r)]; }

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

// A database record whose file is not there (an offline archive) is known by
// its fingerprint text alone.
bool is_offline(const FILEREC &db) {
  return ::access(db.szFilename, F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Database records not to be trusted by their fingerprint text (by index).
std::vector<char> dbUntrusted;

bool untrusted(std::uint32_t i) { return i < dbUntrusted.size() && dbUntrusted[i]; }

// Kill-only mode deletes scanned files in favour of a database record. When
// scanned files of different content share its fingerprint text (an MD5
// collision) and its file is offline, the text cannot say which of them the
// archive holds: none goes on its word.
void find_untrusted_records(std::uint32_t ulNewFiles) {
  dbUntrusted.assign(ulNewFiles, 0);
  if (!kill_only_mode())
    return;
  std::vector<std::pair<std::string_view, std::uint32_t>> seen; // text, class
  for (std::uint32_t j = ulNewFiles; j < numfiles; ++j)
    if (filetab[j].szCheck[0] != '\0' && filetab[j].ulClass != 0)
      seen.emplace_back(filetab[j].szCheck, filetab[j].ulClass);
  std::sort(seen.begin(), seen.end());
  std::vector<std::string_view> ambiguous;
  for (std::size_t n = 1; n < seen.size(); ++n)
    if (seen[n].first == seen[n - 1].first && seen[n].second != seen[n - 1].second &&
        (ambiguous.empty() || ambiguous.back() != seen[n].first))
      ambiguous.push_back(seen[n].first);
  if (ambiguous.empty())
    return;
  for (std::uint32_t i = 0; i < ulNewFiles; ++i) {
    const FILEREC &db = filetab[i];
    if (db.szFilename[0] == '\0' || db.szCheck[0] == '\0' ||
        !std::binary_search(ambiguous.begin(), ambiguous.end(), std::string_view(db.szCheck)) || !is_offline(db))
      continue;
    dbUntrusted[i] = 1;
    warn("%s: scanned files of different content share its MD5 %s and its file is offline; none is deleted in its "
         "favour\n",
         shown(db.szFilename).c_str(), db.szCheck);
  }
}

void pass_over(std::uint32_t del, std::uint32_t keep, const char *whose, const char *why) {
  warn("%s not deleted in favour of %s: %s %s; skipped\n", shown(filetab[del].szFilename).c_str(),
       shown(filetab[keep].szFilename).c_str(), whose, why);
}

} // namespace

void reset_resolve() {
  fileOf.clear();
  fileDeleted.clear();
  killElements.clear();
  dbUntrusted.clear();
  ulFirstScanned = 0;
  pfnRecheck = recheck_pair;
  reset_removal();
}

void begin_resolution(std::uint32_t ulNewFiles) {
  ulFirstScanned = ulNewFiles;
  number_files();
  load_kill_elements();
  find_untrusted_records(ulNewFiles);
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
  return outer.szCheck[0] != '\0' && !untrusted(i) && std::strcmp(outer.szCheck, inner.szCheck) == 0;
}

int recheck_pair(std::uint32_t del, std::uint32_t keep) {
  const FILEREC &d = filetab[del];
  const FILEREC &k = filetab[keep];
  const char *why = nullptr;
  if (keep >= ulFirstScanned && check_record(k, &why) != 0) {
    pass_over(del, keep, "the kept file", why);
    return 1;
  }
  if (del >= ulFirstScanned && check_record(d, &why) != 0) {
    pass_over(del, keep, "the file to delete", why);
    return 1;
  }
  // A database fingerprint only says what a file was: where the file is there,
  // its bytes decide. Only an archive that was offline when the database was
  // loaded is trusted by its fingerprint; a kept file that has gone since is not.
  if (del < ulFirstScanned || keep < ulFirstScanned) {
    const FILEREC &db = del < ulFirstScanned ? d : k;
    if (!is_offline(db)) {
      int same = same_content(d.szFilename, k.szFilename);
      if (same != 1) {
        pass_over(del, keep, "the files", same == 0 ? "differ in content" : "could not be compared");
        return 1;
      }
    } else if (keep < ulFirstScanned && k.id.bValid) {
      pass_over(del, keep, "the kept file", "no longer exists");
      return 1;
    }
  }
  return 0;
}

int apply_deletion(FILE *script, std::uint32_t del, std::uint32_t keep) {
  FILEREC &d = filetab[del];
  const FILEREC &k = filetab[keep];
  if (fileOf.size() != numfiles)
    number_files(); // called without begin_resolution: identities must still hold
  // Never delete a file in favour of itself, keep a deleted file, or delete twice.
  if (same_file(del, keep) || already_deleted(keep) || already_deleted(del))
    return 0;
  if (pfnRecheck(del, keep) != 0)
    return 0;
  int rcRemove = 0, errRemove = 0;
  if (settings.bUnattended) {
    // Removed exactly as checked: a file that is not the one recorded any more
    // is passed over like any change.
    const char *why = nullptr;
    rcRemove = remove_record(d, &why);
    errRemove = errno;
    if (rcRemove == 1) {
      pass_over(del, keep, "the file to delete", why);
      return 0;
    }
  }
  if (file_of(del) != NO_FILE)
    fileDeleted[file_of(del)] = 1;
  if (kill_only_mode())
    std::printf("%s = %s\n", d.szFilename, k.szFilename);
  if (!settings.bUnattended)
    write_script_entry(script, d.szFilename, k.szFilename);
  else if (rcRemove != 0)
    warn("cannot remove %s: %s\n", shown(d.szFilename).c_str(), std::strerror(errRemove));
  clear_record(&d);
  return 1;
}

namespace {

constexpr std::uint32_t END = UINT32_MAX;

// Inner candidates: the scanned records that can be deleted or kept as inner
// records, in lists of equal content class and fingerprint text (sorted by
// both, so the lists of one class are neighbours), each list in index order and
// followed by an end marker. A record leaves its list for good when it is
// cleared or its file has been deleted; `next` skips such positions.
struct Candidates {
  std::vector<std::uint32_t> rec;    // record index, or END
  std::vector<std::uint32_t> next;   // union-find: the first live position at or after p
  std::vector<std::uint32_t> listOf; // the list of a position
  std::vector<std::uint32_t> listStart;
  std::vector<std::uint32_t> listClass;
  std::vector<std::uint32_t> classFirst, classEnd; // per list: the lists of its class
  std::vector<std::uint32_t> lists;        // 0, 1, 2 ...: the lists of a class as a range
  std::vector<std::uint32_t> listsByCheck; // lists with a fingerprint text, by text
  std::vector<std::uint32_t> posOf;        // by record index - first scanned; END when none

  // Live positions per list and file: an outer record whose lists hold nothing
  // but its own file (hard links, a directory listed twice) is passed over
  // without walking them again for each of its records.
  std::vector<std::uint32_t> groupOf;    // by position: its list's group of one file
  std::vector<std::uint32_t> groupLive;  // live positions per group
  std::vector<std::uint32_t> listGroups; // groups with live positions, per list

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
    if (--groupLive[groupOf[p]] == 0)
      --listGroups[listOf[p]];
  }
  // The fingerprint text of a list, kept here: resolution clears the records.
  std::vector<char> listCheck; // CCH_CHECK bytes per list
  const char *check_of(std::uint32_t list) const { return &listCheck[std::size_t{list} * CCH_CHECK]; }
};

void build_candidates(Candidates &c, std::uint32_t ulNewFiles, bool bKill) {
  // Members by class, then fingerprint text, then index. The members of a class
  // nearly always share one text: sort by class alone, then by text only the
  // classes where it differs.
  struct Key {
    std::uint32_t cls, rec;
  };
  std::vector<Key> keys;
  for (std::uint32_t j = ulNewFiles; j < numfiles; ++j)
    if (filetab[j].ulClass != 0 && (!bKill || in_kill_only(filetab[j].szFilename)))
      keys.push_back({filetab[j].ulClass, j});
  std::sort(keys.begin(), keys.end(),
            [](const Key &x, const Key &y) { return x.cls != y.cls ? x.cls < y.cls : x.rec < y.rec; });
  std::vector<std::uint32_t> members(keys.size());
  std::vector<char> listStarts(keys.size() + 1, 0); // 1 where a new list begins
  for (std::size_t s = 0; s < keys.size();) {
    std::size_t e = s + 1;
    bool bMixed = false;
    for (; e < keys.size() && keys[e].cls == keys[s].cls; ++e)
      bMixed = bMixed || std::strcmp(filetab[keys[e].rec].szCheck, filetab[keys[s].rec].szCheck) != 0;
    for (std::size_t n = s; n < e; ++n)
      members[n] = keys[n].rec;
    listStarts[s] = 1;
    if (bMixed) {
      auto from = members.begin() + static_cast<std::ptrdiff_t>(s), to = members.begin() + static_cast<std::ptrdiff_t>(e);
      std::stable_sort(from, to, [](std::uint32_t a, std::uint32_t b) {
        return std::strcmp(filetab[a].szCheck, filetab[b].szCheck) < 0;
      });
      for (std::size_t n = s + 1; n < e; ++n)
        listStarts[n] = std::strcmp(filetab[members[n]].szCheck, filetab[members[n - 1]].szCheck) != 0 ? 1 : 0;
    }
    s = e;
  }
  c.posOf.assign(numfiles - ulNewFiles, END);
  c.rec.reserve(members.size() * 2);
  for (std::size_t s = 0; s < members.size();) {
    const FILEREC &first = filetab[members[s]];
    const auto list = static_cast<std::uint32_t>(c.listStart.size());
    c.listStart.push_back(static_cast<std::uint32_t>(c.rec.size()));
    c.listClass.push_back(first.ulClass);
    c.listCheck.insert(c.listCheck.end(), first.szCheck, first.szCheck + CCH_CHECK);
    c.lists.push_back(list);
    if (first.szCheck[0] != '\0')
      c.listsByCheck.push_back(list);
    do {
      c.posOf[members[s] - ulNewFiles] = static_cast<std::uint32_t>(c.rec.size());
      c.rec.push_back(members[s]);
      c.listOf.push_back(list);
    } while (++s < members.size() && !listStarts[s]);
    c.rec.push_back(END);
    c.listOf.push_back(list);
  }
  c.classFirst.resize(c.listStart.size());
  c.classEnd.resize(c.listStart.size());
  for (std::uint32_t a = 0, b = 0; a < c.listStart.size(); a = b) {
    for (b = a; b < c.listStart.size() && c.listClass[b] == c.listClass[a]; ++b)
      c.classFirst[b] = a;
    for (std::uint32_t l = a; l < b; ++l)
      c.classEnd[l] = b;
  }
  std::stable_sort(c.listsByCheck.begin(), c.listsByCheck.end(),
                   [&c](std::uint32_t a, std::uint32_t b) { return std::strcmp(c.check_of(a), c.check_of(b)) < 0; });
  c.next.resize(c.rec.size());
  for (std::uint32_t p = 0; p < c.next.size(); ++p)
    c.next[p] = p;

  // Groups: the positions of one list that name one file (a record without
  // identity is a group of its own).
  c.groupOf.assign(c.rec.size(), END);
  c.listGroups.assign(c.listStart.size(), 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> byFile; // file, position
  for (std::uint32_t list = 0; list < c.listStart.size(); ++list) {
    byFile.clear();
    for (std::uint32_t p = c.listStart[list]; c.rec[p] != END; ++p)
      byFile.emplace_back(file_of(c.rec[p]), p);
    std::sort(byFile.begin(), byFile.end());
    for (std::size_t n = 0; n < byFile.size(); ++n) {
      if (n == 0 || byFile[n].first == NO_FILE || byFile[n].first != byFile[n - 1].first) {
        c.groupLive.push_back(0);
        ++c.listGroups[list];
      }
      c.groupOf[byFile[n].second] = static_cast<std::uint32_t>(c.groupLive.size() - 1);
      ++c.groupLive.back();
    }
  }
}

// 1 when every live candidate in the lists is the outer's own file: each pair
// would be passed over.
bool only_own_file(Candidates &c, std::uint32_t i, const std::uint32_t *lists, std::size_t nLists) {
  if (file_of(i) == NO_FILE)
    return false;
  for (std::size_t n = 0; n < nLists; ++n) {
    const std::uint32_t list = lists[n];
    if (c.listGroups[list] == 0)
      continue;
    if (c.listGroups[list] > 1 || file_of(c.rec[c.live(c.listStart[list])]) != file_of(i))
      return false;
  }
  return true;
}

// Runs the inner loop of outer record i over the candidates of its lists, in
// record index order.
void resolve_outer(FILE *script, Candidates &c, std::uint32_t i, const std::uint32_t *lists, std::size_t nLists,
                   std::vector<std::uint32_t> &heads, bool bKill) {
  if (already_deleted(i) || only_own_file(c, i, lists, nLists))
    return; // every pair of this outer would be passed over
  heads.assign(nLists, 0);
  for (std::size_t n = 0; n < nLists; ++n)
    heads[n] = c.listStart[lists[n]];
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
    if (already_deleted(j)) {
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
  for (std::uint32_t i = 0; i < numfiles; ++i) {
    const FILEREC &outer = filetab[i];
    if (outer.szFilename[0] == '\0')
      continue;
    const std::uint32_t *lists = nullptr;
    std::size_t nLists = 0;
    if (i >= ulNewFiles) {
      if (outer.ulClass == 0)
        continue;
      std::uint32_t first = 0, end = 0;
      if (const std::uint32_t pos = c.posOf[i - ulNewFiles]; pos != END) {
        first = c.classFirst[c.listOf[pos]];
        end = c.classEnd[c.listOf[pos]];
      } else {
        auto range = std::equal_range(c.listClass.begin(), c.listClass.end(), outer.ulClass);
        first = static_cast<std::uint32_t>(range.first - c.listClass.begin());
        end = static_cast<std::uint32_t>(range.second - c.listClass.begin());
      }
      lists = c.lists.data() + first;
      nLists = end - first;
    } else {
      // A database record knows only a fingerprint text; an empty one matches nothing.
      if (outer.szCheck[0] == '\0')
        continue;
      if (untrusted(i))
        continue;
      auto range = std::equal_range(c.listsByCheck.begin(), c.listsByCheck.end(), END,
                                    [&c, &outer](std::uint32_t a, std::uint32_t b) {
                                      const char *ta = a == END ? outer.szCheck : c.check_of(a);
                                      const char *tb = b == END ? outer.szCheck : c.check_of(b);
                                      return std::strcmp(ta, tb) < 0;
                                    });
      lists = c.listsByCheck.data() + (range.first - c.listsByCheck.begin());
      nLists = static_cast<std::size_t>(range.second - range.first);
    }
    if (nLists == 0)
      continue;
    resolve_outer(script, c, i, lists, nLists, heads, bKill);
    if (!bKill && i >= ulNewFiles && outer.szFilename[0] == '\0' && c.posOf[i - ulNewFiles] != END)
      c.remove(c.posOf[i - ulNewFiles]);
  }
  return 0;
}
