// Duplicate resolution. The decisions are exactly those of the plain double loop
// (every record against every scanned record, outer in index order, inner in
// index order), found without comparing every pair: the inner candidates of an
// outer record are the live members of its content class (or, for a database
// record, of the classes with its fingerprint text), kept in index order with
// cleared and deleted members skipped.
#include "twinsweep/resolve.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "twinsweep/filetab.h"
#include "twinsweep/runguard.h"
#include "twinsweep/script.h"
#include "twinsweep/twinsweep.h"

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
  std::vector<std::uint32_t> lists;                // 0, 1, 2 ...: the lists of a class as a range
  std::vector<std::uint32_t> listsByCheck;         // lists with a fingerprint text, by text
  std::vector<std::uint32_t> posOf;                // by record index - first scanned; END when none
  // By content class: 1 when a single scanned record has it. Such a record
  // without a fingerprint text pairs with nothing, and is no candidate.
  std::vector<char> alone;
  bool pairs_with_nothing(const FILEREC &rec) const {
    return rec.ulClass < alone.size() && alone[rec.ulClass] && rec.szCheck[0] == '\0';
  }

  // Live positions per list and identity: an outer record whose lists hold
  // nothing but its own identity (hard links, a directory listed twice) is passed
  // over without walking them again for each of its records. Another identity of
  // its file is met, and named.
  std::vector<std::uint32_t> groupOf;    // by position: its list's group of one identity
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
  // Most files of a large tree are copies of nothing: left out, they cost
  // neither lists nor a walk over them.
  std::vector<std::uint8_t> seen(std::size_t{numfiles} + 1, 0);
  for (std::uint32_t j = ulNewFiles; j < numfiles; ++j)
    if (filetab[j].ulClass < seen.size() && seen[filetab[j].ulClass] < 2)
      ++seen[filetab[j].ulClass];
  c.alone.assign(std::size_t{numfiles} + 1, 0);
  for (std::size_t cls = 1; cls < seen.size(); ++cls)
    c.alone[cls] = seen[cls] == 1 ? 1 : 0;
  std::vector<Key> keys;
  keys.reserve(numfiles - ulNewFiles);
  for (std::uint32_t j = ulNewFiles; j < numfiles; ++j)
    if (filetab[j].ulClass != 0 && !c.pairs_with_nothing(filetab[j]) && (!bKill || in_kill_only(filetab[j].szFilename)))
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
      auto from = members.begin() + static_cast<std::ptrdiff_t>(s),
           to = members.begin() + static_cast<std::ptrdiff_t>(e);
      std::stable_sort(from, to, [](std::uint32_t a, std::uint32_t b) {
        return std::strcmp(filetab[a].szCheck, filetab[b].szCheck) < 0;
      });
      for (std::size_t n = s + 1; n < e; ++n)
        listStarts[n] = std::strcmp(filetab[members[n]].szCheck, filetab[members[n - 1]].szCheck) != 0 ? 1 : 0;
    }
    s = e;
  }
  c.posOf.assign(numfiles - ulNewFiles, END);
  // Sized once: grown by doubling, these tables are copied and faulted in again
  // and again (lists nearly as many as files, and a text each).
  const auto nLists = static_cast<std::size_t>(std::count(listStarts.begin(), listStarts.end(), 1));
  c.rec.reserve(members.size() + nLists);
  c.listOf.reserve(members.size() + nLists);
  c.listStart.reserve(nLists);
  c.listClass.reserve(nLists);
  c.listCheck.reserve(nLists * CCH_CHECK);
  c.lists.reserve(nLists);
  c.listsByCheck.reserve(nLists);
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
      byFile.emplace_back(identity_of(c.rec[p]), p);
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

// The records of classes with more than one scanned member: those that pairs
// of scanned records can delete or keep.
std::vector<std::uint32_t> members_of_shared_classes(const Candidates &c) {
  std::vector<std::uint32_t> recs;
  for (std::uint32_t a = 0; a < c.listStart.size(); a = c.classEnd[a]) {
    const std::size_t from = recs.size();
    for (std::uint32_t l = a; l < c.classEnd[a]; ++l)
      for (std::uint32_t p = c.listStart[l]; c.rec[p] != END; ++p)
        recs.push_back(c.rec[p]);
    if (recs.size() - from < 2)
      recs.resize(from);
  }
  return recs;
}

// 1 when every live candidate in the lists is the outer's own identity: each
// pair would be passed over quietly.
bool only_own_file(Candidates &c, std::uint32_t i, const std::uint32_t *lists, std::size_t nLists) {
  if (identity_of(i) == NO_FILE)
    return false;
  for (std::size_t n = 0; n < nLists; ++n) {
    const std::uint32_t list = lists[n];
    if (c.listGroups[list] == 0)
      continue;
    if (c.listGroups[list] > 1 || identity_of(c.rec[c.live(c.listStart[list])]) != identity_of(i))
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
    if (interrupted() || removals_stopped())
      return; // no deletion starts after an interrupt, or once one could not be named
    if (apply_deletion(script, bKill ? j : i, bKill ? i : j) == 0)
      continue;
    if (!bKill)
      return; // the outer record is cleared and matches nothing more
    c.remove(pos);
  }
}

} // namespace

int resolve_duplicates(RUNSTATE &run, FILE *script, std::uint32_t ulNewFiles) {
  if (interrupted())
    return 0;
  write_script_header(script);
  begin_resolution(run, ulNewFiles);
  const std::uint32_t ulMaxRuns = (numfiles - ulNewFiles) * numfiles;
  std::printf("max Runs %d \n", static_cast<std::int32_t>(ulMaxRuns));
  if (ulNewFiles >= numfiles)
    return 0;

  const bool bKill = kill_only_mode();
  Candidates c;
  build_candidates(c, ulNewFiles, bKill);
  look_in_advance(members_of_shared_classes(c));
  std::vector<std::uint32_t> heads;
  for (std::uint32_t i = 0; i < numfiles && !interrupted() && !removals_stopped(); ++i) {
    const FILEREC &outer = filetab[i];
    if (outer.szFilename[0] == '\0')
      continue;
    const std::uint32_t *lists = nullptr;
    std::size_t nLists = 0;
    if (i >= ulNewFiles) {
      if (outer.ulClass == 0 || c.pairs_with_nothing(outer))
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
