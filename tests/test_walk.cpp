// The directory walk and the enumeration below it: which entries are reported,
// in which order, and what happens at the edges (links, special files, long
// paths, deep trees, unreadable directories).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "twinsweep/run.h"
#include "twinsweep/script.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/walk.h"

namespace fs = std::filesystem;

namespace {

// Shared by walk() and the scan_directories() test below. The hook only appends, so each user
// clears the list before it starts a walk.
std::vector<std::string> g_reports;
void collect_report(const char *szFileN) { g_reports.push_back(szFileN); }

// Every entry the walk of spec reports, in order.
std::vector<std::string> walk(const std::string &spec, std::uint32_t options) {
  // The state is reset before the hook is installed, so the reset cannot undo the hook. g_reports
  // is cleared before the walk because the hook would otherwise append to the entries of an
  // earlier one.
  reset_state();
  g_reports.clear();
  pfnReportEntry = collect_report;
  RecursiveFindFile(spec.c_str(), options);
  reset_walk();
  // g_reports is a global, so this returns a copy. A caller's result stays valid when the next
  // walk clears the list.
  return g_reports;
}

// The list is taken by value and changed in place, so a caller's table of expected names keeps its
// short names.
std::vector<std::string> prefixed(const std::string &prefix, std::vector<std::string> names) {
  for (auto &n : names)
    n = prefix + n;
  return names;
}

// The script when every path holds the same bytes, listed in record order: each
// copy is deleted in favour of the one found after it.
std::string chain_script(const std::vector<std::string> &order) {
  std::string s = e2e::kScriptHeader;
  // Writing i + 1 < size() instead of i < size() - 1 keeps an empty list from wrapping around to a
  // huge unsigned bound. No path or a single one gives the bare header. The paths a, b, c give two
  // blocks, a == b and b == c, so c is never named in an rm line.
  for (std::size_t i = 0; i + 1 < order.size(); ++i)
    s += "\n/* " + order[i] + " == " + order[i + 1] + " */ \n\"rm -- \"\"" + order[i] + "\"\"\"\n";
  return s;
}

// D holds a, b and s; s holds c and t; t holds d (lower case, so that byte order
// is the order of the names as written).
void write_example(const e2e::TempDir &dir, const std::string &ext = "") {
  // The extension goes on the files only; the directories remain s and s/t. With ".x" the tree
  // holds D/a.x, D/b.x, D/s/c.x and D/s/t/d.x, which the tests that filter on x can select.
  for (const char *f : {"D/a", "D/b", "D/s/c", "D/s/t/d"})
    dir.write(f + ext, "same\n");
}

// ASSERT_* returns from the function it stands in, which must therefore return void. A failure
// here ends only this helper: it is recorded, but the calling test carries on.
void make_fifo_and_socket(const fs::path &fifo, const fs::path &sock) {
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path is a small fixed array. The strict comparison leaves one byte for the terminating
  // NUL, so a long temporary path fails here and strcpy cannot run past the array.
  ASSERT_LT(sock.string().size(), sizeof sa.sun_path);
  std::strcpy(sa.sun_path, sock.c_str());
  // bind() is what creates the entry in the file system. The entry stays there after the
  // descriptor is closed, so the walk still meets it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ::close(fd);
}

} // namespace

TEST(Walk, ReportsEachOptionSetInDepthFirstOrder) {
  e2e::TempDir dir;
  write_example(dir);
  const std::string D = dir.path().string() + "/D/";
  struct Case {
    std::uint32_t options;
    std::vector<std::string> expected;
  };
  // The rows show the bits at work: without 2 (13, 9) nothing below D appears, without 4 (11, 9)
  // directories are left out, and without 8 (7) files are. 12 lacks the lowest bit and still
  // reports the same as 13.
  const Case cases[] = {
      {15, {"a", "b", "s", "s/c", "s/t", "s/t/d"}}, // recursive run
      {13, {"a", "b", "s"}},                        // run without recursion
      {11, {"a", "b", "s/c", "s/t/d"}},             // files only
      {7, {"s", "s/t"}},                            // directories only
      {9, {"a", "b"}},
      {12, {"a", "b", "s"}}, // a reporting pass alone
  };
  for (const Case &c : cases)
    EXPECT_EQ(walk(D + "*.*", c.options), prefixed(D, c.expected)) << "options " << c.options;
}

