// What is around a run: its own script's name, a second run in the same
// directory, file systems whose clocks cannot show every change, interrupts.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "mounted.h"
#include "twinsweep/runguard.h"

namespace fs = std::filesystem;

namespace {

std::string entry(const std::string &goes, const std::string &stays) {
  return "\n/* " + goes + " == " + stays + " */ \n\"rm -- \"\"" + goes + "\"\"\"\n";
}

// Pairs of copies d/pNNNN_1.x and d/pNNNN_2.x, each pair with bytes of its own,
// 64 bytes each. In plain mode each _1 goes in favour of its _2.
std::string pair_name(const std::string &base, int i, int copy) {
  char name[64];
  std::snprintf(name, sizeof name, "%s/p%04d_%d.x", base.c_str(), i, copy);
  return name;
}
std::string pair_bytes(const std::string &base, int i, const char *what) {
  std::string text = base + " " + std::to_string(i) + " " + what;
  text.resize(64, '.');
  return text;
}
void write_pairs(const fs::path &top, const std::string &base, int n) {
  for (int i = 0; i < n; ++i)
    for (int copy = 1; copy <= 2; ++copy) {
      const fs::path p = top / pair_name(base, i, copy);
      fs::create_directories(p.parent_path());
      FILE *f = std::fopen(p.c_str(), "wb");
      ASSERT_NE(f, nullptr) << p;
      const std::string bytes = pair_bytes(base, i, "original");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
}
std::string pairs_script(const std::string &base, int n) {
  std::string script = e2e::kScriptHeader;
  for (int i = 0; i < n; ++i)
    script += entry(pair_name(base, i, 1), pair_name(base, i, 2));
  return script;
}

// The pairs whose bytes are gone from both files.
int contents_lost(const fs::path &top, const std::string &base, int n) {
  int lost = 0;
  for (int i = 0; i < n; ++i) {
    const std::string want = pair_bytes(base, i, "original");
    if (e2e::slurp(top / pair_name(base, i, 1)) != want && e2e::slurp(top / pair_name(base, i, 2)) != want)
      ++lost;
  }
  return lost;
}

} // namespace

// A link named twinsweep.cmd is replaced by the script, never written through:
// whoever can write the working directory cannot make a run overwrite a file.
TEST(RunGuard, LinkAtTheScriptNameIsReplacedNotFollowed) {
  for (const std::string kind : {"symbolic link", "hard link", "dangling symbolic link"}) {
    SCOPED_TRACE(kind);
    e2e::TempDir dir, outside;
    const fs::path target = outside.path() / "precious";
    if (kind != "dangling symbolic link")
      outside.write("precious", "keep me\n");
    if (kind == "hard link")
      fs::create_hard_link(target, dir.path() / "twinsweep.cmd");
    else
      fs::create_symlink(target, dir.path() / "twinsweep.cmd");
    dir.write("d/a.x", "same");
    dir.write("d/b.x", "same");
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n");
    const e2e::Result r = e2e::run(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "twinsweep.cmd")));
    EXPECT_EQ(r.script, e2e::kScriptHeader + entry("d/a.x", "d/b.x"));
    if (kind == "dangling symbolic link") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    } else {
      EXPECT_EQ(outside.read("precious"), "keep me\n");
      EXPECT_EQ(fs::hard_link_count(target), 1u);
    }
    // Nothing of the run is left beside the script.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"TWINSWEEP.CFG", "d", "twinsweep.cmd"}));
  }
}

// While one run holds the working directory, a second stops at once in either
// mode: nothing printed on standard output, the script and the files untouched.
TEST(RunGuard, SecondRunInTheDirectoryStops) {
  for (const char *mode : {"", "UNATTENDED=yes\n"}) {
    SCOPED_TRACE(mode);
    e2e::TempDir dir;
    dir.write("twinsweep.cmd", "the first run's script\n");
    dir.write("d/a.x", "same");
    dir.write("d/b.x", "same");
    dir.write("TWINSWEEP.CFG", std::string("DIRECTORIES=d\nFILENAMES=x\n") + mode);
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const e2e::Result r = e2e::run(dir);
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.summary, "");
    EXPECT_EQ(r.err,
              "twinsweep: another twinsweep run is using this directory (" + dir.path().string() + "); nothing done\n");
    EXPECT_EQ(r.script, "the first run's script\n");
    EXPECT_TRUE(dir.exists("d/a.x"));
  }
}

