// The fast resolution against the plain double loop it stands for, on many
// random tables built in memory: same script bytes, same standard output and
// error, same last checks in the same order, same table afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "twinsweep/filetab.h"
#include "twinsweep/resolve.h"
#include "twinsweep/script.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

namespace {

// The comparison loop written out as it reads: every record against every
// scanned record.
void literal_resolution(RUNSTATE &run, FILE *script, std::uint32_t ulNewFiles) {
  // The header and begin_resolution come first here because the outcome is compared byte for byte,
  // so whatever they write counts as part of the expected result.
  write_script_header(script);
  begin_resolution(run, ulNewFiles);
  // The product is unsigned and printed as a signed number. With 3 database records among 10 it is
  // 7 * 10 = 70, and the fast version has to print the same line.
  const std::uint32_t ulMaxRuns = (numfiles - ulNewFiles) * numfiles;
  std::printf("max Runs %d \n", static_cast<std::int32_t>(ulMaxRuns));
  const bool bKill = settings.szKillOnlyDir[0] != '\0';
  const int count = get_number_of_tokens(settings.szKillOnlyDir, ";");
  // i runs over the whole table but j only over scanned records, so a pair of scanned records is
  // met twice, once each way round, while a database record appears only as i.
  for (std::uint32_t i = 0; i < numfiles; ++i) {
    for (std::uint32_t j = ulNewFiles; j < numfiles; ++j) {
      // The name is tested for each j and not once per i, so a record i whose name is emptied by
      // one pair drops out for the remaining j.
      if (i == j || filetab[i].szFilename[0] == '\0')
        continue;
      if (!are_copies(i, j))
        continue;
      // Without a KILLONLY list record i is passed as the one to go. With a list the arguments are
      // swapped, and j goes if its path contains an element.
      if (!bKill) {
        apply_deletion(script, i, j);
        continue;
      }
      for (int k = 1; k <= count; ++k) {
        std::string element = get_token(settings.szKillOnlyDir, ";", k, 0);
        // strstr finds an empty needle in every string, so the emptiness test must come first or
        // an empty element would select every path.
        if (!strcpyb(element).empty() && std::strstr(filetab[j].szFilename, element.c_str())) {
          apply_deletion(script, j, i);
          // One match settles the pair. A path with old/keep/ in it matches both "old/" and
          // "keep", yet must lead to a single deletion.
          break;
        }
      }
    }
  }
}

// The last check, made deterministic: some pairs are passed over, every call is logged.
std::vector<std::pair<std::uint32_t, std::uint32_t>> recheckLog;
// Both runs of a table get the same salt and so the same verdicts; another table gets another
// salt.
std::uint32_t recheckSalt = 0;
// The verdict depends only on del, keep and the salt, not on how many calls came before. Both
// resolutions thus get equal answers for equal pairs, and an extra, absent or reordered call shows
// in the log.
int logging_recheck(std::uint32_t del, std::uint32_t keep) {
  recheckLog.emplace_back(del, keep);
  std::uint32_t h = (del * 2654435761u) ^ (keep * 40503u) ^ recheckSalt;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  // About 12 pairs in 100 are passed over: a remainder of 11 returns 1, a remainder of 12 returns
  // 0.
  if (h % 100 < 12) {
    std::fprintf(stderr, "recheck passes over %u %u\n", del, keep);
    return 1;
  }
  return 0;
}

// Input of one run. The first ulNewFiles entries of recs are database records and the rest are
// scanned ones; random_table must keep that order.
struct Table {
  std::vector<FILEREC> recs;
  std::uint32_t ulNewFiles = 0;
  std::string killOnly;
  int bUnattended = 0;
};

// Copies of all that a run leaves behind, taken before the next load resets the shared state.
struct Outcome {
  std::string out, err, script;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rechecks;
  std::vector<FILEREC> recs;
};

// Reads from the start whatever offset the writer left, and leaves the descriptor open for the
// caller. A read error ends the text just as end of file does.
std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// The duplicate keeps the temporary file alive after fclose, so nothing stays on disk once the
// caller closes the descriptor.
int temp_fd() {
  FILE *f = std::tmpfile();
  int fd = ::dup(::fileno(f));
  std::fclose(f);
  return fd;
}

// Both resolutions work on the same global table and settings, so each run starts with a reset and
// a fresh copy of t. The reset has to precede the assignments, which it could otherwise undo.
RUNSTATE &load(const Table &t) {
  RUNSTATE &run = reset_state();
  for (std::size_t r = 0; r < t.recs.size(); ++r)
    filetab[r] = t.recs[r];
  numfiles = static_cast<std::uint32_t>(t.recs.size());
  std::snprintf(settings.szKillOnlyDir, sizeof settings.szKillOnlyDir, "%s", t.killOnly.c_str());
  settings.bUnattended = t.bUnattended;
  pfnRecheck = logging_recheck;
  recheckLog.clear();
  return run;
}

template <class Fn> Outcome run_captured(const Table &t, std::uint32_t salt, Fn fn) {
  RUNSTATE &run = load(t);
  recheckSalt = salt;
  // Text still buffered from before must leave now, or it would be flushed into the capture files.
  std::fflush(stdout);
  std::fflush(stderr);
  const int outFd = temp_fd(), errFd = temp_fd();
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  FILE *script = std::tmpfile();
  fn(run, script, t.ulNewFiles);
  // Flushed while descriptors 1 and 2 still point at the capture files; after the restore this
  // text would reach the real output instead.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  Outcome o;
  o.out = slurp_fd(outFd);
  o.err = slurp_fd(errFd);
  ::close(outFd);
  ::close(errFd);
  // slurp_fd reads through the descriptor and cannot see what is still in the stream's buffer.
  std::fflush(script);
  o.script = slurp_fd(::fileno(script));
  std::fclose(script);
  o.rechecks = recheckLog;
  o.recs.assign(filetab, filetab + numfiles);
  return o;
}

// strcmp stops at the terminator, so bytes left behind it in a shortened name or check text do not
// count as a difference.
bool same_record(const FILEREC &a, const FILEREC &b) {
  return std::strcmp(a.szFilename, b.szFilename) == 0 && std::strcmp(a.szCheck, b.szCheck) == 0 &&
         a.ulClass == b.ulClass && a.id.bValid == b.id.bValid && a.id.ullDev == b.id.ullDev &&
         a.id.ullIno == b.id.ullIno && a.llSize == b.llSize && a.llMtimeNs == b.llMtimeNs;
}

std::string describe(const Table &t) {
  std::ostringstream s;
  s << "ulNewFiles " << t.ulNewFiles << " KILLONLY <" << t.killOnly << "> unattended " << t.bUnattended << "\n";
  for (std::size_t r = 0; r < t.recs.size(); ++r) {
    const FILEREC &rec = t.recs[r];
    s << r << ": <" << rec.szFilename << "> <" << rec.szCheck << "> class " << rec.ulClass << " id "
      << (rec.id.bValid ? std::to_string(rec.id.ullIno) : std::string("-")) << "\n";
  }
  return s.str();
}

// Paths under a directory that does not exist: an unattended removal fails harmlessly.
const char *const kDirs[] = {"a/", "old/", "tmp/", "tmpfiles/", "Old/", "x y/", "old/keep/"};
// "tmp" fits both tmp/ and tmpfiles/, "Old" and "old/" differ in case, "a/f1" also fits a/f10.jpg,
// and the blank and empty elements try the edges of the token handling.
const char *const kElements[] = {"old/", "tmp", "Old", "x y", " ", "", "a/f1", "nomatch", " old/", "keep"};

Table random_table(std::mt19937 &rng) {
  // pick(n) gives 0 to n - 1 and needs n above zero. The identity pool therefore goes through
  // std::max: one scanned file gives 1 * 3 / 4 = 0.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  Table t;
  const bool big = chance(5);
  const int nDb = chance(40) ? 0 : pick(big ? 30 : 8);
  const int nScan = chance(5) ? 0 : 1 + pick(big ? 150 : 30);
  const int nClasses = 1 + pick(big ? 12 : 4);
  // Fingerprints are given to scanned records only if there are database records to compare with;
  // otherwise szCheck stays empty.
  const bool bMd5 = nDb > 0 && chance(85);
  // Fingerprint texts per class, some shared by different classes (collisions).
  const int nTexts = 1 + pick(nClasses + 1);
  // Slot 0 stays unused, since class 0 stands for a file that could not be read.
  std::vector<std::string> classText(static_cast<std::size_t>(nClasses) + 1);
  for (int c = 1; c <= nClasses; ++c)
    classText[static_cast<std::size_t>(c)] = "md5-" + std::to_string(pick(nTexts));
  // A small pool of files: repeated identities stand for hard links, a directory
  // listed twice, or a database line naming a scanned file.
  const int nIds = 1 + pick(std::max(1, nScan * (chance(30) ? 1 : 3) / 4));
  const int salt = pick(1000);
  t.ulNewFiles = static_cast<std::uint32_t>(nDb);
  for (int r = 0; r < nDb + nScan; ++r) {
    FILEREC rec{};
    const bool scanned = r >= nDb;
    std::string path = std::string("/nonexistent-twinsweep-model/") + kDirs[pick(7)] + "f" + std::to_string(r) + ".jpg";
    std::snprintf(rec.szFilename, sizeof rec.szFilename, "%s", path.c_str());
    if (scanned) {
      // One file has one content: the class follows from the identity.
      const int id = 1 + pick(nIds);
      // With 4 classes and salt 5, identity 2 gives 1 + 15843 % 4 = 4, and identity 6 gives 1 +
      // 47519 % 4 = 4 as well: two files with equal content.
      rec.ulClass = static_cast<std::uint32_t>(1 + (id * 7919 + salt) % nClasses);
      // No database record is ever given "md5-odd", so such a file agrees with its class but with
      // no database text.
      if (bMd5)
        std::snprintf(rec.szCheck, sizeof rec.szCheck, "%s", chance(3) ? "md5-odd" : classText[rec.ulClass].c_str());
      rec.id = FILEID{1, 7, static_cast<std::uint64_t>(id)};
      rec.llSize = 10;
      rec.llMtimeNs = r;
      if (chance(4)) { // could not be read: matches nothing
        rec.ulClass = 0;
        rec.szCheck[0] = '\0';
      }
    } else {
      const int kind = pick(10);
      const std::string text = kind == 0 ? "" : kind == 1 ? "unknown" : "md5-" + std::to_string(pick(nTexts));
      std::snprintf(rec.szCheck, sizeof rec.szCheck, "%s", text.c_str());
      if (chance(5))
        rec.szFilename[0] = '\0'; // a line without path
      // Three in ten have no identity, four in ten share the scanned files' pool, and the rest get
      // 1000 + r, beyond the pool's largest possible number of 112.
      const int idKind = pick(10);
      if (idKind < 3)
        rec.id = FILEID{}; // offline: no identity
      else if (idKind < 7)
        rec.id = FILEID{1, 7, static_cast<std::uint64_t>(1 + pick(nIds))};
      else
        rec.id = FILEID{1, 7, static_cast<std::uint64_t>(1000 + r)};
      rec.llSize = -1;
    }
    if (chance(4)) // cleared before resolution
      clear_record(&rec);
    t.recs.push_back(rec);
  }
  // Elements may repeat or be empty: "" followed by "old/" gives ";old/", while a single "" leaves
  // the list empty and the run in plain mode.
  if (chance(45)) {
    const int nElements = 1 + pick(3);
    for (int k = 0; k < nElements; ++k)
      t.killOnly += std::string(k ? ";" : "") + kElements[pick(10)];
  }
  t.bUnattended = chance(30);
  return t;
}

// Without database records every content keeps at least one file.
void expect_nothing_lost(const Table &t, const Outcome &o, const std::string &where) {
  // With database records a scanned file may go in favour of a record whose file is not in the
  // table's classes, so the check would not hold.
  if (t.ulNewFiles != 0)
    return;
  // An identity counts as deleted once any one of its names was emptied. This is strict on purpose
  // of the check: a remaining hard link does not count as a survivor.
  std::vector<std::uint64_t> deleted;
  for (std::size_t r = 0; r < t.recs.size(); ++r)
    if (t.recs[r].szFilename[0] != '\0' && o.recs[r].szFilename[0] == '\0')
      deleted.push_back(t.recs[r].id.ullIno);
  auto isDeleted = [&](std::uint64_t ino) { return std::find(deleted.begin(), deleted.end(), ino) != deleted.end(); };
  for (std::size_t r = 0; r < t.recs.size(); ++r) {
    const std::uint32_t cls = t.recs[r].ulClass;
    if (cls == 0)
      continue;
    bool kept = false;
    for (std::size_t q = 0; q < t.recs.size(); ++q)
      kept = kept || (t.recs[q].ulClass == cls && !isDeleted(t.recs[q].id.ullIno));
    ASSERT_TRUE(kept) << "content class " << cls << " lost every copy\n" << where;
  }
}

void check_seed(std::uint32_t seed, int tables) {
  // The generator's sequence is fixed by its seed, so the seed and table number in a failure
  // message are enough to rebuild the table.
  std::mt19937 rng(seed);
  for (int n = 0; n < tables; ++n) {
    const Table t = random_table(rng);
    const std::uint32_t salt = static_cast<std::uint32_t>(rng());
    const Outcome want = run_captured(t, salt, literal_resolution);
    const Outcome got = run_captured(t, salt, resolve_duplicates);
    const std::string where = "seed " + std::to_string(seed) + " table " + std::to_string(n) + "\n" + describe(t);
    ASSERT_EQ(got.out, want.out) << where;
    ASSERT_EQ(got.err, want.err) << where;
    ASSERT_EQ(got.script, want.script) << where;
    ASSERT_EQ(got.rechecks, want.rechecks) << where;
    // Sizes are compared first because the loop below indexes both vectors by the same r.
    ASSERT_EQ(got.recs.size(), want.recs.size());
    for (std::size_t r = 0; r < want.recs.size(); ++r)
      ASSERT_TRUE(same_record(got.recs[r], want.recs[r])) << "record " << r << "\n" << where;
    expect_nothing_lost(t, got, where);
  }
}

} // namespace

