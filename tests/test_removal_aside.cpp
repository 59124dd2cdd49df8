// Unattended removals with a change made at the exact point where the copy
// that goes is aside (the run is held there by a preloaded library), and a
// copy left aside by a run that ended. Each test runs the real binary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace fs = std::filesystem;

namespace {

// A run of the binary stopped right after it moved d/a.x aside (or, for a
// binary that removes at once, right before the removal), while the test acts.
class PausedRun {
public:
  explicit PausedRun(const e2e::TempDir &dir) {
    for (const char *fifo : {"paused", "resume"})
      ::mkfifo((io_.path() / fifo).c_str(), 0600);
    paused_ = ::open((io_.path() / "paused").c_str(), O_RDWR | O_CLOEXEC);
    const std::string command = "env ASAN_OPTIONS=\"${ASAN_OPTIONS}:verify_asan_link_order=0\" LD_PRELOAD=" +
                                e2e::quoted(TWINSWEEP_PAUSE_SHIM) +
                                " TWINSWEEP_PAUSE_NAME=a.x TWINSWEEP_PAUSE_DIR=" + e2e::quoted(io_.path().string()) +
                                " " + e2e::quoted(e2e::binary());
    thread_ = std::thread([this, &dir, command] {
      result_ = e2e::run_with(dir, command);
      done_.store(true);
    });
  }
  ~PausedRun() {
    resume();
    if (thread_.joinable())
      thread_.join();
    ::close(paused_);
  }
  PausedRun(const PausedRun &) = delete;
  PausedRun &operator=(const PausedRun &) = delete;

  // Waits for the pause: the process id of the run, or -1 when it ended first.
  int wait() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      struct pollfd p {
        paused_, POLLIN, 0
      };
      if (::poll(&p, 1, 100) <= 0) {
        if (done_.load())
          return -1;
        continue;
      }
      char buf[32];
      const ssize_t n = ::read(paused_, buf, sizeof buf);
      if (n > 0)
        line.append(buf, static_cast<std::size_t>(n));
    }
    return std::stoi(line);
  }
  void resume() {
    if (bResumed_)
      return;
    bResumed_ = true;
    if (done_.load())
      return;
    // The run opens the FIFO to wait on it, unless it ended (a signal).
    const fs::path resume = io_.path() / "resume";
    for (;;) {
      const int fd = ::open(resume.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (done_.load())
        return;
      ::poll(nullptr, 0, 10);
    }
  }
  const e2e::Result &finish() {
    resume();
    thread_.join();
    return result_;
  }

private:
  e2e::TempDir io_;
  int paused_ = -1;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool bResumed_ = false;
  e2e::Result result_;
};

// Sends sig to pid and waits until it is no longer pending: the handler ran.
void signal_and_wait(int pid, int sig) {
  ::kill(pid, sig);
  const unsigned long long bit = 1ULL << (sig - 1);
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long pending = 0;
    bool bEnded = false;
    while (std::getline(status, line))
      if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
        pending |= std::stoull(line.substr(7), nullptr, 16);
      else if (line.starts_with("State:"))
        bEnded = line.find('Z') != std::string::npos;
    if (!status.eof() || bEnded || (pending & bit) == 0)
      return;
    std::this_thread::yield();
  }
}

} // namespace