// Two real runs at once: the second refuses, and the script is the first
// run's alone, byte for byte. The first is held just after it took its lock,
// however fast it would be done.
TEST(RunGuard, TwoRunsAtOnceLeaveOneRunsScript) {
  e2e::TempDir dir;
  write_pairs(dir.path(), "a", 300);
  write_pairs(dir.path(), "k", 300);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=a;k\nFILENAMES=x\n");
  e2e::Started first(dir, e2e::Started::AT_LOCK);
  if (first.cannot_trace())
    GTEST_SKIP() << first.held_why();
  ASSERT_TRUE(first.held()) << first.held_why() << "\n" << first.err_so_far();
  const e2e::Result second = e2e::run(dir);
  first.release();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("another twinsweep run is using this directory"), std::string::npos) << second.err;
  const e2e::Result r = first.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = pairs_script("a", 300);
  want += pairs_script("k", 300).substr(e2e::kScriptHeader.size());
  EXPECT_TRUE(r.script == want) << "the script is not the first run's:\n" << r.script.substr(0, 2000);
}

// An interrupt during unattended removals: the removal in progress completes,
// every file removed is named, every kept copy is still there, and the summary
// says the run was interrupted; the exit status is 128 + the signal. Once the
// first removal is named the case reads no more: the run, with 2000 lines to
// write, waits on its full pipe before its end.
TEST(RunGuard, InterruptDuringRemovals) {
  e2e::TempDir dir;
  constexpr int N = 2000;
  write_pairs(dir.path(), "d", N);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\nUNATTENDED=yes\n");
  e2e::Started run(dir);
  ASSERT_TRUE(run.wait_for_err("twinsweep: removed ")) << run.err_so_far();
  ::kill(run.pid(), SIGINT);
  const e2e::Result r = run.finish();
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_NE(r.summary.find("summary: interrupted by SIGINT"), std::string::npos) << r.summary;
  EXPECT_EQ(contents_lost(dir.path(), "d", N), 0);
  int gone = 0;
  for (int i = 0; i < N; ++i) {
    const std::string goes = pair_name("d", i, 1);
    const bool bNamed = r.removed.find("removed " + goes + " ") != std::string::npos;
    EXPECT_EQ(!dir.exists(goes), bNamed) << goes;
    gone += bNamed ? 1 : 0;
    EXPECT_TRUE(dir.exists(pair_name("d", i, 2)));
  }
  EXPECT_NE(r.summary.find(std::to_string(gone) + (gone == 1 ? " file removed" : " files removed")), std::string::npos)
      << r.summary;
}

// An interrupt in script mode: the script is not put in place; twinsweep.cmd
// holds the header alone, and standard error says so.
TEST(RunGuard, InterruptInScriptMode) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    e2e::TempDir dir;
    dir.write("twinsweep.cmd", "\"rm -- \"\"d/p0000_2.x\"\"\"\n"); // an earlier run's
    write_pairs(dir.path(), "d", 3000);
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n");
    e2e::Started run(dir, e2e::Started::AT_LOCK);
    if (run.cannot_trace())
      GTEST_SKIP() << run.held_why();
    ASSERT_TRUE(run.held()) << run.held_why() << "\n" << run.err_so_far();
    ::kill(run.pid(), sig); // it arrives as soon as the run goes on
    run.release();
    const e2e::Result r = run.finish();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(r.script, e2e::kScriptHeader);
    EXPECT_NE(r.summary.find("interrupted by " + std::string(signal_name(sig)) +
                             " before the run ended; twinsweep.cmd holds no deletions"),
              std::string::npos)
        << r.summary;
    std::size_t entries = 0;
    for (const auto &e : fs::directory_iterator(dir.path()))
      entries += e.path().filename().string().starts_with(".twinsweep") ? 1 : 0;
    EXPECT_EQ(entries, 0u) << "the unfinished script is left behind";
  }
}

// The first signal of a kind asks the run to stop; the second ends the process.
TEST(RunGuard, SecondSignalOfAKindEndsTheProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    catch_interrupts();
    ::raise(SIGTERM);
    if (interrupted() != SIGTERM)
      ::_exit(2);
    ::raise(SIGTERM);
    ::_exit(3);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "exit status " << WEXITSTATUS(wstatus);
  EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
}

// Names reach standard error with C1 controls and bytes that are not UTF-8
// escaped (0x9b alone is the 8-bit CSI); valid UTF-8 passes as it is. Standard
// output and the script keep the bytes of the names.
TEST(RunGuard, StandardErrorEscapesC1ControlsAndStrayBytes) {
  e2e::TempDir dir;
  dir.write("d/\x9b"
            "1m.x",
            "same");
  dir.write("d/\xc2\x9b"
            "2m.x",
            "same");
  dir.write("d/\xc3\xa9t\xc3\xa9.x", "same");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\nUNATTENDED=yes\n");
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.removed, "twinsweep: removed d/\\x9b1m.x (copy of d/\\xc2\\x9b2m.x)\n"
                       "twinsweep: removed d/\\xc2\\x9b2m.x (copy of d/\xc3\xa9t\xc3\xa9.x)\n");
  EXPECT_NE(r.out.find("File # 0  d/\x9b"
                       "1m.x\n"),
            std::string::npos)
      << r.out;
}

