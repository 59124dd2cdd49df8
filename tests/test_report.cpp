// What standard error tells about a run besides warnings: the summary at the
// end, each removal in unattended mode, and the status line on a terminal.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "twinsweep/statusline.h"
#include "twinsweep/summary.h"

namespace fs = std::filesystem;

namespace {

std::string entry(const std::string &goes, const std::string &stays) {
  return "\n/* " + goes + " == " + stays + " */ \n\"rm -- \"\"" + goes + "\"\"\"\n";
}

// Three copies of 1500 bytes, a file alone by its size, and two files of one
// size that differ: five files are compared, two copies go.
void write_tree(const e2e::TempDir &dir, const std::string &settings) {
  const std::string copy(1500, 'p');
  dir.write("d/a.x", copy);
  dir.write("d/b.x", copy);
  dir.write("d/c.x", copy);
  dir.write("d/u.x", "unique\n");
  dir.write("d/v.x", std::string(40, 'v'));
  dir.write("d/w.x", std::string(40, 'w'));
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n" + settings);
}

const std::string kTreeOut = "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/a.x\nmax Runs 36 \n";
const std::string kTreeCounts = "twinsweep: summary: 0 database records, 6 files scanned, 5 compared\n";

bool has_control_bytes(const std::string &s) {
  return s.find('\r') != std::string::npos || s.find('\x1b') != std::string::npos;
}

} // namespace

TEST(Summary, ScriptRunCountsWhatItWrote) {
  e2e::TempDir dir;
  write_tree(dir, "");
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kTreeOut);
  EXPECT_EQ(r.script, e2e::kScriptHeader + entry("d/a.x", "d/b.x") + entry("d/b.x", "d/c.x"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.removed, "");
  EXPECT_EQ(r.summary, kTreeCounts + "twinsweep: summary: 2 deletions written to twinsweep.cmd, 3000 bytes (2.9 KiB); "
                                     "0 pairs passed over, 0 paths refused, 0 files unreadable\n");
}

TEST(Summary, UnattendedRunNamesEachRemoval) {
  e2e::TempDir dir;
  write_tree(dir, "UNATTENDED=yes\n");
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kTreeOut);
  EXPECT_EQ(r.script, e2e::kScriptHeader);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.removed, "twinsweep: removed d/a.x (copy of d/b.x)\ntwinsweep: removed d/b.x (copy of d/c.x)\n");
  EXPECT_EQ(r.summary, kTreeCounts + "twinsweep: summary: 2 files removed, 3000 bytes (2.9 KiB) freed, 0 removals "
                                     "failed; 0 pairs passed over, 0 paths refused, 0 files unreadable\n");
  for (const char *gone : {"d/a.x", "d/b.x"})
    EXPECT_FALSE(dir.exists(gone)) << gone;
  for (const char *kept : {"d/c.x", "d/u.x", "d/v.x", "d/w.x"})
    EXPECT_TRUE(dir.exists(kept)) << kept;
}

// In kill-only mode standard output names each deletion too; the audit lines
// name exactly the files that went, in the order they went.
TEST(Summary, UnattendedKillOnlyAuditMatchesStandardOutput) {
  e2e::TempDir dir;
  write_tree(dir, "UNATTENDED=yes\nKILLONLY=d/b;d/c\n");
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/a.x\nmax Runs 36 \n"
                   "d/b.x = d/a.x\nd/c.x = d/a.x\n");
  EXPECT_EQ(r.removed, "twinsweep: removed d/b.x (copy of d/a.x)\ntwinsweep: removed d/c.x (copy of d/a.x)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(dir.exists("d/a.x"));
  EXPECT_FALSE(dir.exists("d/b.x"));
  EXPECT_FALSE(dir.exists("d/c.x"));
}