// What happens to the kept copy while the copy that goes is aside, done at that
// exact point: the comparison after the move sees every change, whether times
// moved or not, and the copy is put back.
TEST(Safety, KeptCopyChangedWhileTheCopyIsAside) {
  if (!fs::exists(TWINSWEEP_PAUSE_SHIM))
    GTEST_SKIP() << "the preloaded library is not built";
  const std::string bytes(100000, 'o');
  struct Row {
    const char *what;
    std::function<void(const e2e::TempDir &, int pid, unsigned char *map)> act;
    const char *err; // a line of standard error ("" when the copy goes)
  };
  const Row rows[] = {
      {"a write through a shared writable mapping (no time moves)",
       [](const e2e::TempDir &, int, unsigned char *map) { map[50000] = 'X'; },
       "d/a.x not deleted in favour of d/b.x: the files differ in content; skipped\n"},
      {"a write with the times put back (the change time moves)",
       [](const e2e::TempDir &dir, int, unsigned char *) {
         const fs::path kept = dir.path() / "d/b.x";
         struct stat st {};
         ::stat(kept.c_str(), &st);
         const int fd = ::open(kept.c_str(), O_WRONLY);
         (void)!::pwrite(fd, "X", 1, 99999);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::futimens(fd, times);
         ::close(fd);
       },
       "d/a.x not deleted in favour of d/b.x: d/b.x changed since it was found; skipped\n"},
      {"the kept copy removed", [](const e2e::TempDir &dir, int, unsigned char *) { fs::remove(dir.path() / "d/b.x"); },
       "d/a.x not deleted in favour of d/b.x: d/b.x vanished as the copy was moved aside: one file under two names, "
       "or removed meanwhile; skipped\n"},
      {"the kept copy replaced by another file of its bytes",
       [&bytes](const e2e::TempDir &dir, int, unsigned char *) {
         dir.write("d/other", bytes);
         fs::rename(dir.path() / "d/other", dir.path() / "d/b.x");
       },
       "d/a.x not deleted in favour of d/b.x: d/b.x changed since it was found; skipped\n"},
      {"two interrupts: the removal completes and is named first",
       [](const e2e::TempDir &, int pid, unsigned char *) {
         signal_and_wait(pid, SIGINT);
         signal_and_wait(pid, SIGINT);
       },
       ""},
      {"a new file at the copy's name, and the kept copy removed: the copy cannot go back",
       [&bytes](const e2e::TempDir &dir, int, unsigned char *) {
         dir.write("d/a.x", bytes);
         fs::remove(dir.path() / "d/b.x");
       },
       "cannot remove d/a.x: it was moved aside as d/.twinsweep-aside.a.x to be compared with d/b.x, and cannot be "
       "moved back: File exists; rename it back\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    e2e::TempDir dir;
    dir.write("d/a.x", bytes);
    dir.write("d/b.x", bytes);
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\nUNATTENDED=yes\n");
    // Mapped and written to before the run: the page stays writable, and a
    // write to it later moves no time.
    const int fd = ::open((dir.path() / "d/b.x").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto *map = static_cast<unsigned char *>(::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED);
    map[50000] = 'o';
    PausedRun run(dir);
    const int pid = run.wait();
    ASSERT_GT(pid, 0) << "the run never moved d/a.x aside";
    row.act(dir, pid, map);
    const e2e::Result r = run.finish();
    ::munmap(map, bytes.size());
    ::close(fd);
    const bool bStranded = std::string(row.err).find("cannot be moved back") != std::string::npos;
    EXPECT_EQ(e2e::aside_names(dir.path() / "d"),
              bStranded ? std::vector<std::string>{".twinsweep-aside.a.x"} : std::vector<std::string>{});
    if (bStranded) {
      EXPECT_TRUE(dir.read("d/.twinsweep-aside.a.x") == bytes);
      EXPECT_NE(r.summary.find("1 removal failed"), std::string::npos) << r.summary;
    }
    if (*row.err) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(dir.read("d/a.x") == bytes) << "the copy is gone, or not put back as it was";
      EXPECT_EQ(r.removed, "");
      EXPECT_EQ(r.err, std::string("twinsweep: ") + row.err);
    } else {
      EXPECT_FALSE(dir.exists("d/a.x"));
      EXPECT_EQ(r.removed, "twinsweep: removed d/a.x (copy of d/b.x)\n") << r.err;
      EXPECT_TRUE(dir.read("d/b.x") == bytes);
    }
  }
}

// A copy left aside by a run that ended between the move and the removal is
// named by the next run, in either mode, and left alone: it takes no part. A
// name it takes cannot be taken again: that copy stays.
TEST(Safety, CopyLeftAsideIsReported) {
  for (const bool bUnattended : {false, true}) {
    SCOPED_TRACE(bUnattended ? "unattended" : "script");
    e2e::TempDir dir;
    dir.write("d/.twinsweep-aside.a.x", "copy");
    dir.write("d/.twinsweep-aside~1f", "copy");
    dir.write("d/.twinsweep-aside.b.x", "left");
    dir.write("d/b.x", "copy");
    dir.write("d/c.x", "copy");
    // A name too long to be kept in the name aside: the copy takes a short one.
    const std::string longName = "d/" + std::string(240, 'n');
    dir.write(longName + "1.x", "long");
    dir.write(longName + "2.x", "long");
    dir.write("TWINSWEEP.CFG", std::string("DIRECTORIES=d\nFILENAMES=x\n") + (bUnattended ? "UNATTENDED=yes\n" : ""));
    const e2e::Result r = e2e::run(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string err = "twinsweep: d/.twinsweep-aside.a.x: moved aside by a twinsweep run that ended before it removed "
                      "the copy or put it back; rename it back to d/a.x (a run removes it again if it is a copy); "
                      "skipped\n"
                      "twinsweep: d/.twinsweep-aside.b.x: moved aside by a twinsweep run that ended before it removed "
                      "the copy or put it back; rename it back to d/b.x (a run removes it again if it is a copy); "
                      "skipped\n"
                      "twinsweep: d/.twinsweep-aside~1f: moved aside by a twinsweep run that ended before it removed "
                      "the copy or put it back; rename it back to its name (too long to be kept in this one; a run "
                      "removes it again if it is a copy); skipped\n";
    if (bUnattended)
      err += "twinsweep: cannot remove d/b.x: cannot move it aside: File exists\n";
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.script, e2e::kScriptHeader + (bUnattended ? ""
                                                          : "\n/* d/b.x == d/c.x */ \n\"rm -- \"\"d/b.x\"\"\"\n"
                                                            "\n/* " +
                                                                longName + "1.x == " + longName +
                                                                "2.x */ \n\"rm -- \"\"" + longName + "1.x\"\"\"\n"));
    EXPECT_EQ(r.removed, bUnattended ? "twinsweep: removed " + longName + "1.x (copy of " + longName + "2.x)\n" : "");
    EXPECT_EQ(dir.exists(longName + "1.x"), !bUnattended);
    for (const char *name : {"d/.twinsweep-aside.a.x", "d/.twinsweep-aside~1f", "d/b.x", "d/c.x"})
      EXPECT_EQ(dir.read(name), "copy") << name;
    EXPECT_EQ(dir.read("d/.twinsweep-aside.b.x"), "left");
  }
}