// The pattern applies to the entries of every directory; every subdirectory is
// descended, whether the pattern matches it or not.
TEST(Walk, PatternAppliesAtEveryLevelAndEverySubdirectoryIsDescended) {
  e2e::TempDir dir;
  write_example(dir);
  const std::string D = dir.path().string() + "/D/";
  // s does not match [ac], so it is not reported, yet s/c below it is. With 13 there is no descent
  // and only a is left. With the pattern t, the directory s/t is reported but its file d is not.
  EXPECT_EQ(walk(D + "[ac]", 15), prefixed(D, {"a", "s/c"}));
  EXPECT_EQ(walk(D + "[ac]", 13), prefixed(D, {"a"}));
  EXPECT_EQ(walk(D + "t", 15), prefixed(D, {"s/t"}));
}

// A directory is read in pieces when its entries do not fit one read.
TEST(Walk, ListsEveryEntryOfALargeDirectory) {
  e2e::TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    char name[128];
    // Each name is 95 bytes: four digits, a dash and 90 letters. 3000 of them make about 285,000
    // bytes of names. The numbers run down from 2999, so the files are created in the reverse of
    // the order expected from the walk.
    std::snprintf(name, sizeof name, "%04d-%s", 2999 - i, std::string(90, 'n').c_str());
    names.emplace_back(name);
    dir.write(name, "");
  }
  std::sort(names.begin(), names.end());
  const std::string P = dir.path().string() + "/";
  EXPECT_EQ(walk(P + "*.*", 15), prefixed(P, names));
}

// A deep tree with an empty directory: each directory is reported in its turn,
// depth first, and every directory read is closed when it is done.
TEST(Walk, DeepTreeKeepsTheOrderAndClosesEveryDirectory) {
  e2e::TempDir dir;
  for (const char *f : {"R/a", "R/m/b", "R/m/n/c", "R/m/n/o/d", "R/m/n/o/p/e", "R/m/q/f", "R/r/g", "R/t/h"})
    dir.write(f, "");
  fs::create_directories(dir.path() / "R/s"); // empty: nothing reported from it
  const std::string R = dir.path().string() + "/R/";
  // The iterator that counts has /proc/self/fd open itself and so counts its own descriptor. The
  // count after the walks includes the same extra one, so the two are equal unless a walk left a
  // directory open.
  const std::size_t fds = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  EXPECT_EQ(walk(R + "*.*", 11), prefixed(R, {"a", "m/b", "m/n/c", "m/n/o/d", "m/n/o/p/e", "m/q/f", "r/g", "t/h"}));
  // All entries of one directory are reported before the first of its subdirectories is entered:
  // a, m, r, s and t come before m/b. The branch below m is then finished, down to m/n/o/p/e and
  // m/q/f, before r/g.
  EXPECT_EQ(walk(R + "*.*", 15), prefixed(R, {"a", "m", "r", "s", "t", "m/b", "m/n", "m/q", "m/n/c", "m/n/o", "m/n/o/d",
                                              "m/n/o/p", "m/n/o/p/e", "m/q/f", "r/g", "t/h"}));
  EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()), fds);
}

TEST(Walk, RecordsFilesInWalkOrderThroughTheFileHandler) {
  e2e::TempDir dir;
  write_example(dir, ".x");
  const std::string D = dir.path().string() + "/D/";
  for (std::uint32_t options : {15u, 13u}) {
    // Both rounds fill the same global table, so it has to be emptied between them. Otherwise the
    // four records of the recursive round would still be there when the second expects two.
    reset_state();
    std::strcpy(settings.szFiles, "x");
    RecursiveFindFile((D + "*.*").c_str(), options);
    std::vector<std::string> recorded;
    for (std::uint32_t i = 0; i < numfiles; ++i)
      recorded.push_back(filetab[i].szFilename);
    // Directories are reported with these options too, but only files become records: s and s/t
    // are missing from the lists.
    EXPECT_EQ(recorded, prefixed(D, options == 15 ? std::vector<std::string>{"a.x", "b.x", "s/c.x", "s/t/d.x"}
                                                  : std::vector<std::string>{"a.x", "b.x"}));
  }
}