// With MD5 texts in the database every scanned file is read. A database record
// whose file differs is passed over; one whose file is offline goes, holding no
// known bytes; overlong paths in the database and in the tree are refused.
TEST(Summary, DatabaseRunCountsPassOversAndRefusedPaths) {
  e2e::TempDir dir;
  const std::string a(1500, 'a'), old(1500, 'o'), u = "unique\n";
  const std::string deep = "d/" + std::string(10, 'q') + "/" + std::string(250, 'n') + ".x";
  dir.write("d/a.x", a);
  dir.write("d/u.x", u);
  dir.write(deep, "deep\n");
  dir.write("arch/old.x", old);
  dir.write("twinsweep.dat", "arch/old.x;" + e2e::md5hex(a) + "\noffline/gone.x;" + e2e::md5hex(u) + "\n" +
                                 std::string(300, 'z') + ";" + e2e::md5hex(a) + "\n");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\nRECURSIVE=yes\n");
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <d>\nDB File # 0 arch/old.x=" + e2e::md5hex(a) +
                       "\nSearching Directory <d>\nmax Runs 8 \n");
  EXPECT_EQ(r.script, e2e::kScriptHeader + entry("offline/gone.x", "d/u.x"));
  EXPECT_EQ(r.err, "twinsweep: twinsweep.dat line 3: path longer than 259 bytes, line skipped: " +
                       std::string(300, 'z') + "\n" + "twinsweep: path longer than 259 bytes, skipped: " + deep + "\n" +
                       "twinsweep: arch/old.x not deleted in favour of d/a.x: the files differ in content; skipped\n");
  EXPECT_EQ(r.summary, "twinsweep: summary: 2 database records, 2 files scanned, 2 compared\n"
                       "twinsweep: summary: 1 deletion written to twinsweep.cmd, 0 bytes; "
                       "1 pair passed over, 2 paths refused, 0 files unreadable\n");
  // Standard error is a file here: not one control byte in it.
  EXPECT_FALSE(has_control_bytes(r.err + r.summary + r.removed));
}

TEST(Summary, CountsFilesThatCannotBeRead) {
  e2e::TempDir dir;
  dir.write("d/a.x", "same\n");
  dir.write("d/b.x", "same\n");
  dir.write("d/c.x", "same\n");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n");
  fs::permissions(dir.path() / "d/b.x", fs::perms::none);
  std::string command = e2e::quoted(e2e::binary());
  if (::geteuid() == 0) { // root opens any file: run as nobody
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir.path() / "d", fs::perms::all);
    if (e2e::sh(dir, e2e::kAsNobody + "test -x " + e2e::quoted(e2e::binary_for_nobody()) + " 2>/dev/null") != 0)
      GTEST_SKIP() << "running as root and cannot run the binary as user nobody with setpriv";
    command = e2e::kAsNobody + e2e::quoted(e2e::binary_for_nobody());
  }
  const e2e::Result r = e2e::run_with(dir, command);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "twinsweep: cannot open d/b.x: Permission denied; skipped\n");
  EXPECT_EQ(r.script, e2e::kScriptHeader + entry("d/a.x", "d/c.x"));
  EXPECT_EQ(r.summary, "twinsweep: summary: 0 database records, 2 files scanned, 2 compared\n"
                       "twinsweep: summary: 1 deletion written to twinsweep.cmd, 5 bytes; "
                       "0 pairs passed over, 0 paths refused, 1 file unreadable\n");
}

// A removal the file system refuses is counted as failed, not as removed.
TEST(Summary, CountsRemovalsThatFailed) {
  e2e::TempDir dir;
  dir.write("del/a.x", "same\n");
  dir.write("keep/b.x", "same\n");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=del;keep\nFILENAMES=x\nUNATTENDED=yes\n");
  std::string command = e2e::quoted(e2e::binary());
  if (::geteuid() == 0) { // root removes anything: run as nobody
    fs::permissions(dir.path(), fs::perms::all);
    if (e2e::sh(dir, e2e::kAsNobody + "test -x " + e2e::quoted(e2e::binary_for_nobody()) + " 2>/dev/null") != 0)
      GTEST_SKIP() << "running as root and cannot run the binary as user nobody with setpriv";
    command = e2e::kAsNobody + e2e::quoted(e2e::binary_for_nobody());
  }
  fs::permissions(dir.path() / "del", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const e2e::Result r = e2e::run_with(dir, command);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "twinsweep: cannot remove del/a.x: Permission denied\n");
  EXPECT_EQ(r.removed, "");
  EXPECT_EQ(r.summary, "twinsweep: summary: 0 database records, 2 files scanned, 2 compared\n"
                       "twinsweep: summary: 0 files removed, 0 bytes freed, 1 removal failed; "
                       "0 pairs passed over, 0 paths refused, 0 files unreadable\n");
  EXPECT_TRUE(dir.exists("del/a.x"));
}

