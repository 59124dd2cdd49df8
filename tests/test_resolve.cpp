// Which copies go: the real binary on small trees, standard output and
// twinsweep.cmd compared byte for byte, then the script run with rexx (or the
// unattended removals checked) to see what is left on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "twinsweep/content.h"
#include "twinsweep/digest.h"
#include "twinsweep/fileio.h"
#include "twinsweep/handler.h"
#include "twinsweep/md5.h"
#include "twinsweep/resolve.h"
#include "twinsweep/twinsweep.h"

namespace {

// Builds small directory trees, runs the binary on them and checks which copies are deleted and
// which are kept. The table from cases() feeds expect_case, which takes each case through script
// mode and unattended mode, each time in a new temporary directory. Two further tests run the
// binary outside the table, one for a failing removal and one for a very large record count. The
// last group calls resolve_duplicates and recheck_pair in this process: these work on the global
// filetab and numfiles, so reset_state must come before the records are filled in and again at the
// end. Their output is caught by pointing descriptor 1 or 2 at a temporary file for the length of
// the call.
std::string entry(const std::string &del, const std::string &keep) {
  // Rexx writes a quote inside a quoted string as two quotes, so for d/a.jpg the line "rm --
  // ""d/a.jpg""" runs the command rm -- "d/a.jpg". The blank before the line end after the comment
  // is part of the expected bytes.
  return "\n/* " + del + " == " + keep + " */ \n\"rm -- \"\"" + del + "\"\"\"\n";
}

using e2e::md5hex;

std::string fixture(const std::string &name) { return e2e::fixture(name); }

// One row of the table: the tree and settings to set up, and what must be seen after the run. The
// same row serves both modes, so nothing in it may depend on the mode; expect_case adds the
// UNATTENDED line and adjusts the expectations itself.
struct Case {
  std::string name;
  std::string cfg;
  std::vector<std::pair<std::string, std::string>> files;     // path, content
  std::string db;                                             // twinsweep.dat; none when empty
  std::string out;                                            // expected standard output
  std::vector<std::pair<std::string, std::string>> deletions; // (deleted, kept), in order
  // Spelt exactly as in files, because expect_case looks the paths up by string comparison. A
  // deletion may spell the same file otherwise, as ./d/y.jpg does for d/y.jpg.
  std::vector<std::string> gone;                              // files that must be gone afterwards
  std::string errHas;                                         // a text standard error must hold; else empty
};

// X and Y differ in length (13 and 14 bytes) as well as in bytes, so neither can pass for a copy
// of the other.
const std::string X = "same content\n";
const std::string Y = "other content\n";

// Leaving out errHas demands an empty standard error, so a case in which a pair is passed over
// with a message has to name a part of that message.
void add(std::vector<Case> &v, std::string name, std::string cfg,
         std::vector<std::pair<std::string, std::string>> files, std::string db, std::string out,
         std::vector<std::pair<std::string, std::string>> deletions, std::vector<std::string> gone,
         std::string errHas = "") {
  v.push_back(Case{std::move(name), std::move(cfg), std::move(files), std::move(db), std::move(out),
                   std::move(deletions), std::move(gone), std::move(errHas)});
}

// The "max Runs" number in each expected output is all records times scanned records. Three
// scanned files give 3 * 3 = 9; one database line and two scanned files give 3 * 2 = 6. A case
// that gains a file or a database line needs this number worked out again.
std::vector<Case> cases() {
  const std::string mx = md5hex(X);
  // The fingerprint of one file of the collision pair. The cases below rely on it matching the
  // other file too, so that a comparison of the bytes has to tell them apart.
  const std::string ma = md5hex(fixture("md5-collision-a.bin"));
  std::vector<Case> v;
  // A case to a block, a field to a line.
  // clang-format off
  add(v, "two copies: the first found goes",
         "DIRECTORIES=d\nFILENAMES=jpg\n",
         {{"d/a.jpg", X}, {"d/b.jpg", X}, {"d/c.jpg", Y}},
         "",
         "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/a.jpg\nmax Runs 9 \n",
         {{"d/a.jpg", "d/b.jpg"}},
         {"d/a.jpg"});
  // Each copy goes in favour of the next one found, not of the last: a is paired with b, then b
  // with c. The copy named as kept in one entry may therefore be deleted by a later one.
  add(v, "three copies: a and b go, c stays",
         "DIRECTORIES=d\nFILENAMES=jpg\n",
         {{"d/a.jpg", X}, {"d/b.jpg", X}, {"d/c.jpg", X}},
         "",
         "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/a.jpg\nmax Runs 9 \n",
         {{"d/a.jpg", "d/b.jpg"}, {"d/b.jpg", "d/c.jpg"}},
         {"d/a.jpg", "d/b.jpg"});
  // File numbers continue after the database records, so d/x.jpg is record 1 here and no "File #
  // 0" line is printed.
  add(v, "database record and a scanned copy: the database record's file goes",
         "DIRECTORIES=d\nFILENAMES=jpg\n",
         {{"arch/x.jpg", X}, {"d/x.jpg", X}},
         "arch/x.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 arch/x.jpg=" + mx +
             "\nSearching Directory <d>\nmax Runs 2 \n",
         {{"arch/x.jpg", "d/x.jpg"}},
         {"arch/x.jpg"});
  // The record has no file, so there are no bytes to compare and nothing on disk to lose. Script
  // mode still writes the deletion; unattended mode tries it and reports the failure.
  add(v, "database record of a file that does not exist: deleted on its fingerprint",
         "DIRECTORIES=d\nFILENAMES=jpg\n",
         {{"d/x.jpg", X}},
         "offline/x.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 offline/x.jpg=" + mx +
             "\nSearching Directory <d>\nmax Runs 2 \n",
         {{"offline/x.jpg", "d/x.jpg"}},
         {});
  // The fingerprint in the database still matches d/x.jpg, but arch/x.jpg now holds Y. Deleting on
  // the fingerprint alone would destroy the sole copy of Y.
  add(v, "database record whose file now holds other bytes: passed over",
         "DIRECTORIES=d\nFILENAMES=jpg\n",
         {{"arch/x.jpg", Y}, {"d/x.jpg", X}},
         "arch/x.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 arch/x.jpg=" + mx +
             "\nSearching Directory <d>\nmax Runs 2 \n",
         {},
         {},
         "arch/x.jpg");
  add(v, "kill-only, the scanned copy inside the list: it goes, the database record stays",
         "DIRECTORIES=d\nFILENAMES=jpg\nKILLONLY=d/\n",
         {{"arch/x.jpg", X}, {"d/x.jpg", X}},
         "arch/x.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 arch/x.jpg=" + mx +
             "\nSearching Directory <d>\nmax Runs 2 \nd/x.jpg = arch/x.jpg\n",
         {{"d/x.jpg", "arch/x.jpg"}},
         {"d/x.jpg"});
  // Here the file that goes is the last copy on disk, its twin being known by fingerprint alone.
  // This is why expect_case skips its check on surviving contents when a path is offline.
  add(v, "kill-only, the database record offline: the scanned copy goes on the fingerprint",
         "DIRECTORIES=d\nFILENAMES=jpg\nKILLONLY=d/\n",
         {{"d/x.jpg", X}},
         "offline/x.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 offline/x.jpg=" + mx +
             "\nSearching Directory <d>\nmax Runs 2 \nd/x.jpg = offline/x.jpg\n",
         {{"d/x.jpg", "offline/x.jpg"}},
         {"d/x.jpg"});
  add(v, "kill-only, the scanned copy outside the list: nothing goes",
         "DIRECTORIES=d\nFILENAMES=jpg\nKILLONLY=old\n",
         {{"arch/x.jpg", X}, {"d/x.jpg", X}, {"d/y.jpg", X}},
         "arch/x.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 arch/x.jpg=" + mx +
             "\nSearching Directory <d>\nmax Runs 6 \n",
         {},
         {});
  // With both copies in the list, the first one found is kept and the later one goes, the reverse
  // of the order without KILLONLY.
  add(v, "kill-only: of two copies inside the list the second goes",
         "DIRECTORIES=keep;old\nFILENAMES=jpg\nKILLONLY=old\n",
         {{"keep/k.jpg", Y}, {"old/a.jpg", X}, {"old/b.jpg", X}},
         "",
         "ReadSettings dirs : <keep;old>\nSearching Directory <keep>\nFile # 0  keep/k.jpg\n"
         "Searching Directory <old>\nmax Runs 9 \nold/b.jpg = old/a.jpg\n",
         {{"old/b.jpg", "old/a.jpg"}},
         {"old/b.jpg"});
  // The blank before "old" in the setting must be dropped for this to match, since neither path
  // holds " old". Both files in the list go in favour of the same kept copy, a/x.jpg.
  add(v, "kill-only: a copy in the list goes whichever comes first",
         "DIRECTORIES=a;old\nFILENAMES=jpg\nKILLONLY=nothing; old\n",
         {{"a/x.jpg", X}, {"old/x.jpg", X}, {"old/y.jpg", X}},
         "",
         "ReadSettings dirs : <a;old>\nSearching Directory <a>\nFile # 0  a/x.jpg\n"
         "Searching Directory <old>\nmax Runs 9 \nold/x.jpg = a/x.jpg\nold/y.jpg = a/x.jpg\n",
         {{"old/x.jpg", "a/x.jpg"}, {"old/y.jpg", "a/x.jpg"}},
         {"old/x.jpg", "old/y.jpg"});
  add(v, "kill-only 'tmp' matches a path through tmpfiles/",
         "DIRECTORIES=root\nFILENAMES=jpg\nRECURSIVE=yes\nKILLONLY=tmp\n",
         {{"root/keep/a.jpg", X}, {"root/tmpfiles/a.jpg", X}},
         "",
         "ReadSettings dirs : <root>\nSearching Directory <root>\nFile # 0  root/keep/a.jpg\n"
         "max Runs 4 \nroot/tmpfiles/a.jpg = root/keep/a.jpg\n",
         {{"root/tmpfiles/a.jpg", "root/keep/a.jpg"}},
         {"root/tmpfiles/a.jpg"});
  add(v, "kill-only is case-sensitive: 'old' does not match Old/",
         "DIRECTORIES=Old;keep\nFILENAMES=jpg\nKILLONLY=old\n",
         {{"Old/a.jpg", X}, {"keep/a.jpg", X}},
         "",
         "ReadSettings dirs : <Old;keep>\nSearching Directory <Old>\nFile # 0  Old/a.jpg\n"
         "Searching Directory <keep>\nmax Runs 4 \n",
         {},
         {});
  add(v, "kill-only keeps its case: 'Old' matches Old/",
         "DIRECTORIES=keep;Old\nFILENAMES=jpg\nKILLONLY=Old\n",
         {{"Old/a.jpg", X}, {"keep/a.jpg", X}},
         "",
         "ReadSettings dirs : <keep;Old>\nSearching Directory <keep>\nFile # 0  keep/a.jpg\n"
         "Searching Directory <Old>\nmax Runs 4 \nOld/a.jpg = keep/a.jpg\n",
         {{"Old/a.jpg", "keep/a.jpg"}},
         {"Old/a.jpg"});
  // The second path holds two blanks in a row, so an element of two blanks taken as it stands
  // would match it, and one trimmed to nothing would match every path. Either would delete a file
  // here.
  add(v, "kill-only: an element of blanks only never matches",
         "DIRECTORIES=d\nFILENAMES=jpg\nKILLONLY=zzz;  ;q\n",
         {{"d/a b.jpg", X}, {"d/c  d.jpg", X}},
         "",
         "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/a b.jpg\nmax Runs 4 \n",
         {},
         {});
  // The two database records share a fingerprint and both files exist, yet nothing goes: database
  // records are not paired with one another.
  add(v, "no scanned records: max Runs 0, nothing compared",
         "FILENAMES=jpg\n",
         {{"arch/x.jpg", X}, {"arch/y.jpg", X}},
         "arch/x.jpg;" + mx + "\narch/y.jpg;" + mx + "\n",
         "ReadSettings dirs : <>\nDB File # 0 arch/x.jpg=" + mx + "\nmax Runs 0 \n",
         {},
         {});
  // Each file has two records, six in all, hence 6 * 6 = 36. The two records of d/b.jpg are one
  // file, not two copies; pairing them would delete the last file with that content.
  add(v, "the same directory listed twice: one copy of each content stays",
         "DIRECTORIES=d;d\nFILENAMES=jpg\n",
         {{"d/a.jpg", X}, {"d/b.jpg", X}, {"d/c.jpg", Y}},
         "",
         "ReadSettings dirs : <d;d>\nSearching Directory <d>\nFile # 0  d/a.jpg\n"
         "Searching Directory <d>\nmax Runs 36 \n",
         {{"d/a.jpg", "d/b.jpg"}},
         {"d/a.jpg"});
  add(v, "the same directory listed twice, kill-only on it",
         "DIRECTORIES=d;d\nFILENAMES=jpg\nKILLONLY=d\n",
         {{"d/a.jpg", X}, {"d/b.jpg", X}, {"d/c.jpg", Y}},
         "",
         "ReadSettings dirs : <d;d>\nSearching Directory <d>\nFile # 0  d/a.jpg\n"
         "Searching Directory <d>\nmax Runs 36 \nd/b.jpg = d/a.jpg\n",
         {{"d/b.jpg", "d/a.jpg"}},
         {"d/b.jpg"});
  // Recursion from d finds four files and the second directory finds three of them again: 7 * 7 =
  // 49. Again a file met twice must not count as its own copy.
  add(v, "a directory and one below it: one copy of each content stays",
         "DIRECTORIES=d;d/sub\nFILENAMES=jpg\nRECURSIVE=yes\n",
         {{"d/a.jpg", X}, {"d/sub/b.jpg", X}, {"d/sub/x.jpg", Y}, {"d/sub/y.jpg", Y}},
         "",
         "ReadSettings dirs : <d;d/sub>\nSearching Directory <d>\nFile # 0  d/a.jpg\n"
         "Searching Directory <d/sub>\nmax Runs 49 \n",
         {{"d/a.jpg", "d/sub/b.jpg"}, {"d/sub/x.jpg", "d/sub/y.jpg"}},
         {"d/a.jpg", "d/sub/x.jpg"});
  add(v, "a database line naming a scanned file itself, no other copy: nothing goes",
         "DIRECTORIES=d\nFILENAMES=jpg\n",
         {{"d/x.jpg", X}},
         "d/x.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 d/x.jpg=" + mx + "\nSearching Directory <d>\nmax Runs 2 \n",
         {},
         {});
  // The database record goes, and with it the file d/y.jpg, which is also scanned. From then on
  // d/x.jpg must not be deleted in favour of the scanned d/y.jpg, or both copies would be lost.
  add(v, "a database line naming a scanned file itself, spelt otherwise, with a second copy",
         "DIRECTORIES=d\nFILENAMES=jpg\n",
         {{"d/x.jpg", X}, {"d/y.jpg", X}},
         "./d/y.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 ./d/y.jpg=" + mx +
             "\nSearching Directory <d>\nmax Runs 6 \n",
         {{"./d/y.jpg", "d/x.jpg"}},
         {"d/y.jpg"});
  add(v, "a database line naming a scanned file itself, kill-only on the scan",
         "DIRECTORIES=d\nFILENAMES=jpg\nKILLONLY=d/\n",
         {{"d/x.jpg", X}, {"d/y.jpg", X}},
         "d/x.jpg;" + mx + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 d/x.jpg=" + mx +
             "\nSearching Directory <d>\nmax Runs 6 \nd/y.jpg = d/x.jpg\n",
         {{"d/y.jpg", "d/x.jpg"}},
         {"d/y.jpg"});
  // The blank line counts as a record as well: three database records and two scanned files give 5
  // * 2 = 10. Two empty fingerprints must not be taken as equal, nor one as equal to that of a
  // scanned file.
  add(v, "database lines with an empty fingerprint never match",
         "DIRECTORIES=d\nFILENAMES=jpg\n",
         {{"arch/x.jpg", X}, {"d/x.jpg", X}, {"d/z.jpg", Y}},
         "arch/x.jpg;\n\narch/y.jpg ; \n",
         "ReadSettings dirs : <d>\nDB File # 0 arch/x.jpg=\nSearching Directory <d>\nmax Runs 10 \n",
         {},
         {});
  add(v, "database lines with an empty fingerprint never match, kill-only",
         "DIRECTORIES=d\nFILENAMES=jpg\nKILLONLY=d\n",
         {{"arch/x.jpg", X}, {"d/x.jpg", X}},
         "arch/x.jpg;\n\n",
         "ReadSettings dirs : <d>\nDB File # 0 arch/x.jpg=\nSearching Directory <d>\nmax Runs 3 \n",
         {},
         {});
  // No message is expected here, unlike in the next cases: without a database line the two scanned
  // files are simply not copies, and no pair is passed over.
  add(v, "the MD5 collision pair is not a pair of copies",
         "DIRECTORIES=d\nFILENAMES=bin\n",
         {{"d/a.bin", fixture("md5-collision-a.bin")}, {"d/b.bin", fixture("md5-collision-b.bin")}},
         "",
         "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/a.bin\nmax Runs 4 \n",
         {},
         {});
  add(v, "the MD5 collision pair with a database line naming one of them",
         "DIRECTORIES=d\nFILENAMES=bin\n",
         {{"d/a.bin", fixture("md5-collision-a.bin")}, {"d/b.bin", fixture("md5-collision-b.bin")}},
         "d/a.bin;" + ma + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 d/a.bin=" + ma + "\nSearching Directory <d>\nmax Runs 6 \n",
         {},
         {},
         "differ in content");
  add(v, "the MD5 collision pair with a database line naming one of them, kill-only",
         "DIRECTORIES=d\nFILENAMES=bin\nKILLONLY=d/\n",
         {{"d/a.bin", fixture("md5-collision-a.bin")}, {"d/b.bin", fixture("md5-collision-b.bin")}},
         "d/a.bin;" + ma + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 d/a.bin=" + ma + "\nSearching Directory <d>\nmax Runs 6 \n",
         {},
         {},
         "differ in content");
  // One database record meets both scanned files by fingerprint. The pair with equal bytes leads
  // to a deletion, while the other is passed over with a message, so both outcomes show in one
  // run.
  add(v, "the MD5 collision pair with a database copy of one of them elsewhere, kill-only",
         "DIRECTORIES=d\nFILENAMES=bin\nKILLONLY=d/\n",
         {{"arch/a.bin", fixture("md5-collision-a.bin")},
          {"d/a.bin", fixture("md5-collision-a.bin")},
          {"d/b.bin", fixture("md5-collision-b.bin")}},
         "arch/a.bin;" + ma + "\n",
         "ReadSettings dirs : <d>\nDB File # 0 arch/a.bin=" + ma +
             "\nSearching Directory <d>\nmax Runs 6 \nd/a.bin = arch/a.bin\n",
         {{"d/a.bin", "arch/a.bin"}},
         {"d/a.bin"},
         "differ in content");
  // clang-format on
  return v;
}

// Sets up the case, runs the binary, compares its output, and then looks at the disk. In script
// mode the deletions happen when the test runs the script; in unattended mode they are done by the
// time the run returns.
void expect_case(const Case &c, bool bUnattended) {
  SCOPED_TRACE(c.name + (bUnattended ? " (unattended)" : " (script)"));
  e2e::TempDir dir;
  for (const auto &[path, content] : c.files)
    dir.write(path, content);
  dir.write("TWINSWEEP.CFG", c.cfg + (bUnattended ? "UNATTENDED=yes\n" : ""));
  if (!c.db.empty())
    dir.write("twinsweep.dat", c.db);
  // Paths of deletions that name no file: database records of an offline archive.
  std::vector<std::string> offline;
  // Gathered before the run, while a missing path can only mean that the case never created it.
  // Afterwards a file that was rightly deleted would look offline too.
  for (const auto &[del, keep] : c.deletions)
    if (!dir.exists(del))
      offline.push_back(del);
  // Kept paths count as well: if the copy that stays is offline, its content may rightly be gone
  // from the disk, and the last check has to be left out.
  for (const auto &[del, keep] : c.deletions)
    if (!dir.exists(keep))
      offline.push_back(keep);
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, c.out);
  // In unattended mode the script stays at its header, because the deletions are carried out
  // instead of written down.
  std::string script = e2e::kScriptHeader;
  if (!bUnattended)
    for (const auto &[del, keep] : c.deletions)
      script += entry(del, keep);
  EXPECT_EQ(r.script, script);
  // An unattended removal of a file that is not there is named on standard error.
  std::string errHas = c.errHas;
  // Only paths that are to be deleted matter here. A kept offline record, such as offline/x.jpg in
  // the kill-only case, is not removed and so causes no message.
  if (bUnattended)
    for (const auto &[del, keep] : c.deletions)
      if (std::find(offline.begin(), offline.end(), del) != offline.end())
        errHas = "cannot remove " + del;
  if (errHas.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(errHas), std::string::npos) << r.err;
  }
  if (!bUnattended) {
    // Nothing is gone before the script runs.
    for (const auto &[path, content] : c.files)
      EXPECT_TRUE(dir.exists(path)) << path;
    // The script must end with 0 even when one of its rm commands names an offline file that is
    // not there.
    ASSERT_EQ(e2e::run_script(dir), 0);
  }
  // Checks both directions: a file listed in gone must be missing, and any other must still be
  // there with its bytes untouched.
  for (const auto &[path, content] : c.files) {
    const bool bGone = std::find(c.gone.begin(), c.gone.end(), path) != c.gone.end();
    EXPECT_EQ(dir.exists(path), !bGone) << path;
    if (!bGone) {
      EXPECT_EQ(dir.read(path), content) << path;
    }
  }
  // Every content present before is still present, unless the copy kept is a
  // database record of an offline archive.
  if (!offline.empty())
    return;
  // Works from the contents alone, so it also catches a wrong expectation in the table: a row
  // whose gone list held all copies of X would pass the loop above but fail here.
  for (const auto &[path, content] : c.files) {
    bool kept = false;
    for (const auto &[other, otherContent] : c.files)
      kept = kept || (otherContent == content && dir.exists(other));
    EXPECT_TRUE(kept) << "every copy of " << path << " is gone";
  }
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// One test per case and mode, so that the cases run in parallel.
class ResolveTable : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveTable, ScriptMode) { expect_case(GetParam(), false); }

