// What unattended mode must hold on a tree others write to, and on a machine
// short of threads: the file removed is the file checked, every content keeps a
// copy, and nothing outside the listed trees is touched. Each test runs the real
// binary. (A change that puts the modification time back is in the hostile
// tests' changed-before-decision table.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "e2e.h"

namespace fs = std::filesystem;

namespace {

// Every regular file below root (no link followed), by path, with its bytes.
std::map<std::string, std::string> contents(const fs::path &root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_symlink() && it->is_regular_file())
      out[fs::relative(it->path(), root).string()] = e2e::slurp(it->path());
  out.erase("twinsweep.cmd");
  return out;
}

std::set<std::string> distinct(const std::map<std::string, std::string> &files) {
  std::set<std::string> s;
  for (const auto &[path, bytes] : files)
    s.insert(bytes);
  return s;
}

// Swaps two names back and forth (rename with exchange) until told to stop,
// always leaving them as they were. Runs in a child process; with a trigger, it
// starts once that file is gone.
class Swapper {
public:
  Swapper(const fs::path &dir, std::initializer_list<std::pair<std::string, std::string>> pairs,
          const std::string &trigger = "") {
    stop_ = static_cast<std::atomic<int> *>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (stop_) std::atomic<int>(0);
    pid_ = ::fork();
    if (pid_ != 0)
      return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    long swaps = 0;
    struct stat st {};
    while (!trigger.empty() && ::lstat((dir / trigger).c_str(), &st) == 0 && stop_->load() == 0 &&
           std::chrono::steady_clock::now() < until) {
    }
    while (stop_->load() == 0 && std::chrono::steady_clock::now() < until) {
      for (const auto &[a, b] : pairs) {
        const fs::path pa = dir / a, pb = dir / b;
        if (::renameat2(AT_FDCWD, pa.c_str(), AT_FDCWD, pb.c_str(), RENAME_EXCHANGE) == 0) {
          ++swaps;
          while (::renameat2(AT_FDCWD, pa.c_str(), AT_FDCWD, pb.c_str(), RENAME_EXCHANGE) != 0) {
          }
        }
      }
    }
    ::_exit(swaps > 0 ? 0 : 1);
  }
  ~Swapper() { stop(); }
  // Stops the swapping; true when it swapped at least once.
  bool stop() {
    if (!stop_)
      return false;
    stop_->store(1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::munmap(stop_, sizeof(std::atomic<int>));
    stop_ = nullptr;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

private:
  std::atomic<int> *stop_ = nullptr;
  pid_t pid_ = -1;
};

// Copies in t/a and t/b (t/a's go), unique files in u with the same names, and
// copies of t/b's files in outside/. While twinsweep walks, and again while it
// removes t/a's copies, t/a is swapped again and again with u, and with a link
// to outside. The swapping starts at once, or once the first removal is done
// (the parameter: the file whose removal starts it, "" for none); each way is a
// test of its own, so that both run in parallel. Returns whether any swap
// happened while the run went on.
bool swapped_during_run(const char *trigger) {
  e2e::TempDir dir;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    const std::string name = "/f" + std::to_string(i) + ".jpg", copy = "copy " + std::to_string(i);
    for (const char *d : {"t/a", "t/b", "outside"})
      dir.write(d + name, copy);
    dir.write("u" + name, "unique " + std::to_string(i));
  }
  fs::create_directory_symlink("../outside", dir.path() / "t" / "l");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=t\nFILENAMES=jpg\nRECURSIVE=yes\nUNATTENDED=yes\n");
  const auto before = contents(dir.path());

  Swapper swapper(dir.path(), {{"t/a", "u"}, {"t/a", "t/l"}}, trigger);
  const e2e::Result r = e2e::run(dir, 300);
  const bool bSwapped = swapper.stop();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.script, e2e::kScriptHeader);

  const auto after = contents(dir.path());
  EXPECT_EQ(distinct(after), distinct(before)) << "a content lost its last copy";
  std::size_t removed = 0;
  for (const auto &[path, bytes] : before) {
    const auto it = after.find(path);
    if (path.rfind("t/", 0) != 0) {
      EXPECT_TRUE(it != after.end() && it->second == bytes) << path << " outside the listed tree was touched";
    } else if (it == after.end()) {
      ++removed; // t/b's too, when the walk met t/a under the link's name, after t/b
    }
  }
  if (*trigger) {
    EXPECT_GT(removed, 0u);
    EXPECT_FALSE(after.count(trigger)) << trigger << " was not removed: " << r.err;
  }
  return bSwapped;
}

class SafetySwap : public ::testing::TestWithParam<const char *> {};

TEST_P(SafetySwap, DirectorySwappedDuringUnattendedRunLosesNothing) {
  // On a loaded machine the swapping process may get no processor before the
  // run ends: such a run proves nothing, and is made again on a new tree.
  const int tries = 5;
  bool bSwapped = false;
  for (int n = 0; n < tries && !bSwapped && !HasFailure(); ++n)
    bSwapped = swapped_during_run(GetParam());
  if (!HasFailure()) {
    EXPECT_TRUE(bSwapped) << "the swaps never happened, in " << tries << " runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Safety, SafetySwap, ::testing::Values("", "t/a/f0.jpg"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(*info.param ? "FromTheFirstRemoval" : "FromTheStart");
                         });

