// The status line on a terminal: drawn in place while the run walks and reads,
// cut to the terminal's width, and gone before the summary. Run in a tmux pane
// of fixed size, through script(1), which records every byte written to it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e.h"
#include "twinsweep/content.h"
#include "twinsweep/database.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/progress.h"
#include "twinsweep/run.h"
#include "twinsweep/settings.h"
#include "twinsweep/statusline.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/uring.h"
#include "twinsweep/walk.h"

namespace {

bool have(const char *tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// The status lines drawn: each text between a carriage return and an erase to
// the end of the line.
std::vector<std::string> drawn(const std::string &raw) {
  std::vector<std::string> lines;
  for (std::size_t cr = raw.find('\r'); cr != std::string::npos; cr = raw.find('\r', cr + 1)) {
    const std::size_t el = raw.find("\x1b[K", cr);
    if (el != std::string::npos && raw.compare(cr + 1, 11, "twinsweep: ") == 0)
      lines.push_back(raw.substr(cr + 1, el - cr - 1));
  }
  return lines;
}

} // namespace

// In panes 60, 80 and 40 columns wide: no line as wide as the pane (it would
// wrap), and the comparison's percent in every line of it.
TEST(Progress, DrawnOnATerminalAndGoneBeforeTheSummary) {
  if (!have("tmux") || !have("script"))
    GTEST_SKIP() << "tmux or script is not installed";
  for (const std::size_t width : {60u, 80u, 40u}) {
    SCOPED_TRACE(width);
    e2e::TempDir dir, io;
    for (int i = 1; i <= 20; ++i) // files above the size read during the walk: the comparison reads them
      dir.write("d/f" + std::to_string(i) + ".x", std::string(200000, 'z'));
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n");
    // A server of its own each time: the last one may still be going away.
    static int serial = 0;
    const std::string tmux =
        "env -u TMUX tmux -L twinsweep-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + " ";
    const std::string raw = (io.path() / "raw").string(), pane = (io.path() / "pane").string();
    const std::string inside = "script -q -c " + e2e::quoted(e2e::binary()) + " " + e2e::quoted(raw) + "; " + tmux +
                               "wait-for -S done; sleep 120";
    ASSERT_EQ(
        e2e::sh(dir, tmux + "new-session -d -x " + std::to_string(width) + " -y 24 -s run " + e2e::quoted(inside)), 0);
    const int waited = e2e::sh(dir, "timeout 60 " + tmux + "wait-for done");
    e2e::sh(dir, tmux + "capture-pane -p -J -t run >" + e2e::quoted(pane));
    e2e::sh(dir, tmux + "kill-server");
    ASSERT_EQ(waited, 0) << "the run did not end within a minute";

    // The pane at the end: standard output and the summary, nothing left of the status line.
    std::string lines;
    std::istringstream in(io.read("pane"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty())
        lines += line + "\n";
    EXPECT_EQ(lines, "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/f1.x\nmax Runs 400 \n"
                     "twinsweep: summary: 0 database records, 20 files scanned, 20 compared\n"
                     "twinsweep: summary: 19 deletions written to twinsweep.cmd, 3800000 bytes (3.6 MiB); "
                     "0 pairs passed over, 0 paths refused, 0 files unreadable\n");

    // What was written: the walk's line and the comparison's, narrower than the pane.
    const std::string bytes = io.read("raw");
    const std::vector<std::string> status = drawn(bytes);
    bool bWalk = false, bCompare = false;
    for (const std::string &s : status) {
      EXPECT_LE(s.size(), width - 1) << s;
      if (s.starts_with("twinsweep: walking: ")) { // the directory count goes first where room is short
        bWalk |= width < 60 || s.starts_with("twinsweep: walking: 1 directory, ");
      } else {
        bCompare = true;
        EXPECT_TRUE(std::regex_search(s, std::regex("[0-9]+%"))) << s;
      }
    }
    EXPECT_TRUE(bWalk) << bytes;
    EXPECT_TRUE(bCompare) << bytes;
  }
}

// Standard error to a file: not one carriage return or escape, also with
// warnings and removals on the way.
TEST(Progress, NothingWhenStandardErrorIsNoTerminal) {
  e2e::TempDir dir;
  for (int i = 1; i <= 20; ++i)
    dir.write("d/f" + std::to_string(i) + ".x", std::string(200000, 'z'));
  dir.write("d/" + std::string(10, 'q') + "/" + std::string(250, 'n') + ".x", "deep\n");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\nRECURSIVE=yes\nUNATTENDED=yes\n");
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  const std::string all = r.err + r.removed + r.summary;
  EXPECT_EQ(all.find('\r'), std::string::npos) << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
  EXPECT_NE(r.err, "");
  EXPECT_NE(r.removed, "");
}

namespace {

// Bytes the process has read with read and pread so far (rings bypass it).
// The bytes the process has read before this look, and the bytes the look
// itself read: its text, whose length changes as the figures in it grow a digit.
struct BytesRead {
  std::uint64_t before, look;
};
BytesRead bytes_read_by_process() {
  std::ifstream in("/proc/self/io");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::size_t at = s.find("rchar: ");
  return {at == std::string::npos ? 0 : std::stoull(s.substr(at + 7)), s.size()};
}

} // namespace

// The line's bytes are those the comparison read, each counted once, and its
// file count reaches every file compared. Files beyond the head start's size
// and no ring, so that every byte read between the walk and the resolution is
// the comparison's, and the process's own count of bytes read says how many.
TEST(Progress, CountsTheBytesTheComparisonRead) {
  if (!std::ifstream("/proc/self/io"))
    GTEST_SKIP() << "/proc/self/io is not there";
  constexpr std::size_t SIZE = 300000;
  struct Case {
    const char *name;
    unsigned threads;
    bool bDatabase; // MD5 of every file first, then the equal ones side by side
    std::uint64_t files;
  } cases[] = {{"side by side, 1 thread", 1, false, 18},
               {"side by side, 4 threads", 4, false, 18},
               {"digests first", 1, true, 18}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    for (int i = 0; i < 13; ++i) // copies: read whole, side by side
      dir.write("d/copy" + std::to_string(i) + ".x", std::string(SIZE, 'c'));
    for (int i = 0; i < 5; ++i) // same size, other bytes halfway
      dir.write("d/other" + std::to_string(i) + ".x", std::string(SIZE / 2, 'c') + std::string(SIZE / 2, 'a' + i));
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n");
    if (c.bDatabase)
      dir.write("twinsweep.dat", "/offline/z.x;0123456789abcdef0123456789abcdef\n");
    e2e::InDir in(dir.path());
    reset_state();
    set_reader_threads(c.threads);
    set_uring_enabled(false);
    set_progress_counting(true);
    ASSERT_EQ(read_settings(SETTINGS_FILE), 0);
    read_database(DATABASE_FILE);
    const std::uint32_t ulNewFiles = numfiles;
    scan_directories();
    const BytesRead before = bytes_read_by_process();
    assign_content_classes(ulNewFiles, database_has_fingerprints(ulNewFiles));
    const std::uint64_t read = bytes_read_by_process().before - before.before - before.look;
    const PROGRESS_COUNTS counts = progress_counts();
    EXPECT_EQ(counts.readBytes, read);
    EXPECT_EQ(counts.totalFiles, c.files);
    EXPECT_EQ(counts.doneFiles, c.files);
    EXPECT_EQ(counts.totalBytes, c.files * SIZE);
    if (!c.bDatabase) { // each copy once, each other file up to the chunk where it differs
      EXPECT_GE(read, 13 * SIZE + 5 * (SIZE / 2 - 64 * 1024));
    }
    reset_state();
  }
}

// Where room is short the least useful fields go first, and the percent stays
// while it fits at all; the line stays narrower than the terminal.
TEST(Progress, FieldsGoTheLeastUsefulFirst) {
  constexpr std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  struct Case {
    std::size_t width;
    const char *compare, *walk;
  } cases[] = {
      {200, "twinsweep: comparing: 1.5 GiB of 5.0 GiB (30%), 120 of 500 files, 45.0 MiB/s, 1 min 20 s left",
       "twinsweep: walking: 5007 directories, 123456 files"},
      {80, "twinsweep: comparing: 1.5 GiB of 5.0 GiB (30%), 1 min 20 s left",
       "twinsweep: walking: 5007 directories, 123456 files"},
      {60, "twinsweep: comparing: 30%, 1 min 20 s left", "twinsweep: walking: 5007 directories, 123456 files"},
      {40, "twinsweep: 30%, 1 min 20 s left", "twinsweep: walking: 123456 files"},
      {30, "30%, 1 min 20 s left", "twinsweep: 123456 files"},
      {20, "30%", "123456 files"},
      {4, "30%", ""},
      {3, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(compare_line(3 * GiB / 2, 5 * GiB, 120, 500, 45.0 * MiB, c.width), c.compare);
    EXPECT_EQ(walk_line(5007, 123456, c.width), c.walk);
  }
  // No rate yet: neither it nor the time left; a byte left is at least a second.
  EXPECT_EQ(compare_line(0, 3 * MiB, 0, 20, 0, 80), "twinsweep: comparing: 0 bytes of 3.0 MiB (0%), 0 of 20 files");
  EXPECT_EQ(compare_line(5 * GiB - 1, 5 * GiB, 499, 500, 45.0 * MiB, 40), "twinsweep: comparing: 99%, 1 s left");
}

// The rate is the recent one, from the clock values given: exact while it holds,
// nothing before a second has passed, and after a slowdown close to the new
// rate within seconds where the average since the start would still say 66 MB/s.
TEST(Progress, RateIsTheRecentOne) {
  RATE rate;
  std::uint64_t bytes = 0;
  double t = 0;
  rate_note(&rate, t, bytes);
  for (; t < 10;) {
    t += 0.25;
    bytes += 25'000'000; // 100 MB/s
    rate_note(&rate, t, bytes);
    if (t < 1) {
      EXPECT_EQ(rate_per_sec(rate), 0) << t;
    }
  }
  EXPECT_NEAR(rate_per_sec(rate), 100e6, 1e3);
  rate_note(&rate, t + 0.05, bytes + 1'000'000); // too close to the last note to weigh
  EXPECT_NEAR(rate_per_sec(rate), 100e6, 1e3);
  for (; t < 16;) {
    t += 0.25;
    bytes += 2'500'000; // 10 MB/s
    rate_note(&rate, t, bytes);
  }
  EXPECT_LT(rate_per_sec(rate), 25e6);
  for (; t < 25;) {
    t += 0.25;
    bytes += 2'500'000;
    rate_note(&rate, t, bytes);
  }
  EXPECT_NEAR(rate_per_sec(rate), 10e6, 1e6);
}

// The walk counts every directory it reads, an empty one and one that holds
// only directories too, and every file it records.
TEST(Progress, WalkCountsEveryDirectory) {
  e2e::TempDir dir;
  dir.write("d/f.x", "1");
  dir.write("d/a/f.x", "2");
  dir.write("d/onlydirs/sub/g.x", "3");
  for (const char *empty : {"d/empty1", "d/empty2", "d/onlydirs/emptysub"})
    std::filesystem::create_directories(dir.path() / empty);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\nRECURSIVE=yes\n");
  e2e::InDir in(dir.path());
  reset_state();
  set_progress_counting(true);
  ASSERT_EQ(read_settings(SETTINGS_FILE), 0);
  scan_directories();
  const PROGRESS_COUNTS counts = progress_counts();
  EXPECT_EQ(counts.dirs, 7u);
  EXPECT_EQ(counts.walkFiles, 3u);
  reset_state();
}