TEST_P(ResolveTable, UnattendedMode) { expect_case(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Cases, ResolveTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name and wants each one unique, so the free text of the case cannot
                           // be used as it is.
                           return e2e::case_name(info.index, info.param.name);
                         });

} // namespace

// An unattended removal that fails is named on standard error; the run goes on.
TEST(Resolve, UnattendedRemovalFailureIsReported) {
  // Four records, one from the database and three scanned, give 4 * 3 = 12 in the expected output.
  e2e::TempDir dir;
  dir.write("d/x.jpg", X);
  dir.write("d/y.jpg", Y);
  dir.write("d/y2.jpg", Y);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\nUNATTENDED=yes\n");
  // This record pairs with d/x.jpg and its removal fails. The pair of Y files comes later, so
  // d/y.jpg being gone shows that the run went on.
  dir.write("twinsweep.dat", "offline/x.jpg;" + md5hex(X) + "\n");
  e2e::Result r = e2e::run_leak_checked(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <d>\nDB File # 0 offline/x.jpg=" + md5hex(X) +
                       "\nSearching Directory <d>\nmax Runs 12 \n");
  EXPECT_EQ(r.script, e2e::kScriptHeader);
  EXPECT_NE(r.err.find("offline/x.jpg"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  EXPECT_TRUE(dir.exists("d/x.jpg"));
  EXPECT_FALSE(dir.exists("d/y.jpg"));
  EXPECT_TRUE(dir.exists("d/y2.jpg"));
}

// The count of comparisons is the unsigned 32-bit product printed as signed.
TEST(Resolve, MaxRunsWrapsLikeA32BitProduct) {
  struct Row {
    std::uint32_t numfiles, ulNewFiles;
    const char *line;
  };
  // The product is numfiles * (numfiles - ulNewFiles), where ulNewFiles is the number of database
  // records in front of the scanned ones. For example 300000 * 7200 = 2160000000, which is above
  // 2^31 - 1 and prints as 2160000000 - 4294967296 = -2134967296.
  const Row rows[] = {
      {0, 0, "max Runs 0 \n"},
      {70001, 70000, "max Runs 70001 \n"},
      {46340, 0, "max Runs 2147395600 \n"},        // just below 2^31
      {46341, 0, "max Runs -2147479015 \n"},       // 2147488281 wraps
      {300000, 292800, "max Runs -2134967296 \n"}, // 2160000000 wraps
      {300000, 0, "max Runs -194313216 \n"},       // 90000000000 mod 2^32
      {300000, 300000, "max Runs 0 \n"},
  };
  for (const Row &row : rows) {
    RUNSTATE &run = reset_state();
    numfiles = row.numfiles; // records of nothing: every class 0, no name
    // Text still in the buffer would otherwise end up in the temporary file and be read back as
    // the first line.
    std::fflush(stdout);
    FILE *out = std::tmpfile();
    const int saved = ::dup(1);
    ::dup2(::fileno(out), 1);
    FILE *script = std::fopen("/dev/null", "w");
    resolve_duplicates(run, script, row.ulNewFiles);
    std::fclose(script);
    // The line may still be in the stdio buffer; it has to be written out before descriptor 1
    // points back to the real output, or the temporary file stays empty.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // The duplicated descriptor shares its file offset with out, so after the write the position
    // is at the end of the text.
    std::rewind(out);
    char buf[64] = {};
    std::fgets(buf, sizeof buf, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf), row.line) << row.numfiles << " " << row.ulNewFiles;
  }
  // The record count is global; left at 300000 it would reach whatever test runs next in this
  // process.
  reset_state();
}

// The same through the real binary: 7200 scanned files after 292800 database lines.
TEST(Resolve, MaxRunsWrapsInARealRun) {
  e2e::TempDir dir;
  std::string db;
  std::string out = "ReadSettings dirs : <d>\n";
  for (int n = 0; n < 292800; ++n) {
    // The fingerprint is left empty so that none of these records can match a scanned file.
    db += std::string("p") + std::to_string(n) + ";\n";
    if (n % 3000 == 0)
      out += "DB File # " + std::to_string(n) + " p" + std::to_string(n) + "=\n";
  }
  dir.write("twinsweep.dat", db);
  out += "Searching Directory <d>\n";
  char name[32];
  for (int n = 0; n < 7200; ++n) {
    // Four digits with leading zeros make the order by name the same as the order by number, so
    // file n is expected to become record 292800 + n.
    std::snprintf(name, sizeof name, "d/f%04d.jpg", n);
    dir.write(name, std::to_string(n)); // distinct sizes or bytes: no copies
    // The count runs on from the database records, so the first line printed is for n = 200: "File
    // # 293000  d/f0200.jpg".
    if ((292800 + n) % 1000 == 0)
      out += "File # " + std::to_string(292800 + n) + "  " + name + "\n";
  }
  out += "max Runs -2134967296 \n";
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\n");
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.script, e2e::kScriptHeader);
  EXPECT_EQ(r.err, "");
}

