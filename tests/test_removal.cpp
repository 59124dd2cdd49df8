// Unattended removals against writers of the kept copies: each copy is moved
// aside, compared with its kept copy byte by byte and only then removed. A
// writer racing the removals, and one file under two names: no content loses
// its last copy. Each test runs the real binary (test_removal_aside.cpp: a
// change at the point where the copy is aside).
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "mounted.h"

namespace fs = std::filesystem;

namespace {

// Pairs of copies base/pNNNN_1.x and base/pNNNN_2.x, 64 bytes each, each pair
// with bytes of its own: each _1 goes in favour of its _2.
std::string pair_name(const std::string &base, int i, int copy) {
  char name[64];
  std::snprintf(name, sizeof name, "%s/p%04d_%d.x", base.c_str(), i, copy);
  return name;
}
std::string pair_bytes(const std::string &base, int i, const std::string &what) {
  std::string text = base + " " + std::to_string(i) + " " + what;
  text.resize(64, '.');
  return text;
}
void write_pairs(const e2e::TempDir &dir, const std::string &base, int n) {
  for (int i = 0; i < n; ++i)
    for (int copy = 1; copy <= 2; ++copy)
      dir.write(pair_name(base, i, copy), pair_bytes(base, i, "original"));
}

bool has_name(const fs::path &p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Rewrites the kept copies (_2) of the pairs 1 to n-1 during a run, each with
// other bytes of its size and its times put back, round after round, from the
// moment the first copy (pair 0's _1) leaves its name until told to stop. After
// each rewrite it notes the pair when the other copy still has its name: any
// removal of that copy comes after the rewrite was complete, and loses the
// pair's bytes. Runs in a child process.
class Racer {
public:
  Racer(const fs::path &top, const std::string &base, int n) : n_(n) {
    shared_ = static_cast<Shared *>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (shared_) Shared();
    marked_ = static_cast<char *>(
        ::mmap(nullptr, static_cast<std::size_t>(n), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pid_ = ::fork();
    if (pid_ != 0)
      return;
    const int in = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(in, (top / base).c_str(), IN_MOVED_FROM | IN_DELETE);
    const fs::path trigger = top / pair_name(base, 0, 1);
    while (has_name(trigger) && shared_->stop.load() == 0) {
      struct pollfd p {
        in, POLLIN, 0
      };
      char events[4096];
      if (::poll(&p, 1, 100) > 0 && ::read(in, events, sizeof events) < 0)
        ::_exit(2);
    }
    for (int round = 0; shared_->stop.load() == 0; ++round)
      for (int i = 1; i < n && shared_->stop.load() == 0; ++i) {
        const fs::path goes = top / pair_name(base, i, 1), kept = top / pair_name(base, i, 2);
        if (!has_name(goes))
          continue;
        const int fd = ::open(kept.c_str(), O_WRONLY);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
          ::_exit(3);
        const std::string bytes = pair_bytes(base, i, "rewritten " + std::to_string(round));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
            ::futimens(fd, times) != 0 || ::close(fd) != 0)
          ::_exit(4);
        shared_->rewrites.fetch_add(1);
        if (has_name(goes))
          marked_[i] = 1;
      }
    ::_exit(0);
  }
  ~Racer() {
    stop();
    ::munmap(marked_, static_cast<std::size_t>(n_));
    ::munmap(shared_, sizeof(Shared));
  }
  Racer(const Racer &) = delete;
  Racer &operator=(const Racer &) = delete;

  // Stops the rewrites; false when the racer failed.
  bool stop() {
    if (pid_ <= 0)
      return true;
    shared_->stop.store(1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  long rewrites() const { return shared_->rewrites.load(); }
  // The pairs rewritten while their other copy had its name.
  std::vector<int> marked() const {
    std::vector<int> out;
    for (int i = 0; i < n_; ++i)
      if (marked_[i])
        out.push_back(i);
    return out;
  }

private:
  struct Shared {
    std::atomic<int> stop{0};
    std::atomic<long> rewrites{0};
  };
  Shared *shared_ = nullptr;
  char *marked_ = nullptr; // by pair
  pid_t pid_ = -1;
  int n_;
};

} // namespace

// (The racer's pairs, per file system: exFAT goes through FUSE, and is slow.)
class SafetyRacer : public ::testing::TestWithParam<std::string> {};

TEST_P(SafetyRacer, KeptCopiesRewrittenDuringRemovalsLoseNothing) {
  const std::string kind = GetParam();
  std::string why;
  if (kind != "ext4" && !(why = e2e::cannot_mount(kind)).empty())
    GTEST_SKIP() << why;
  const int n = kind == "exfat" ? 400 : 2000;
  // On a loaded machine the racer may get no processor before the removals are
  // over: such a run proves nothing, and is made again on a new tree.
  int raced = 0;
  for (int attempt = 0; attempt < 5 && raced == 0 && !HasFailure(); ++attempt) {
    e2e::TempDir dir, images;
    std::unique_ptr<e2e::Mounted> mnt;
    std::string base = "d";
    if (kind != "ext4") {
      mnt = std::make_unique<e2e::Mounted>(images.path() / "fs.img", dir.path() / "m", kind);
      if (!mnt->why_not().empty())
        GTEST_SKIP() << mnt->why_not() << ": no loop device or FUSE here";
      base = "m/d";
    }
    write_pairs(dir, base, n);
    dir.write("TWINSWEEP.CFG", "DIRECTORIES=" + base + "\nFILENAMES=x\nUNATTENDED=yes\n");
    Racer racer(dir.path(), base, n);
    const e2e::Result r = e2e::run(dir, 300);
    EXPECT_TRUE(racer.stop());
    EXPECT_EQ(r.status, 0) << r.err;
    int lost = 0;
    for (int i : racer.marked())
      if (!has_name(dir.path() / pair_name(base, i, 1))) {
        ++lost;
        ADD_FAILURE() << pair_name(base, i, 1) << " was removed after its kept copy had been rewritten";
      }
    EXPECT_EQ(lost, 0) << racer.marked().size() << " pairs rewritten before their removal, " << racer.rewrites()
                       << " rewrites";
    // Every copy removed is named, and each removal had its kept copy as it was.
    for (int i = 0; i < n; ++i) {
      const std::string goes = pair_name(base, i, 1);
      EXPECT_EQ(has_name(dir.path() / goes), r.removed.find("removed " + goes + " ") == std::string::npos) << goes;
    }
    EXPECT_TRUE(e2e::aside_names(dir.path() / base).empty());
    raced = static_cast<int>(racer.marked().size());
  }
  EXPECT_GT(raced, 0) << "the racer never rewrote a kept copy before its removal, in 5 runs";
}

INSTANTIATE_TEST_SUITE_P(Safety, SafetyRacer, ::testing::Values("ext4", "exfat", "ext2"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// exFAT through exfat-fuse gives each spelling of a name an inode of its own:
// d/x.jpg and D/x.jpg, or a database line's D/Y1.JPG beside d/y1.jpg, are one
// file. Once the copy is moved aside the other name cannot be opened: nothing
// goes.
TEST(Safety, OneFileUnderTwoSpellingsStays) {
  if (const std::string why = e2e::cannot_mount("exfat"); !why.empty())
    GTEST_SKIP() << why;
  e2e::TempDir dir, images;
  e2e::Mounted mnt(images.path() / "fs.img", dir.path() / "m", "exfat");
  if (!mnt.why_not().empty())
    GTEST_SKIP() << mnt.why_not() << ": no loop device or FUSE here";
  const std::string photo = "the only copy of a photo";
  struct Row {
    const char *cfg, *dat;
  };
  int n = 0;
  for (const Row &row : {Row{"DIRECTORIES=d;D\n", ""}, Row{"DIRECTORIES=d\n", "D/X.JPG"},
                         Row{"DIRECTORIES=d\nKILLONLY=d/\n", "D/X.JPG"}}) {
    SCOPED_TRACE(std::string(row.cfg) + row.dat);
    // Each case in a folder of its own, its working directory.
    const std::string top = "m/" + std::to_string(n++);
    dir.write(top + "/d/x.jpg", photo);
    dir.write(top + "/twinsweep.dat", *row.dat ? std::string(row.dat) + ";" + e2e::md5hex(photo) + "\n" : "");
    dir.write(top + "/TWINSWEEP.CFG", std::string(row.cfg) + "FILENAMES=jpg\nUNATTENDED=yes\n");
    const e2e::Result r =
        e2e::run_with(dir, "sh -c " + e2e::quoted("cd " + top + " && exec " + e2e::quoted(e2e::binary())));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.removed, "");
    EXPECT_EQ(e2e::slurp(dir.path() / top / "d/x.jpg"), photo) << r.err;
    EXPECT_TRUE(e2e::aside_names(dir.path() / top / "d").empty());
  }
}