// Kept copies rewritten during an unattended run, their modification time put
// back, on file systems whose clocks cannot show it: ext2 with 128-byte inodes
// (one-second times; the rewrite falls within the second the files were made)
// and exFAT (no change time at all). Each pair whose kept copy no longer holds
// the bytes is passed over: no content is lost.
class CoarseClock : public ::testing::TestWithParam<std::string> {};

TEST_P(CoarseClock, RewritesDuringTheRunLoseNothing) {
  const std::string kind = GetParam();
  if (const std::string why = e2e::cannot_mount(kind); !why.empty())
    GTEST_SKIP() << why;
  e2e::TempDir dir, images;
  e2e::Mounted mnt(images.path() / "fs.img", dir.path() / "m", kind);
  if (!mnt.why_not().empty())
    GTEST_SKIP() << mnt.why_not() << ": no loop device or FUSE here";

  // The files are made at the start of a second, and rewritten within it.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::this_thread::sleep_for(std::chrono::seconds(1) - (now % std::chrono::seconds(1)));
  constexpr int N = 1500;
  write_pairs(dir.path(), "m/d", N);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=m/d\nFILENAMES=x\nUNATTENDED=yes\n");
  e2e::Started run(dir);
  ASSERT_TRUE(run.wait_for_err("twinsweep: removed ")) << run.err_so_far();
  // Its pipe unread, the run waits long before its last removal.
  ::kill(run.pid(), SIGSTOP);
  // Every kept copy whose pair is still whole, but the first (its check may be
  // under way), gets other bytes of the same size and its times back.
  std::vector<int> rewritten;
  bool bFirst = true;
  for (int i = 0; i < N; ++i) {
    if (!dir.exists(pair_name("m/d", i, 1)))
      continue;
    if (bFirst) {
      bFirst = false;
      continue;
    }
    const fs::path kept = dir.path() / pair_name("m/d", i, 2);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    const int fd = ::open(kept.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string bytes = pair_bytes("m/d", i, "rewritten");
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    rewritten.push_back(i);
  }
  ::kill(run.pid(), SIGCONT);
  const e2e::Result r = run.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(rewritten.empty());
  EXPECT_EQ(contents_lost(dir.path(), "m/d", N), 0) << rewritten.size() << " kept copies rewritten";
  for (int i : rewritten)
    EXPECT_TRUE(dir.exists(pair_name("m/d", i, 1))) << "the copy of a rewritten file went: " << i;
  // Each pair is named once, whichever way round it is met.
  EXPECT_NE(r.summary.find(std::to_string(rewritten.size()) + " pairs passed over"), std::string::npos) << r.summary;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CoarseClock, ::testing::Values("ext2", "exfat"));

// Where the file system offers no O_TMPFILE (exFAT through FUSE) the script is
// written under a work name: a second interrupt, at whatever moment it comes,
// removes it as the process ends.
TEST(RunGuard, SecondInterruptOnExfatLeavesNoWorkName) {
  if (const std::string why = e2e::cannot_mount("exfat"); !why.empty())
    GTEST_SKIP() << why;
  e2e::TempDir images, dir;
  e2e::Mounted mnt(images.path() / "fs.img", dir.path(), "exfat"); // the run's working directory
  if (!mnt.why_not().empty())
    GTEST_SKIP() << mnt.why_not() << ": no loop device or FUSE here";
  write_pairs(dir.path(), "d", 200);
  // The line ignored is told after the script is opened, before the walk.
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\njunk\n");
  auto work_name_there = [&dir] {
    for (const auto &e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".twinsweep.cmd-"))
        return true;
    return false;
  };
  for (int trial = 0; trial < 40; ++trial) {
    {
      e2e::Started run(dir);
      // Every other trial the signals wait until the script is being written,
      // and the second until the first has been taken (two pending merge).
      const bool bWait = trial % 2 == 1;
      if (bWait) {
        ASSERT_TRUE(run.wait_for_err("ignored"));
        ASSERT_TRUE(work_name_there());
      }
      ::kill(run.pid(), SIGINT);
      if (bWait)
        e2e::wait_signal_taken(run.pid(), SIGINT);
      ::kill(run.pid(), SIGINT);
      run.finish();
    }
    ASSERT_FALSE(work_name_there()) << "trial " << trial;
  }
}