namespace {

// A record as the walk makes it: identity, size and time of the file now.
FILEREC scanned_record(const std::string &path) {
  FILEREC rec{};
  std::snprintf(rec.szFilename, sizeof rec.szFilename, "%s", path.c_str());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    record_state(rec, st);
  rec.ulClass = 1;
  return rec;
}

FILEREC db_record(const std::string &path, bool bHadIdentity) {
  FILEREC rec{};
  std::snprintf(rec.szFilename, sizeof rec.szFilename, "%s", path.c_str());
  // The fingerprint is that of X whatever the named file holds, so a record for other.jpg, which
  // holds Y, is one whose file no longer fits its line.
  std::snprintf(rec.szCheck, sizeof rec.szCheck, "%s", md5hex(X).c_str());
  // A non-zero identity marks a record whose file was there when the database was loaded, an
  // all-zero one a record whose file was offline then. The numbers themselves are made up.
  rec.id = bHadIdentity ? FILEID{1, 99, 12345} : FILEID{};
  rec.llSize = -1;
  return rec;
}

} // namespace

// The last check before a deletion: a database record is trusted by its
// fingerprint only when its file was offline at load and still is; otherwise the
// bytes decide, and scanned files must be as the walk found them.
TEST(Resolve, LastCheckBeforeADeletion) {
  e2e::TempDir dir;
  const std::string d = dir.path().string() + "/";
  dir.write("x.jpg", X);
  dir.write("copy.jpg", X);
  dir.write("other.jpg", Y);
  // Written just to create the directory sub, which one row names where a file should be.
  dir.write("sub/keep", "");
  dir.write("changed.jpg", X);
  struct Row {
    const char *what;
    FILEREC db, scanned;
    bool bKeepDb; // the database record is kept (kill-only), else deleted
    // 0 lets the deletion go ahead, 1 passes the pair over.
    int want;
  };
  FILEREC changed = scanned_record(d + "changed.jpg");
  // The record is set back by one second instead of touching the file, which makes the file look
  // modified since the walk without waiting for the clock.
  changed.llMtimeNs -= 1000000000;
  // Takes the state of a real file and then changes the name to one that does not exist, which
  // gives a record complete in all but its file.
  FILEREC gone = scanned_record(d + "x.jpg");
  std::snprintf(gone.szFilename, sizeof gone.szFilename, "%s", (d + "gone.jpg").c_str());
  // Offline records are judged by their role. One that is to be kept must have been offline at
  // load, since a file lost since then leaves no proof of a second copy; one that is to be deleted
  // may be missing either way, as no bytes are at stake. The path x.jpg/y fails with "not a
  // directory" instead of "no such file", and must count as offline all the same.
  const Row rows[] = {
      {"kept database record offline at load", db_record(d + "offline.jpg", false), scanned_record(d + "x.jpg"), true,
       0},
      {"kept database record gone since load", db_record(d + "offline.jpg", true), scanned_record(d + "x.jpg"), true,
       1},
      {"kept database record with the same bytes", db_record(d + "copy.jpg", true), scanned_record(d + "x.jpg"), true,
       0},
      {"kept database record with other bytes", db_record(d + "other.jpg", true), scanned_record(d + "x.jpg"), true, 1},
      {"kept database record naming a directory", db_record(d + "sub", true), scanned_record(d + "x.jpg"), true, 1},
      {"kept database record below a file", db_record(d + "x.jpg/y", false), scanned_record(d + "x.jpg"), true, 0},
      {"deleted database record offline", db_record(d + "offline.jpg", true), scanned_record(d + "x.jpg"), false, 0},
      {"deleted database record with other bytes", db_record(d + "other.jpg", true), scanned_record(d + "x.jpg"), false,
       1},
      {"scanned file changed since the walk", db_record(d + "offline.jpg", false), changed, true, 1},
      {"scanned file changed since the walk, kept", db_record(d + "copy.jpg", true), changed, false, 1},
      {"scanned file gone since the walk", db_record(d + "offline.jpg", false), gone, true, 1},
  };
  for (const Row &row : rows) {
    RUNSTATE &run = reset_state();
    // The order matters: database records come first in the table, so index 0 is the database
    // record and index 1, also passed to begin_resolution, is the first scanned one.
    filetab[0] = row.db;
    filetab[1] = row.scanned;
    numfiles = 2;
    begin_resolution(run, 1);
    std::fflush(stderr);
    const int saved = ::dup(2);
    FILE *err = std::tmpfile();
    ::dup2(::fileno(err), 2);
    // The first argument is the record that goes, the second the one that stays. With bKeepDb the
    // scanned file at index 1 is to be deleted in favour of index 0.
    const int got = row.bKeepDb ? recheck_pair(1, 0) : recheck_pair(0, 1);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The messages are dropped unread; catching them just keeps the test output quiet, and the
    // return value alone is compared.
    std::fclose(err);
    EXPECT_EQ(got, row.want) << row.what;
  }
  reset_state();
}