TEST(WalkRun, CopiesAreResolvedInWalkOrder) {
  e2e::TempDir dir;
  write_example(dir, ".x");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=D\nFILENAMES=x\nRECURSIVE=yes\n");
  e2e::Result r = e2e::run(dir, 30);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The number after "max Runs" is the square of the number of recorded files: four files give 16
  // here, and two give 4 in the run without recursion. Only the first record gets a "File #" line.
  EXPECT_EQ(r.out, "ReadSettings dirs : <D>\nSearching Directory <D>\nFile # 0  D/a.x\nmax Runs 16 \n");
  EXPECT_EQ(r.script, chain_script({"D/a.x", "D/b.x", "D/s/c.x", "D/s/t/d.x"}));

  // Leaving out the RECURSIVE line means no descent, so s/c.x and s/t/d.x drop out. The second run
  // starts with the script of the first still in the directory and must replace it.
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=D\nFILENAMES=x\n");
  r = e2e::run(dir, 30);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <D>\nSearching Directory <D>\nFile # 0  D/a.x\nmax Runs 4 \n");
  EXPECT_EQ(r.script, chain_script({"D/a.x", "D/b.x"}));
}

TEST(Walk, SortsEntriesByNameInByteOrderAndDescendsInThatOrder) {
  e2e::TempDir dir;
  for (const char *f : {"a0.jpg", "a.jpg", "b", "B", "_", "\xc3\xa9", "Z", "a b", "b-dir/x", "B-dir/x", "a\\b"})
    dir.write(f, "");
  const std::string P = dir.path().string() + "/";
  // Upper case sorts before '_' and '_' before lower case. After a common "a", the order is blank,
  // '.', '0', backslash. The name starting with byte 0xC3 comes last only if bytes compare as
  // unsigned; as signed chars it would come first. B-dir is likewise entered before b-dir.
  EXPECT_EQ(walk(P + "*.*", 15), prefixed(P, {"B", "B-dir", "Z", "_", "a b", "a.jpg", "a0.jpg", "a\\b", "b", "b-dir",
                                              "\xc3\xa9", "B-dir/x", "b-dir/x"}));
}

TEST(Walk, ReportsHiddenEntriesButNoLinksFifosOrSockets) {
  e2e::TempDir dir;
  dir.write("t/.hidden", "");
  dir.write("t/.dir/f", "");
  dir.write("t/real/f", "");
  dir.write("outside/g", "");
  const fs::path t = dir.path() / "t";
  fs::create_symlink("real", t / "dirlink");
  fs::create_symlink("real/f", t / "filelink");
  fs::create_symlink("../outside", t / "outlink");
  // This link points to its own directory, so a walk that followed it would find the same entries
  // again at every level.
  fs::create_symlink(".", t / "loop");
  fs::create_symlink("nowhere", t / "dangling");
  make_fifo_and_socket(t / "fifo", t / "sock");
  const std::string T = t.string() + "/";
  // A leading dot hides nothing: .dir is reported and entered like real. None of the five links
  // appears, whether it leads to a file, a directory, outside the tree, back to t or nowhere.
  EXPECT_EQ(walk(T + "*.*", 15), prefixed(T, {".dir", ".hidden", "real", ".dir/f", "real/f"}));
}

TEST(Walk, FollowsALinkGivenAsTheStartDirectory) {
  e2e::TempDir dir;
  write_example(dir);
  // Links found during a walk are passed over, but one named as the start is followed. The
  // reported paths keep the name L as it was given and do not switch to D.
  fs::create_symlink("D", dir.path() / "L");
  const std::string L = dir.path().string() + "/L/";
  EXPECT_EQ(walk(L + "*.*", 15), prefixed(L, {"a", "b", "s", "s/c", "s/t", "s/t/d"}));
}

TEST(WalkRun, LinksFifosAndSocketsInTheTreeNeitherHangNorCount) {
  e2e::TempDir dir;
  dir.write("D/a.x", "same\n");
  dir.write("D/b.x", "same\n");
  dir.write("D/dir.x/c.x", "same\n");
  const fs::path D = dir.path() / "D";
  fs::create_symlink("a.x", D / "link.x");
  fs::create_symlink("dir.x", D / "dlink.x");
  fs::create_symlink(".", D / "loop.x");
  // Every link, the FIFO and the socket have names ending in .x, so the name filter would let them
  // through and only their type keeps them out. Opening the FIFO for reading would block, since
  // nothing ever writes to it.
  make_fifo_and_socket(D / "fifo.x", D / "sock.x");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=D\nFILENAMES=x\nRECURSIVE=yes\n");
  e2e::Result r = e2e::run(dir, 20);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // 9 is 3 times 3: a.x, b.x and dir.x/c.x. The directory dir.x matches the filter by name but is
  // entered, not recorded.
  EXPECT_EQ(r.out, "ReadSettings dirs : <D>\nSearching Directory <D>\nFile # 0  D/a.x\nmax Runs 9 \n");
  EXPECT_EQ(r.script, chain_script({"D/a.x", "D/b.x", "D/dir.x/c.x"}));
}

