// One pair of copies: whether two records are copies, the last check before a
// deletion, and the deletion itself. A file is never deleted in favour of
// itself, never kept once deleted, never deleted twice.
#include "twinsweep/pairs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "twinsweep/bigmem.h"
#include "twinsweep/content.h"
#include "twinsweep/counts.h"
#include "twinsweep/diag.h"
#include "twinsweep/filetab.h"
#include "twinsweep/removal.h"
#include "twinsweep/runguard.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

#include "state.h"

RECHECK_FN pfnRecheck = recheck_pair;

// What the resolution of a run keeps; the run owns it.
struct Resolution {
  std::uint32_t ulFirstScanned = 0;
  std::vector<std::string> killElements;
  // The identities of the records (device and inode), numbered densely, and the
  // files they name: records of one identity, or of identities a file system
  // gives one file, share a file number; a record without identity has neither.
  // Files deleted in this run (written to the script, or removed or tried) are
  // marked.
  BigVector<std::uint32_t> identityOf; // by record index
  BigVector<std::uint32_t> fileOf;     // by record index
  std::vector<char> fileDeleted;       // by file number
  // Database records not to be trusted by their fingerprint text (by index).
  std::vector<char> dbUntrusted;
  // The last look at scanned records taken in advance, by index: nullptr when not
  // taken, "" when the file is as found, else why it is not.
  std::vector<const char *> lookedWhy;
  // The pairs passed over because one of them changed, or their bytes differ now,
  // each as (lower, higher) index: a changed file fails every later check too,
  // and a pair is met once in each direction, so it is named once.
  std::set<std::pair<std::uint32_t, std::uint32_t>> changedPairs;
};

void ResolutionDeleter::operator()(Resolution *p) const { delete p; }