// Both files of an MD5 collision pair match one offline database record by its
// text, and their bytes differ: at most one can be what the archive holds.
TEST(Safety, OfflineRecordMatchingTwoContentsDeletesNeither) {
  const std::string a = e2e::fixture("md5-collision-a.bin"), b = e2e::fixture("md5-collision-b.bin");
  ASSERT_NE(a, b);
  ASSERT_EQ(e2e::md5hex(a), e2e::md5hex(b));
  for (const bool bUnattended : {false, true}) {
    e2e::TempDir dir;
    dir.write("in/a.bin", a);
    dir.write("in/b.bin", b);
    dir.write("twinsweep.dat", "archive/gone.bin;" + e2e::md5hex(a) + "\n");
    dir.write("TWINSWEEP.CFG",
              std::string("DIRECTORIES=in\nFILENAMES=bin\nKILLONLY=in/\n") + (bUnattended ? "UNATTENDED=yes\n" : ""));
    const e2e::Result r = e2e::run(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ReadSettings dirs : <in>\nDB File # 0 archive/gone.bin=" + e2e::md5hex(a) +
                         "\nSearching Directory <in>\nmax Runs 6 \n");
    EXPECT_EQ(r.script, e2e::kScriptHeader);
    EXPECT_TRUE(dir.exists("in/a.bin"));
    EXPECT_TRUE(dir.exists("in/b.bin"));
    EXPECT_NE(r.err.find("archive/gone.bin: scanned files of different content share its MD5"), std::string::npos)
        << r.err;

    // With one of them alone, the fingerprint decides as before.
    std::remove((dir.path() / "in/b.bin").c_str());
    const e2e::Result one = e2e::run(dir);
    EXPECT_NE(one.out.find("in/a.bin = archive/gone.bin\n"), std::string::npos) << one.out;
    EXPECT_EQ(dir.exists("in/a.bin"), !bUnattended);
  }
}

// A tree of copies gives the same output with threads to spare or none at all.
TEST(Safety, NoThreadToSpareSameResult) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null && command -v prlimit >/dev/null") != 0)
    GTEST_SKIP() << "needs root, setpriv and prlimit to run user nobody under a process limit";
  auto build = [](const e2e::TempDir &dir) {
    for (int i = 0; i < 400; ++i)
      dir.write("d/s" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".jpg",
                "content " + std::to_string(i % 50) + std::string(static_cast<std::size_t>(i % 50) * 10, 'x'));
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\nRECURSIVE=yes\n");
    fs::permissions(dir.path(), fs::perms::all);
    e2e::sh(dir, "chmod -R a+rwX .");
  };
  e2e::TempDir normal, starved;
  build(normal);
  build(starved);
  const std::string bin = e2e::quoted(e2e::binary_for_nobody());
  const e2e::Result want = e2e::run_with(normal, e2e::kAsNobody + bin);
  const e2e::Result got = e2e::run_with(starved, e2e::kAsNobody + "prlimit --nproc=1:1 " + bin);
  ASSERT_EQ(want.status, 0) << want.err;
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.script, want.script);
  EXPECT_NE(want.script.find("rm --"), std::string::npos);
}

// Faults around the run's own files and streams.
TEST(Safety, OwnFilesAndStreams) {
  {
    // Standard output that cannot be written: in kill-only mode it is the record
    // of what went.
    e2e::TempDir dir;
    dir.write("d/a.jpg", "x");
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\n");
    const e2e::Result r = e2e::run_with(dir, "sh -c " + e2e::quoted(e2e::quoted(e2e::binary()) + " >/dev/full"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
  }
  // A FIFO named like one of the three files never blocks the run.
  struct Row {
    const char *name;
    int status;
    const char *err;
  };
  for (const Row &row : {Row{"TWINSWEEP.CFG", 0, "cannot read TWINSWEEP.CFG: not a regular file"},
                         Row{"twinsweep.dat", 0, "cannot read twinsweep.dat: not a regular file"},
                         Row{"twinsweep.cmd", 1, "cannot create twinsweep.cmd: not a regular file"}}) {
    e2e::TempDir dir;
    if (std::string(row.name) != "TWINSWEEP.CFG")
      dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\n");
    ASSERT_EQ(::mkfifo((dir.path() / row.name).c_str(), 0600), 0);
    const e2e::Result r = e2e::run(dir, 20);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.err;
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
  }
  {
    // A database line of a megabyte with escape sequences: named in a few
    // hundred bytes, its control bytes escaped.
    e2e::TempDir dir;
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\n");
    dir.write("twinsweep.dat", "\x1b[2J\x07" + std::string(1 << 20, 'p') + ";0123\n");
    const e2e::Result r = e2e::run(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.err.size(), 1000u) << r.err.substr(0, 400);
    EXPECT_NE(r.err.find("\\x1b[2J\\x07ppp"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  }
}

} // namespace