// One test per seed, so that the seeds run in parallel.
class ResolveModelSeed : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ResolveModelSeed, MatchesTheDoubleLoopOnRandomTables) {
  check_seed(GetParam(), 1500);
  // Takes logging_recheck and the last table out of the global state before another test runs. A
  // failed assertion inside check_seed returns only from there, so this line is still reached.
  reset_state();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ResolveModelSeed, ::testing::Values(1u, 2u, 3u, 4u));

// Many records of one file (hard links, or a directory listed twice) in one class,
// with and without other files among them.
TEST(ResolveModel, MatchesTheDoubleLoopWhenIdentitiesRepeat) {
  std::mt19937 rng(99);
  for (int n = 0; n < 400; ++n) {
    Table t;
    const int nScan = 2 + static_cast<int>(rng() % 40);
    const int nOthers = static_cast<int>(rng() % 3);
    t.ulNewFiles = static_cast<std::uint32_t>(rng() % 3);
    for (std::uint32_t r = 0; r < t.ulNewFiles; ++r) {
      FILEREC rec{};
      std::snprintf(rec.szFilename, sizeof rec.szFilename, "/nonexistent-twinsweep-model/db%u.jpg", r);
      std::snprintf(rec.szCheck, sizeof rec.szCheck, "md5-0");
      // About half of the database records name the very file that the scanned records repeat; the
      // others have no identity.
      rec.id = rng() % 2 ? FILEID{1, 7, 1} : FILEID{};
      t.recs.push_back(rec);
    }
    for (int r = 0; r < nScan; ++r) {
      FILEREC rec{};
      std::snprintf(rec.szFilename, sizeof rec.szFilename, "/nonexistent-twinsweep-model/%s/f%d.jpg",
                    rng() % 2 ? "old" : "new", r);
      std::snprintf(rec.szCheck, sizeof rec.szCheck, "md5-0");
      rec.ulClass = 1;
      // With nOthers 2, about one record in eight becomes identity 2 or 3 and the rest are 1.
      // Testing nOthers first also avoids a remainder by zero.
      rec.id = FILEID{1, 7, static_cast<std::uint64_t>(nOthers && rng() % 8 == 0 ? 2 + rng() % nOthers : 1)};
      t.recs.push_back(rec);
    }
    t.killOnly = rng() % 2 ? "old" : "";
    t.bUnattended = static_cast<int>(rng() % 2);
    const std::uint32_t salt = static_cast<std::uint32_t>(rng());
    const Outcome want = run_captured(t, salt, literal_resolution);
    const Outcome got = run_captured(t, salt, resolve_duplicates);
    const std::string where = "table " + std::to_string(n) + "\n" + describe(t);
    ASSERT_EQ(got.out, want.out) << where;
    ASSERT_EQ(got.err, want.err) << where;
    ASSERT_EQ(got.script, want.script) << where;
    ASSERT_EQ(got.rechecks, want.rechecks) << where;
    for (std::size_t r = 0; r < want.recs.size(); ++r)
      ASSERT_TRUE(same_record(got.recs[r], want.recs[r])) << "record " << r << "\n" << where;
  }
  reset_state();
}