TEST(WalkRun, EmptyMissingAndNonDirectoryStartDirectoriesAreSkipped) {
  e2e::TempDir dir;
  fs::create_directory(dir.path() / "empty");
  dir.write("file.x", "same\n");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
  dir.write("D/a.x", "same\n");
  dir.write("D/b.x", "same\n");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=empty;missing;file.x;fifo;D\nFILENAMES=x\nRECURSIVE=yes\n");
  e2e::Result r = e2e::run(dir, 20);
  EXPECT_EQ(r.status, 0);
  // The "Searching" line is printed for each element, even one that then cannot be read. file.x
  // has matching content and a matching name, but as a start directory it is not recorded, so two
  // files remain and the number is 4.
  EXPECT_EQ(r.out, "ReadSettings dirs : <empty;missing;file.x;fifo;D>\n"
                   "Searching Directory <empty>\n"
                   "Searching Directory <missing>\n"
                   "Searching Directory <file.x>\n"
                   "Searching Directory <fifo>\n"
                   "Searching Directory <D>\n"
                   "File # 0  D/a.x\n"
                   "max Runs 4 \n");
  // The empty directory gives no message, because finding nothing in it is no error. The three
  // skipped elements leave the exit status at 0.
  EXPECT_EQ(r.err, "twinsweep: cannot read directory missing: No such file or directory; skipped\n"
                   "twinsweep: cannot read directory file.x: Not a directory; skipped\n"
                   "twinsweep: cannot read directory fifo: Not a directory; skipped\n");
  EXPECT_EQ(r.script, chain_script({"D/a.x", "D/b.x"}));
}

TEST(WalkRun, ElementEndingInSlashGivesDoubleSlashes) {
  e2e::TempDir dir;
  write_example(dir, ".x");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=D/\nFILENAMES=x\nRECURSIVE=yes\n");
  e2e::Result r = e2e::run(dir, 30);
  // A path is the element, a slash and the name, joined without tidying: "D/" and "a.x" give
  // "D//a.x". The script carries the same spelling.
  EXPECT_EQ(r.out, "ReadSettings dirs : <D/>\nSearching Directory <D/>\nFile # 0  D//a.x\nmax Runs 16 \n");
  EXPECT_EQ(r.script, chain_script({"D//a.x", "D//b.x", "D//s/c.x", "D//s/t/d.x"}));
}

TEST(WalkRun, InnerElementsKeepTheirLeadingBlank) {
  e2e::TempDir dir;
  // Both " b" and "b" exist. A blank trimmed or kept in the wrong place would therefore search the
  // other directory and show in the output, not just fail to open.
  for (const char *d : {"a", " b", "b", "c"})
    dir.write(std::string(d) + "/f.x", "same\n");
  struct Case {
    const char *dirs;
    std::vector<std::string> searched;
  };
  // Only the last element of a list loses its blanks.
  const Case cases[] = {{"a; b;c", {"a", " b", "c"}}, {"a; b", {"a", "b"}}};
  for (const Case &c : cases) {
    dir.write("TWINSWEEP.CFG", std::string("DIRECTORIES=") + c.dirs + "\nFILENAMES=x\n");
    e2e::Result r = e2e::run(dir, 30);
    std::string out = std::string("ReadSettings dirs : <") + c.dirs + ">\n";
    std::vector<std::string> recorded;
    for (const std::string &s : c.searched) {
      out += "Searching Directory <" + s + ">\n";
      // Only the first file recorded in the whole run is announced, so the line follows the first
      // directory and no later one.
      if (recorded.empty())
        out += "File # 0  " + s + "/f.x\n";
      recorded.push_back(s + "/f.x");
    }
    // "a; b;c" finds three files and gives 9; "a; b" finds two and gives 4.
    out += "max Runs " + std::to_string(recorded.size() * recorded.size()) + " \n";
    EXPECT_EQ(r.out, out) << c.dirs;
    EXPECT_EQ(r.script, chain_script(recorded)) << c.dirs;
  }
}

