// A run's standard streams and its limits: closed or failing streams, too little
// memory, few descriptors, huge lines, a second interrupt.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// twinsweep behind a shell that first runs prelude (redirections, ulimit).
std::string behind(const std::string &prelude, const std::string &redirections = "") {
  return "sh -c " + e2e::quoted(prelude + "; exec " + e2e::quoted(e2e::binary()) + " " + redirections);
}

std::size_t work_files_left(const e2e::TempDir &dir) {
  std::size_t n = 0;
  for (const auto &e : fs::directory_iterator(dir.path()))
    n += e.path().filename().string().starts_with(".twinsweep.cmd-") ? 1 : 0;
  return n;
}

std::size_t files_below(const fs::path &p) {
  std::size_t n = 0;
  for (const auto &e : fs::recursive_directory_iterator(p))
    n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Pairs of copies d/aN.jpg and d/bN.jpg, each pair of its own bytes.
void write_pairs(const e2e::TempDir &dir, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    dir.write("d/a" + std::to_string(i) + ".jpg", "pair " + std::to_string(i));
    dir.write("d/b" + std::to_string(i) + ".jpg", "pair " + std::to_string(i));
  }
}

// Closed standard streams are opened on /dev/null: no file of the run takes
// descriptor 1 or 2, so no message lands in the script. In unattended mode
// standard error is the record of every removal: closed, nothing starts; failing,
// the first removal it cannot name is the last.
TEST(Streams, ClosedAndFailingStandardStreams) {
  // A start directory that does not exist is named in a warning; written into
  // the script, this one would make rexx run a command.
  const std::string cfg = "DIRECTORIES=d;nope;\"touch PWNED\"\nFILENAMES=jpg\n";
  struct Row {
    const char *what;
    bool bUnattended;
    const char *redirections;
    int status;
    std::size_t removed; // files of d gone (of 6)
  };
  for (const Row &row : {Row{"script, all closed", false, "<&- >&- 2>&-", 0, 0},
                         Row{"script, standard error closed", false, "2>&-", 0, 0},
                         Row{"unattended, standard output closed", true, ">&-", 0, 3},
                         Row{"unattended, standard error closed", true, "2>&-", 2, 0},
                         Row{"unattended, all closed", true, "<&- >&- 2>&-", 2, 0},
                         Row{"unattended, standard error full", true, "2>/dev/full", 1, 1}}) {
    SCOPED_TRACE(row.what);
    e2e::TempDir dir;
    write_pairs(dir, 3);
    dir.write("TWINSWEEP.CFG", cfg + (row.bUnattended ? "UNATTENDED=YES\n" : ""));
    const e2e::Result r = e2e::run_with(dir, behind("true", row.redirections));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(6 - files_below(dir.path() / "d"), row.removed);
    std::string want = e2e::kScriptHeader;
    if (!row.bUnattended)
      for (int i = 0; i < 3; ++i) {
        const std::string a = "d/a" + std::to_string(i) + ".jpg", b = "d/b" + std::to_string(i) + ".jpg";
        want += "\n/* " + a + " == " + b + " */ \n\"rm -- \"\"" + a + "\"\"\"\n";
      }
    EXPECT_EQ(r.script, want);
    EXPECT_EQ(work_files_left(dir), 0u);
  }
}

// The bytes of the script and standard output do not depend on the descriptor
// limit: a batch or group that finds no descriptor free is read with fewer open.
TEST(Limits, SameResultUnderAnyDescriptorLimit) {
  for (const bool bDatabase : {false, true}) {
    SCOPED_TRACE(bDatabase ? "with a database (every file digested)" : "plain");
    e2e::TempDir dir;
    // One-byte files in 30 directories, 20 contents; a few larger groups read side by side.
    for (int i = 0; i < 3000; ++i)
      dir.write("d/s" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".jpg",
                std::string(1, static_cast<char>('A' + i % 20)));
    for (int i = 0; i < 40; ++i)
      dir.write("d/big/g" + std::to_string(i) + ".jpg", std::string(70000 + i % 2, static_cast<char>('a' + i % 3)));
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\nRECURSIVE=YES\n");
    if (bDatabase)
      dir.write("twinsweep.dat", "elsewhere/x.jpg;" + e2e::md5hex("A") + "\n");
    const e2e::Result want = e2e::run(dir);
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_NE(want.script.find("rm --"), std::string::npos);
    for (const int limit : {16, 12}) {
      SCOPED_TRACE("ulimit -n " + std::to_string(limit));
      const e2e::Result r = e2e::run_with(dir, behind("ulimit -n " + std::to_string(limit)));
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
      EXPECT_EQ(r.err, "") << r.err.substr(0, 2000);
      EXPECT_EQ(r.out, want.out);
      EXPECT_EQ(r.script, want.script);
      EXPECT_EQ(r.summary, want.summary);
    }
  }
}