// Unattended mode counts the bytes freed: a file with another link keeps its
// bytes there. The script counts what its files hold, as found.
TEST(Summary, BytesFreedLeaveOutFilesWithOtherLinks) {
  const std::string copy(5000, 'h');
  for (const bool bUnattended : {true, false}) {
    SCOPED_TRACE(bUnattended ? "unattended" : "script");
    e2e::TempDir dir;
    dir.write("d/a.x", copy);
    dir.write("d/b.x", copy);
    dir.write("d/c.x", copy);
    fs::create_hard_link(dir.path() / "d/a.x", dir.path() / "elsewhere.x"); // not scanned
    dir.write("TWINSWEEP.CFG", std::string("DIRECTORIES=d\nFILENAMES=x\n") + (bUnattended ? "UNATTENDED=yes\n" : ""));
    const e2e::Result r = e2e::run(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string counts = "twinsweep: summary: 0 database records, 3 files scanned, 3 compared\n";
    if (bUnattended) {
      EXPECT_EQ(r.removed, "twinsweep: removed d/a.x (copy of d/b.x)\ntwinsweep: removed d/b.x (copy of d/c.x)\n");
      EXPECT_EQ(r.summary, counts + "twinsweep: summary: 2 files removed, 5000 bytes (4.9 KiB) freed, 0 removals "
                                    "failed; 0 pairs passed over, 0 paths refused, 0 files unreadable\n");
      EXPECT_EQ(e2e::slurp(dir.path() / "elsewhere.x"), copy);
    } else {
      EXPECT_EQ(r.summary, counts + "twinsweep: summary: 2 deletions written to twinsweep.cmd, 10000 bytes (9.8 KiB); "
                                    "0 pairs passed over, 0 paths refused, 0 files unreadable\n");
    }
  }
}

// A script cut short by the file size limit is not put in place, and the summary
// does not claim it: twinsweep.cmd holds the header alone.
TEST(Summary, ScriptNotWrittenCompletely) {
  e2e::TempDir dir;
  for (int i = 10; i < 50; ++i)
    dir.write("d/f" + std::to_string(i) + ".x", "same\n");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n");
  const e2e::Result r =
      e2e::run_with(dir, "sh -c " + e2e::quoted("trap '' XFSZ; ulimit -f 2 && exec " + e2e::quoted(e2e::binary())));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "twinsweep: cannot write twinsweep.cmd: File too large; it holds no deletions\n");
  EXPECT_EQ(r.script, e2e::kScriptHeader);
  EXPECT_EQ(r.summary, "twinsweep: summary: 0 database records, 40 files scanned, 40 compared\n"
                       "twinsweep: summary: 39 deletions meant for twinsweep.cmd (none written), 195 bytes; "
                       "0 pairs passed over, 0 paths refused, 0 files unreadable\n");
}

TEST(Summary, NoneWhenTheRunStopsEarly) {
  e2e::TempDir dir;
  write_tree(dir, "KILLONLY=" + std::string(1000, 'k') + "\n");
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.summary, "");
  EXPECT_EQ(r.removed, "");
}

TEST(Summary, BytesInHumanUnits) {
  EXPECT_EQ(bytes_text(0), "0 bytes");
  EXPECT_EQ(bytes_text(1), "1 byte");
  EXPECT_EQ(bytes_text(512), "512 bytes");
  EXPECT_EQ(bytes_text(1023), "1023 bytes");
  EXPECT_EQ(bytes_text(1024), "1024 bytes (1.0 KiB)");
  EXPECT_EQ(bytes_text(3000), "3000 bytes (2.9 KiB)");
  EXPECT_EQ(bytes_text(1048575), "1048575 bytes (1.0 MiB)");
  EXPECT_EQ(bytes_text(1288490189), "1288490189 bytes (1.2 GiB)");
  EXPECT_EQ(human_bytes(5ull << 40), "5.0 TiB");
}