TEST(WalkRun, OwnScriptIsNeverRecorded) {
  e2e::TempDir dir;
  dir.write("e.cmd", "");         // as empty as the new script while the scan runs
  dir.write("twinsweep.cmd", ""); // an old script: replaced, same file
  fs::create_symlink(".", dir.path() / "L");
  // Started through L, the script is found as L/twinsweep.cmd, a different spelling of the same
  // file, and must still be recognised. Both .cmd files can be empty during the scan, so recording
  // the script would pair it with e.cmd and add an rm line.
  for (const std::string start : {".", "L"}) {
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=" + start + "\nFILENAMES=cmd\nRECURSIVE=yes\n");
    e2e::Result r = e2e::run(dir, 30);
    EXPECT_EQ(r.out, "ReadSettings dirs : <" + start + ">\nSearching Directory <" + start + ">\nFile # 0  " + start +
                         "/e.cmd\nmax Runs 1 \n");
    EXPECT_EQ(r.script, e2e::kScriptHeader);
  }
}

// An empty element is skipped with a warning that names it: a ';' too many must
// not walk the root directory. Written out, / still does.
TEST(ScanDirectories, EmptyElementIsSkippedSlashSearchesTheRoot) {
  struct Case {
    const char *dirs;
    std::string out;
    std::string err;
    bool bRoot; // the entries of / are reported
  };
  const std::string skipped = ": skipped; to scan the root directory, write /\n";
  const std::vector<Case> cases = {
      {";", "",
       "twinsweep: DIRECTORIES element 1 is empty (a ';' at the end or two in a row)" + skipped +
           "twinsweep: DIRECTORIES element 2 is empty (a ';' at the end or two in a row)" + skipped,
       false},
      {"/", "Searching Directory </>\n", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dirs);
    reset_state();
    g_reports.clear();
    pfnReportEntry = collect_report;
    std::strcpy(settings.szDirectories, c.dirs);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    scan_directories();
    // Both captures are ended before the first EXPECT, so that a failure message goes to the real
    // output and not into the captured text.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    reset_walk();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    // The start "/" plus a slash and the name gives "//etc", with two slashes. One entry known to
    // be in the root is enough to tell whether the root was listed.
    EXPECT_EQ(std::count(g_reports.begin(), g_reports.end(), "//etc"), c.bRoot ? 1 : 0);
    if (!c.bRoot) {
      // The message is evaluated only when the check fails, that is when the list has an entry, so
      // front() is never called on an empty one.
      EXPECT_TRUE(g_reports.empty()) << g_reports.front();
    }
  }
}

TEST(WalkRun, PathsUpTo259BytesAreUsedLongerOnesNamedOnce) {
  e2e::TempDir dir;
  const std::string X = "L/" + std::string(200, 'd'); // its entries: 203 bytes and the name
  const std::string n259 = std::string(54, 'f') + ".x", n260 = std::string(55, 'f') + ".x";
  const std::string e255 = std::string(52, 'e'); // "<dir>/*.*" is 259 bytes: searched
  const std::string g258 = std::string(55, 'g'); // reported, but "<dir>/*.*" is too long
  const std::string h260 = std::string(57, 'h'); // too long itself
  // No directory of this name is created, as 256 bytes are more than a file name may have. The
  // length is checked before the directory is opened: the run reports a path too long, not a
  // directory it cannot read.
  const std::string q256(256, 'q');              // "<start>/*.*" is 260 bytes
  for (const std::string &f :
       {n259, n260, std::string("a.x"), std::string("z.x"), e255 + "/k.x", g258 + "/k.x", h260 + "/k.x"})
    dir.write(X + "/" + f, "same\n");
  ASSERT_EQ((X + "/" + n259).size(), 259u);
  ASSERT_EQ((X + "/" + e255 + "/k.x").size(), 259u);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=L;" + q256 + "\nFILENAMES=x\nRECURSIVE=yes\n");
  e2e::Result r = e2e::run(dir, 30);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <L;" + q256 + ">\nSearching Directory <L>\nFile # 0  " + X +
                       "/a.x\nSearching Directory <" + q256 + ">\nmax Runs 16 \n");
  const std::string tooLong = "twinsweep: path longer than 259 bytes, ";
  // The two skipped entries come first because they are met while X is being listed. The g
  // directory is within the limit as an entry and fails only when its turn to be searched comes,
  // after that listing.
  EXPECT_EQ(r.err, tooLong + "skipped: " + X + "/" + n260 + "\n" +              //
                       tooLong + "skipped: " + X + "/" + h260 + "\n" +          //
                       tooLong + "not searched: " + X + "/" + g258 + "/*.*\n" + //
                       tooLong + "not searched: " + q256 + "/*.*\n");
  // k.x comes after z.x although e sorts before z: the files of X are recorded before any of its
  // subdirectories is entered.
  EXPECT_EQ(r.script, chain_script({X + "/a.x", X + "/" + n259, X + "/z.x", X + "/" + e255 + "/k.x"}));
}