namespace {

// The resolution of the run handed to begin_resolution, until reset_resolve.
Resolution *res = nullptr;

Resolution &R() { return *res; }

void number_files() { R().fileDeleted.assign(number_identities(R().identityOf, R().fileOf), 0); }

bool same_file(std::uint32_t a, std::uint32_t b) { return file_of(a) != NO_FILE && file_of(a) == file_of(b); }

// The elements that can match: an element that trims to nothing never does.
void load_kill_elements() {
  R().killElements.clear();
  int count = get_number_of_tokens(settings.szKillOnlyDir, ";");
  for (int k = 1; k <= count; ++k) {
    std::string element = get_token(settings.szKillOnlyDir, ";", k, 0);
    if (!strcpyb(element).empty())
      R().killElements.push_back(element);
  }
}

// A database record whose file is not there (an offline archive) is known by
// its fingerprint text alone.
bool is_offline(const FILEREC &db) {
  return ::access(db.szFilename, F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// check_record, or what the look in advance found.
int check_scanned(std::uint32_t r, const char **why) {
  if (r < R().lookedWhy.size() && R().lookedWhy[r]) {
    *why = R().lookedWhy[r];
    return **why ? 1 : 0;
  }
  return check_record(filetab[r], why);
}

// Kill-only mode deletes scanned files in favour of a database record. When
// scanned files of different content share its fingerprint text (an MD5
// collision) and its file is offline, the text cannot say which of them the
// archive holds: none goes on its word.
void find_untrusted_records(std::uint32_t ulNewFiles) {
  R().dbUntrusted.assign(ulNewFiles, 0);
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
    R().dbUntrusted[i] = 1;
    warn("%s: scanned files of different content share its MD5 %s and its file is offline; none is deleted in its "
         "favour\n",
         shown(db.szFilename).c_str(), db.szCheck);
  }
}

void pass_over(std::uint32_t del, std::uint32_t keep, const char *whose, const char *why) {
  count_passed_over();
  warn("%s not deleted in favour of %s: %s %s; skipped\n", shown(filetab[del].szFilename).c_str(),
       shown(filetab[keep].szFilename).c_str(), whose, why);
}

bool passed_over_before(std::uint32_t del, std::uint32_t keep) {
  return R().changedPairs.count({std::min(del, keep), std::max(del, keep)}) != 0;
}

// Passes over a pair, named the first time only.
void pass_over_once(std::uint32_t del, std::uint32_t keep, const char *whose, const char *why) {
  if (R().changedPairs.emplace(std::min(del, keep), std::max(del, keep)).second)
    pass_over(del, keep, whose, why);
}

// Passes over a pair because `changed`, one of the two, is not as found.
void pass_over_changed(std::uint32_t del, std::uint32_t keep, std::uint32_t changed, const char *why) {
  pass_over_once(del, keep, shown(filetab[changed].szFilename).c_str(), why);
}

} // namespace

std::uint32_t file_of(std::uint32_t r) { return r < R().fileOf.size() ? R().fileOf[r] : NO_FILE; }
std::uint32_t identity_of(std::uint32_t r) { return r < R().identityOf.size() ? R().identityOf[r] : NO_FILE; }
bool already_deleted(std::uint32_t r) { return file_of(r) != NO_FILE && R().fileDeleted[file_of(r)]; }
bool kill_only_mode() { return settings.szKillOnlyDir[0] != '\0'; }
bool untrusted(std::uint32_t i) { return i < R().dbUntrusted.size() && R().dbUntrusted[i]; }

void reset_resolve() {
  res = nullptr;
  pfnRecheck = recheck_pair;
  reset_removal();
}

void look_in_advance(const std::vector<std::uint32_t> &recs) {
  // A removal looks right before it removes; only a script is written from
  // looks taken a moment earlier, all together.
  if (settings.bUnattended || recs.empty())
    return;
  R().lookedWhy.assign(numfiles, nullptr);
  check_records(recs, R().lookedWhy);
}

void begin_resolution(RUNSTATE &run, std::uint32_t ulNewFiles) {
  res = &part_of_run(run.resolution);
  begin_removals(run);
  R().lookedWhy.clear();
  R().changedPairs.clear();
  R().ulFirstScanned = ulNewFiles;
  number_files();
  load_kill_elements();
  find_untrusted_records(ulNewFiles);
}

int in_kill_only(const char *szPath) {
  for (const std::string &element : R().killElements)
    if (std::strstr(szPath, element.c_str()))
      return 1;
  return 0;
}

int are_copies(std::uint32_t i, std::uint32_t j) {
  const FILEREC &outer = filetab[i];
  const FILEREC &inner = filetab[j];
  if (i == j || j < R().ulFirstScanned || outer.szFilename[0] == '\0' || inner.ulClass == 0)
    return 0;
  if (i >= R().ulFirstScanned)
    return outer.ulClass == inner.ulClass;
  // A database record knows only a fingerprint text; an empty one matches nothing.
  return outer.szCheck[0] != '\0' && !untrusted(i) && std::strcmp(outer.szCheck, inner.szCheck) == 0;
}

int recheck_pair(std::uint32_t del, std::uint32_t keep) {
  const FILEREC &d = filetab[del];
  const FILEREC &k = filetab[keep];
  const char *why = nullptr;
  if (keep >= R().ulFirstScanned && check_scanned(keep, &why) != 0) {
    pass_over_changed(del, keep, keep, why);
    return 1;
  }
  if (del >= R().ulFirstScanned && check_scanned(del, &why) != 0) {
    pass_over_changed(del, keep, del, why);
    return 1;
  }
  // In unattended mode the removal compares the bytes itself, once the copy is
  // moved aside (moveaside.h); a pair passed over is not tried the other way round.
  if (settings.bUnattended && passed_over_before(del, keep))
    return 1;
  // Where times cannot prove either file unchanged since it was read, the bytes
  // are read again: a rewrite that put the times back is seen only there.
  if (!settings.bUnattended && del >= R().ulFirstScanned && keep >= R().ulFirstScanned &&
      (needs_content_check(d) || needs_content_check(k))) {
    if (passed_over_before(del, keep))
      return 1; // the other way round: read and named already
    const int same = confirm_copies(d, k);
    if (same != 1) {
      pass_over_once(del, keep, "the files", same == 0 ? "differ in content" : "could not be compared");
      return 1;
    }
  }
  // A database fingerprint only says what a file was: where the file is there,
  // its bytes decide. Only an archive that was offline when the database was
  // loaded is trusted by its fingerprint; a kept file that has gone since is not.
  if (del < R().ulFirstScanned || keep < R().ulFirstScanned) {
    const FILEREC &db = del < R().ulFirstScanned ? d : k;
    if (!is_offline(db)) {
      int same = settings.bUnattended ? 1 : same_content(d.szFilename, k.szFilename);
      if (same != 1) {
        pass_over(del, keep, "the files", same == 0 ? "differ in content" : "could not be compared");
        return 1;
      }
    } else if (keep < R().ulFirstScanned && k.id.bValid) {
      pass_over_changed(del, keep, keep, "no longer exists");
      return 1;
    }
  }
  return 0;
}

namespace {

// Between these, a copy moved aside is put back or removed, and its removal
// named, before a second interrupt ends the process.
struct HeldInterrupts {
  explicit HeldInterrupts(bool bHold) : b(bHold) {
    if (b)
      hold_interrupts();
  }
  ~HeldInterrupts() {
    if (b)
      release_interrupts();
  }
  HeldInterrupts(const HeldInterrupts &) = delete;
  HeldInterrupts &operator=(const HeldInterrupts &) = delete;
  bool b;
};

// Removes the copy of a pair in unattended mode: 0 when it is removed; 1 when
// the pair is passed over; -1 when the removal failed (named; the copy is not
// tried again).
int remove_copy(std::uint32_t del, std::uint32_t keep) {
  const FILEREC &d = filetab[del];
  const FILEREC &k = filetab[keep];
  // An offline archive's record has no file to compare: its fingerprint decided.
  const bool bKeptScanned = keep >= R().ulFirstScanned;
  const FILEREC *kept = !bKeptScanned && is_offline(k) ? nullptr : &k;
  REMOVAL rm;
  const int rc = remove_record(d, kept, bKeptScanned, &rm);
  switch (rc) {
  case RM_REMOVED:
    return 0;
  case RM_GOES_CHANGED:
    pass_over_changed(del, keep, del, rm.why);
    return 1;
  case RM_KEPT_CHANGED:
    pass_over_changed(del, keep, keep, rm.why);
    return 1;
  case RM_DIFFER:
  case RM_NOT_COMPARED:
    pass_over_once(del, keep, "the files", rc == RM_DIFFER ? "differ in content" : "could not be compared");
    return 1;
  case RM_STRANDED: {
    std::string aside = d.szFilename;
    aside.replace(aside.size() - std::strlen(base_name(d)), std::string::npos, rm.szAside);
    warn("cannot remove %s: it was moved aside as %s to be compared with %s, and cannot be moved back: %s; rename "
         "it back\n",
         shown(d.szFilename).c_str(), shown(aside).c_str(), shown(k.szFilename).c_str(), std::strerror(rm.err));
    return -1;
  }
  default:
    if (rm.why)
      warn("cannot remove %s: %s: %s\n", shown(d.szFilename).c_str(), rm.why, std::strerror(rm.err));
    else
      warn("cannot remove %s: %s\n", shown(d.szFilename).c_str(), std::strerror(rm.err));
    return -1;
  }
}

} // namespace

int apply_deletion(FILE *script, std::uint32_t del, std::uint32_t keep) {
  FILEREC &d = filetab[del];
  const FILEREC &k = filetab[keep];
  if (R().fileOf.size() != numfiles)
    number_files(); // called without begin_resolution: identities must still hold
  // Never delete a file in favour of itself, keep a deleted file, or delete twice.
  // Two names of one identity are passed over quietly, as a directory listed twice
  // is; two identities of one file are named.
  if (same_file(del, keep)) {
    if (identity_of(del) != identity_of(keep) && !already_deleted(del))
      pass_over_once(del, keep, "both names",
                     d.id.ullDev == k.id.ullDev
                         ? "are one file (their paths differ only in case, on a FUSE file system)"
                         : "are one file (an overlay shows the file of another device under its inode number)");
    return 0;
  }
  if (already_deleted(keep) || already_deleted(del))
    return 0;
  if (pfnRecheck(del, keep) != 0)
    return 0;
  int rcRemove = 0;
  const HeldInterrupts held(settings.bUnattended);
  if (settings.bUnattended) {
    // Removed exactly as checked, and only while the kept copy holds the same
    // bytes: a file that is not the one recorded any more is passed over like
    // any change.
    rcRemove = remove_copy(del, keep);
    if (rcRemove == 1)
      return 0;
  }
  if (file_of(del) != NO_FILE)
    R().fileDeleted[file_of(del)] = 1;
  if (kill_only_mode())
    std::printf("%s = %s\n", d.szFilename, k.szFilename);
  if (!settings.bUnattended)
    write_script_entry(script, d.szFilename, k.szFilename);
  // Each removal named before the next starts: nothing else records what
  // unattended mode did, so none starts once a name could not be written.
  else if (rcRemove == 0 &&
           warn_checked("removed %s (copy of %s)\n", shown(d.szFilename).c_str(), shown(k.szFilename).c_str()) != 0)
    stop_removals();
  if (rcRemove != 0)
    count_failed_removal();
  else
    count_deletion(d.llSize, d.ulLinks);
  clear_record(&d);
  return 1;
}
