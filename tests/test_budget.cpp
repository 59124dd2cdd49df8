// The result never depends on the thread count or on an open-file limit of 32
// or more: the walk, the head start and the comparison share one
// descriptor budget. Each run is a child process with its own limit, running the
// stages through run_stages as main does; its standard output and script are
// compared with those of the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

#include "e2e.h"
#include "twinsweep/content.h"
#include "twinsweep/database.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/resolve.h"
#include "twinsweep/run.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/uring.h"
#include "twinsweep/walk.h"

namespace {

// 600 files of 50 contents in two directories, and a few large copies that are
// read side by side.
void build(const e2e::TempDir &dir) {
  for (int i = 0; i < 300; ++i)
    for (const char *d : {"a/", "b/"})
      dir.write(d + std::to_string(i) + ".jpg", "content " + std::to_string(i % 50) + std::string(i % 50, 'x'));
  for (int i = 0; i < 40; ++i)
    dir.write("b/big" + std::to_string(i) + ".jpg", std::string(200000, static_cast<char>('a' + i % 3)));
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=a;b\nFILENAMES=jpg\n");
}

// Runs the stages in a child under the given limit and thread count; returns
// its standard output, or "failed" when it did not end well.
// Makes openat2 fail with ENOSYS in this thread and every thread it starts, as
// an old kernel or a container's filter would. Returns false when it cannot.
bool refuse_openat2() {
#ifdef __NR_openat2
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  return false;
#endif
}

std::string run_child(const e2e::TempDir &dir, rlim_t limit, unsigned threads, bool bRings = true,
                      int ringFailsAfter = -1, bool bNoOpenat2 = false) {
  const std::string outPath = (dir.path() / "child.out").string();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::chdir(dir.path().c_str()) != 0)
      ::_exit(2);
    ::close(out);
    // Descriptors the test process holds are not the program's to use.
    for (int fd = 3; fd < 1024; ++fd)
      ::close(fd);
    const struct rlimit rl = {limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
      ::_exit(3);
    if (bNoOpenat2 && !refuse_openat2())
      ::_exit(7);
    RUNSTATE &run = reset_state();
    set_reader_threads(threads);
    set_uring_enabled(bRings);
    set_uring_failure(ringFailsAfter);
    // The stages as main runs them; the ledger has every descriptor back, and
    // never held more than the budget.
    const int rc = run_stages(run);
    release_run(run);
    const FD_COUNTS fds = fd_counts();
    if (fds.held != 0 || fds.peak > fd_budget()) {
      std::fprintf(stderr, "descriptors left open %zu, peak %zu, budget %zu\n", fds.held, fds.peak, fd_budget());
      ::_exit(6);
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "failed";
  return e2e::slurp(outPath);
}

TEST(DescriptorBudget, SameResultUnderAnyLimitAndThreadCount) {
  e2e::TempDir dir;
  build(dir);
  const e2e::Result want = e2e::run(dir);
  ASSERT_EQ(want.status, 0);
  ASSERT_NE(want.script.find("rm --"), std::string::npos);
  for (const rlim_t limit : {32, 64})
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(threads) + " threads");
      EXPECT_EQ(run_child(dir, limit, threads), want.out);
      EXPECT_EQ(dir.read("twinsweep.cmd"), want.script);
    }
}

// Reads and closes go through a ring where the kernel offers one, else one call
// each: the same result either way.
TEST(DescriptorBudget, SameResultWithAndWithoutRings) {
  e2e::TempDir dir;
  build(dir);
  const e2e::Result want = e2e::run(dir);
  ASSERT_EQ(want.status, 0);
  for (const bool bRings : {true, false}) {
    SCOPED_TRACE(bRings ? "rings" : "no rings");
    EXPECT_EQ(run_child(dir, 4096, 4, bRings), want.out);
    EXPECT_EQ(dir.read("twinsweep.cmd"), want.script);
  }
}

// A ring that fails with requests in flight is drained before it is given up:
// the reads it took still count, the rest are made one by one, and every
// descriptor it was to close is closed once.
TEST(DescriptorBudget, SameResultWhenARingFailsMidway) {
  e2e::TempDir dir;
  build(dir);
  const e2e::Result want = e2e::run(dir);
  ASSERT_EQ(want.status, 0);
  for (const int after : {0, 1, 3}) {
    SCOPED_TRACE("the ring fails after " + std::to_string(after) + " calls");
    EXPECT_EQ(run_child(dir, 64, 4, true, after), want.out);
    EXPECT_EQ(dir.read("twinsweep.cmd"), want.script);
  }
}

// Where the kernel refuses openat2 (to the workers too), directories below a
// start directory are opened one component at a time: the same result, in
// script and in unattended mode.
TEST(DescriptorBudget, SameResultWithoutOpenat2) {
  for (const char *mode : {"", "UNATTENDED=yes\n"}) {
    SCOPED_TRACE(*mode ? "unattended" : "script");
    e2e::TempDir dir;
    for (int i = 0; i < 120; ++i)
      dir.write("t/d" + std::to_string(i % 12) + "/s/f" + std::to_string(i) + ".jpg", "copy " + std::to_string(i % 7));
    dir.write("TWINSWEEP.CFG", std::string("DIRECTORIES=t\nFILENAMES=jpg\nRECURSIVE=yes\n") + mode);
    const e2e::Result want = e2e::run(dir);
    ASSERT_EQ(want.status, 0);
    const std::string wantScript = want.script;
    // The run removed its copies: put the tree back as it was.
    for (int i = 0; i < 120; ++i)
      dir.write("t/d" + std::to_string(i % 12) + "/s/f" + std::to_string(i) + ".jpg", "copy " + std::to_string(i % 7));
    EXPECT_EQ(run_child(dir, 4096, 4, true, -1, true), want.out);
    EXPECT_EQ(dir.read("twinsweep.cmd"), wantScript);
  }
}

std::size_t entries(const char *dir) {
  std::size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// A walk in this process hands descriptors to the head start (the database
// has fingerprints: every file is opened and read during the walk);
// reset_state() ends both: no thread and no descriptor is left behind.
TEST(DescriptorBudget, ResetLeavesNoThreadOrDescriptor) {
  e2e::TempDir dir;
  build(dir);
  const std::size_t fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  {
    e2e::InDir in(dir.path());
    reset_state();
    set_reader_threads(4);
    ASSERT_EQ(read_settings(SETTINGS_FILE), 0);
    dir.write("twinsweep.dat", "/offline/z.jpg;0123456789abcdef0123456789abcdef\n");
    read_database(DATABASE_FILE);
    scan_directories(); // no comparison: the head start still holds what it was handed
    EXPECT_GT(entries("/proc/self/task"), threads);
    reset_state();
    set_reader_threads(0);
  }
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
}

// Unattended removals keep the directories they checked open; reset_state()
// closes them.
TEST(DescriptorBudget, ResetAfterRemovalsLeavesNoDescriptor) {
  e2e::TempDir dir;
  build(dir);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=a;b\nFILENAMES=jpg\nUNATTENDED=yes\n");
  const std::size_t fds = entries("/proc/self/fd");
  {
    e2e::InDir in(dir.path());
    RUNSTATE &run = reset_state();
    EXPECT_EQ(run_stages(run), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a/0.jpg")); // a copy of b/0.jpg, removed
    EXPECT_GT(fd_counts().held, 0u);                               // the directories the removals keep open
    release_run(run);
    EXPECT_EQ(fd_counts().held, 0u);
    reset_state();
  }
  EXPECT_EQ(entries("/proc/self/fd"), fds);
}

} // namespace