// Under any limit of address space the run completes as without one, or ends
// with one line and exit status 1, its work file removed and no removal unnamed;
// below what the program itself needs it does not start at all.
TEST(Limits, AddressSpaceLimitCompletesOrEndsCleanly) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer reserves terabytes of address space";
  const std::string oom =
      "twinsweep: out of memory; run stopped: nothing removed after this, twinsweep.cmd holds no deletions\n";
  for (const bool bUnattended : {false, true}) {
    e2e::TempDir ref;
    write_pairs(ref, 300);
    ref.write("TWINSWEEP.CFG", std::string("DIRECTORIES=d\nFILENAMES=jpg\n") + (bUnattended ? "UNATTENDED=YES\n" : ""));
    const e2e::Result want = e2e::run(ref);
    ASSERT_EQ(want.status, 0);
    std::size_t completed = 0, ended = 0;
    // From below what the binary needs to start, past where a small run fits.
    for (int kb = 110000; kb <= 150000; kb += 2000) {
      SCOPED_TRACE((bUnattended ? "unattended, ulimit -v " : "ulimit -v ") + std::to_string(kb));
      e2e::TempDir dir;
      write_pairs(dir, 300);
      dir.write("TWINSWEEP.CFG", e2e::slurp(ref.path() / "TWINSWEEP.CFG"));
      const e2e::Result r = e2e::run_with(dir, behind("ulimit -v " + std::to_string(kb)));
      EXPECT_EQ(work_files_left(dir), 0u);
      const std::size_t gone = 600 - files_below(dir.path() / "d");
      if (r.status == 0) {
        ++completed;
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(r.script, want.script);
        EXPECT_EQ(r.removed, want.removed);
      } else if (r.status == 1 && r.err == oom) {
        ++ended;
        EXPECT_EQ(r.script, e2e::kScriptHeader);
        std::size_t named = 0;
        for (std::size_t at = 0; (at = r.removed.find("removed ", at)) != std::string::npos; ++at)
          ++named;
        EXPECT_EQ(gone, named) << "a removal not named";
      } else {
        // The loader could not map the program: nothing of it ran.
        EXPECT_TRUE(r.status == 127 || r.status == -1 || r.status > 128) << r.status << " " << r.err;
        EXPECT_FALSE(r.err.starts_with("twinsweep: ") || r.err.find("\ntwinsweep: ") != std::string::npos) << r.err;
        EXPECT_EQ(r.script, "");
        EXPECT_EQ(gone, 0u);
      }
    }
    EXPECT_GT(completed, 0u);
    EXPECT_GT(ended, 0u) << "no limit in the range ended the run for want of memory";
  }
}

// Peak resident memory of one run of twinsweep in dir, in KiB; status set.
long peak_kib(const e2e::TempDir &dir, int *status) {
  const std::string bin = e2e::binary();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.path().c_str()) != 0)
      ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  int wstatus = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &wstatus, 0, &ru) != pid)
    return -1;
  *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return ru.ru_maxrss;
}

// A line is never held whole: a settings file or database of one huge line
// takes no more memory than a small one, and the line is reported as too long.
TEST(Limits, HugeLineIsNotHeldInMemory) {
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's own memory hides the figure";
  const std::string huge(20u << 20, 'x');
  struct Row {
    const char *what;
    std::string cfg, dat;
    int status;
    const char *err;
  };
  const std::string plain = "DIRECTORIES=d\nFILENAMES=jpg\n";
  for (const Row &row : {Row{"a comment", "#" + huge + "\n" + plain, "", 0, ""},
                         Row{"a directory list", plain + "DIRECTORIES=" + huge + "\n", "", 1,
                             "TWINSWEEP.CFG line 3 is longer than 1048576 bytes; run stopped"},
                         Row{"a database path", plain, "d/" + huge + ";" + e2e::md5hex("pair 0") + "\n", 0,
                             "twinsweep.dat line 1: path longer than 259 bytes, line skipped: d/xxx"},
                         Row{"a database digest", plain, "d/a0.jpg;" + huge + "\n", 0,
                             "twinsweep.dat line 1: digest longer than 34 bytes, line skipped"}}) {
    SCOPED_TRACE(row.what);
    e2e::TempDir small;
    write_pairs(small, 1);
    small.write("TWINSWEEP.CFG", plain);
    int status = -1;
    const long base = peak_kib(small, &status);
    ASSERT_EQ(status, 0);

    e2e::TempDir dir;
    write_pairs(dir, 1);
    dir.write("TWINSWEEP.CFG", row.cfg);
    if (!row.dat.empty())
      dir.write("twinsweep.dat", row.dat);
    const long peak = peak_kib(dir, &status);
    EXPECT_EQ(status, row.status);
    // The line is 20 MiB; a megabyte or two of it may be held.
    EXPECT_LT(peak, base + 6 * 1024) << "peak " << peak << " KiB, a small run's " << base << " KiB";
    const e2e::Result r = e2e::run(dir);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err.substr(0, 1000);
    EXPECT_LT(r.err.size(), 2000u);
  }
}

// A second interrupt ends the process at once, at whatever moment it comes:
// it never leaves the script's work file behind.
TEST(Limits, SecondInterruptLeavesNoWorkFile) {
  e2e::TempDir dir;
  write_pairs(dir, 400);
  // The line ignored is told after the script is opened, before the walk.
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\njunk\n");
  for (int trial = 0; trial < 60; ++trial) {
    {
      e2e::Started run(dir);
      // Every other trial the signals wait until the script is being written,
      // and the second until the first has been taken (two pending merge).
      const bool bWait = trial % 2 == 1;
      if (bWait) {
        ASSERT_TRUE(run.wait_for_err("ignored"));
      }
      ::kill(run.pid(), SIGINT);
      if (bWait)
        e2e::wait_signal_taken(run.pid(), SIGINT);
      ::kill(run.pid(), SIGINT);
      run.finish();
    }
    ASSERT_EQ(work_files_left(dir), 0u) << "trial " << trial;
  }
}

} // namespace