TEST(WalkRun, DeepTreeStopsWherePathsGetTooLong) {
  e2e::TempDir dir;
  const int depth = 3000; // far beyond PATH_MAX: built and removed one level at a time
  struct Cleanup {
    const e2e::TempDir &dir;
    // The destructor also runs when an ASSERT leaves the test early. cleanup is declared after dir
    // and so destroyed before it, which means the deep tree is gone by the time TempDir cleans up.
    ~Cleanup() { e2e::sh(dir, "rm -rf deep"); }
  } cleanup{dir};
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const char *name = "deep";
  for (int level = 0; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, name, 0755), 0) << level;
    // Each level is made and opened relative to its parent's descriptor, so no call gets a path
    // longer than one name. The parent is closed at once, and 3001 levels never need more than two
    // open directories.
    int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(sub, 0) << level;
    fd = sub;
    name = "a";
    // Files exist down to level 200, well past the last level the run may reach, so going too far
    // would add paths to the script.
    if (level > 200)
      continue;
    int f = ::openat(fd, "f.x", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "same\n", 5), 5);
    ::close(f);
  }
  ::close(fd);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=deep\nFILENAMES=x\nRECURSIVE=yes\n");
  e2e::Result r = e2e::run(dir, 60);
  EXPECT_EQ(r.status, 0);
  // "deep" then "/a" per level: f.x is within 259 bytes down to level 125.
  std::vector<std::string> recorded;
  std::string level = "deep";
  for (int k = 0; k <= 125; ++k, level += "/a")
    recorded.push_back(level + "/f.x");
  EXPECT_EQ(r.out, "ReadSettings dirs : <deep>\nSearching Directory <deep>\nFile # 0  deep/f.x\nmax Runs 15876 \n");
  EXPECT_EQ(r.err, "twinsweep: path longer than 259 bytes, not searched: " + level + "/*.*\n");
  EXPECT_EQ(r.script, chain_script(recorded));
}

TEST(WalkRun, UnreadableDirectoryIsSkippedAndNamed) {
  e2e::TempDir dir, io;
  dir.write("D/a.x", "same\n");
  dir.write("D/locked/b.x", "same\n");
  dir.write("D/z/c.x", "same\n");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=D\nFILENAMES=x\nRECURSIVE=yes\n");
  fs::permissions(dir.path() / "D/locked", fs::perms::none);
  std::string prefix; // how the binary is started: as an unprivileged user when we are root
  if (::geteuid() == 0) {
    // root reads any directory: run as nobody, with the directory open to it.
    fs::permissions(dir.path(), fs::perms::all);
    const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    // This one probe covers both conditions: that setpriv can switch the user, and that this user
    // can reach and execute the binary.
    if (e2e::sh(dir, asNobody + "test -x '" + e2e::binary() + "' 2>/dev/null") != 0)
      GTEST_SKIP() << "running as root and cannot run the binary as user nobody with setpriv";
    prefix = asNobody;
  }
  const fs::path out = io.path() / "out", err = io.path() / "err";
  // The shell opens the redirections before setpriv changes the user, so nobody needs no access to
  // the io directory. It does need to write the script into dir, which was opened to it above.
  const int status = e2e::sh(dir, "timeout 30 " + prefix + "'" + e2e::binary() + "' </dev/null >'" + out.string() +
                                      "' 2>'" + err.string() + "'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(io.read("out"), "ReadSettings dirs : <D>\nSearching Directory <D>\nFile # 0  D/a.x\nmax Runs 4 \n");
  std::string errText = io.read("err");
  e2e::take_lines(errText, "twinsweep: summary: ");
  EXPECT_EQ(errText, "twinsweep: cannot read directory D/locked: Permission denied; skipped\n");
  // z sorts after locked, so c.x in the script shows that the scan went on past the directory it
  // could not read. b.x is absent, and the two records left give the 4 above.
  EXPECT_EQ(dir.read("twinsweep.cmd"), chain_script({"D/a.x", "D/z/c.x"}));
}
