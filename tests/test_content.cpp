// Content classes: scanned files are copies exactly when their sizes and bytes
// are equal, whatever their digests, the number of threads or the number of
// files one size group holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "twinsweep/content.h"
#include "twinsweep/database.h"
#include "twinsweep/digest.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/handler.h"
#include "twinsweep/md5.h"
#include "twinsweep/settings.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/uring.h"
#include "twinsweep/walk.h"

namespace {

std::string fixture(const std::string &name) { return e2e::fixture(name); }

using e2e::md5hex;

// Pseudo-random bytes, the same for the same seed.
std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5A);
  return s;
}

// A scan run in process inside a temporary directory, with relative paths (the
// extension is taken from the last dot of the whole path).
class Scan {
public:
  explicit Scan(const e2e::TempDir &dir) : in_(dir) {
    reset_state();
    std::snprintf(settings.szFiles, sizeof settings.szFiles, "bin");
  }
  ~Scan() {
    set_reader_threads(0);
    set_open_budget(0);
    reset_state();
  }
  Scan(const Scan &) = delete;
  Scan &operator=(const Scan &) = delete;

  // Records the files in this order, as the walk would report them.
  void walk(const std::vector<std::string> &paths) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (const std::string &p : paths)
      ProcessFileName(p.c_str());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
  }

  // Compares; returns standard error.
  std::string compare(int bMd5) {
    ::testing::internal::CaptureStderr();
    assign_content_classes(0, bMd5);
    return ::testing::internal::GetCapturedStderr();
  }

  const FILEREC &rec(const std::string &path) const {
    for (std::uint32_t i = 0; i < numfiles; ++i)
      if (path == filetab[i].szFilename)
        return filetab[i];
    ADD_FAILURE() << "no record for " << path;
    static FILEREC none{};
    return none;
  }

private:
  e2e::InDir in_;
};

// The classes as sets of paths (class 0 is listed on its own), for comparing runs.
std::map<std::uint32_t, std::set<std::string>> classes() {
  std::map<std::uint32_t, std::set<std::string>> out;
  for (std::uint32_t i = 0; i < numfiles; ++i)
    out[filetab[i].ulClass].insert(filetab[i].szFilename);
  return out;
}

struct Spec {
  std::string path;
  std::string content;
  std::string group; // files with the same non-empty group are copies
};

// Same-size files that differ at the start, in the middle (beyond the first
// chunk read) or only in the last byte (of the second chunk, or of a third, the
// larger chunks read once the first was alike); copies of each; empty files; a
// file alone by size; a group of three with two copies.
std::vector<Spec> tree() {
  const std::string s = bytes(5000, 1), m = bytes(200000, 2), l = bytes(3 * 65536 + 5, 3), t = bytes(70000, 4),
                    h = bytes(9 * 65536 + 3, 6);
  return {
      {"d/s1.bin", s, "s"},
      {"d/s2.bin", flipped(s, 0), ""},
      {"d/m1.bin", m, "m"},
      {"d/m2.bin", flipped(m, 100000), ""},
      {"d/l1.bin", l, "l"},
      {"d/l2.bin", flipped(l, l.size() - 1), ""},
      {"d/sub/s3.bin", s, "s"},
      {"d/sub/m3.bin", m, "m"},
      {"d/sub/l3.bin", l, "l"},
      {"d/h1.bin", h, "h"},
      {"d/h2.bin", flipped(h, h.size() - 1), ""},
      {"d/sub/h3.bin", h, "h"},
      {"d/e1.bin", "", "e"},
      {"d/sub/e2.bin", "", "e"},
      {"d/alone.bin", bytes(777, 5), ""},
      {"d/t1.bin", t, "t"},
      {"d/t2.bin", flipped(t, 69999), ""},
      {"d/t3.bin", t, "t"},
      {"d/c/a.bin", fixture("md5-collision-a.bin"), ""},
      {"d/c/b.bin", fixture("md5-collision-b.bin"), ""},
  };
}

void write_tree(const e2e::TempDir &dir, const std::vector<Spec> &specs) {
  for (const Spec &f : specs)
    dir.write(f.path, f.content);
}

std::vector<std::string> paths_of(const std::vector<Spec> &specs) {
  std::vector<std::string> p;
  for (const Spec &f : specs)
    p.push_back(f.path);
  return p;
}

// Checks the classes against the groups of the table: copies share a non-zero
// class, everything else is alone.
void expect_classes(const Scan &scan, const std::vector<Spec> &specs) {
  for (const Spec &a : specs) {
    const FILEREC &ra = scan.rec(a.path);
    EXPECT_NE(ra.ulClass, 0u) << a.path;
    for (const Spec &b : specs) {
      if (&a == &b)
        continue;
      const bool bCopies = !a.group.empty() && a.group == b.group;
      EXPECT_EQ(ra.ulClass == scan.rec(b.path).ulClass, bCopies) << a.path << " and " << b.path;
    }
  }
}

TEST(Content, MD5CollisionPairIsNeverOneClass) {
  const std::string a = fixture("md5-collision-a.bin"), b = fixture("md5-collision-b.bin");
  ASSERT_EQ(a.size(), 128u);
  ASSERT_NE(a, b);
  ASSERT_EQ(md5hex(a), md5hex(b));
  for (int bMd5 : {0, 1})
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("md5 " + std::to_string(bMd5) + ", threads " + std::to_string(threads));
      e2e::TempDir dir;
      dir.write("d/a.bin", a);
      dir.write("d/b.bin", b);
      dir.write("d/a2.bin", a);
      Scan scan(dir);
      set_reader_threads(threads);
      scan.walk({"d/a.bin", "d/b.bin", "d/a2.bin"});
      EXPECT_EQ(scan.compare(bMd5), "");
      EXPECT_NE(scan.rec("d/a.bin").ulClass, 0u);
      EXPECT_NE(scan.rec("d/b.bin").ulClass, 0u);
      EXPECT_NE(scan.rec("d/a.bin").ulClass, scan.rec("d/b.bin").ulClass);
      EXPECT_EQ(scan.rec("d/a.bin").ulClass, scan.rec("d/a2.bin").ulClass);
      // With MD5 texts, both carry the same text all the same: the bytes decide.
      const std::string want = bMd5 ? "79054025255fb1a26e4bc422aef54eb4" : "";
      EXPECT_EQ(std::string(scan.rec("d/a.bin").szCheck), want);
      EXPECT_EQ(std::string(scan.rec("d/b.bin").szCheck), want);
    }
}

TEST(Content, ClassesByTableWithAnyThreadsAndBudget) {
  const std::vector<Spec> specs = tree();
  std::map<std::uint32_t, std::set<std::string>> first;
  bool bHaveFirst = false;
  struct Way {
    int bMd5;
    unsigned threads;
    std::size_t budget; // descriptors one size group may hold (0: default)
  };
  for (const Way &way :
       {Way{0, 1, 0}, Way{0, 4, 0}, Way{1, 1, 0}, Way{1, 4, 0}, Way{0, 1, 2}, Way{0, 4, 2}, Way{1, 4, 2}}) {
    SCOPED_TRACE("md5 " + std::to_string(way.bMd5) + ", threads " + std::to_string(way.threads) + ", budget " +
                 std::to_string(way.budget));
    e2e::TempDir dir;
    write_tree(dir, specs);
    Scan scan(dir);
    set_reader_threads(way.threads);
    set_open_budget(way.budget);
    scan.walk(paths_of(specs));
    EXPECT_EQ(scan.compare(way.bMd5), "");
    expect_classes(scan, specs);
    for (const Spec &f : specs)
      EXPECT_EQ(std::string(scan.rec(f.path).szCheck), way.bMd5 ? md5hex(f.content) : "") << f.path;
    // Classes are named after records, never after timing: every way gives the same.
    if (!bHaveFirst) {
      first = classes();
      bHaveFirst = true;
    } else {
      EXPECT_EQ(classes(), first);
    }
  }
}

TEST(Content, SizeGroupBeyondTheOpenBudget) {
  // Nine files of one size: three classes of copies and two files alone,
  // compared while at most two descriptors per group may be open.
  const std::string x = bytes(100000, 7), y = flipped(x, 50000), z = flipped(x, 99999);
  const std::vector<Spec> specs = {
      {"g/1.bin", x, "x"},
      {"g/2.bin", y, "y"},
      {"g/3.bin", x, "x"},
      {"g/4.bin", z, "z"},
      {"g/5.bin", y, "y"},
      {"g/6.bin", x, "x"},
      {"g/7.bin", z, "z"},
      {"g/8.bin", flipped(x, 0), ""},
      {"g/9.bin", flipped(y, 0), ""},
  };
  for (int bMd5 : {0, 1})
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("md5 " + std::to_string(bMd5) + ", threads " + std::to_string(threads));
      e2e::TempDir dir;
      write_tree(dir, specs);
      Scan scan(dir);
      set_reader_threads(threads);
      set_open_budget(2);
      scan.walk(paths_of(specs));
      EXPECT_EQ(scan.compare(bMd5), "");
      expect_classes(scan, specs);
      // A class is named after its first record.
      EXPECT_EQ(scan.rec("g/6.bin").ulClass, 1u);
      EXPECT_EQ(scan.rec("g/5.bin").ulClass, 2u);
    }
}

// Many small files of one size: more than are read at once, so the group is
// read in slices; copies far apart, files that differ in their last byte only.
// Classes are the same with rings or without, one thread or four, and a
// budget of four descriptors; each is named after its first record.
TEST(Content, SmallGroupReadInSlices) {
  std::vector<Spec> specs;
  for (std::size_t k = 0; k < 300; ++k) {
    char name[32], group[8];
    std::snprintf(name, sizeof name, "g%zu/%zu.bin", k % 3, k);
    std::snprintf(group, sizeof group, "c%zu", k % 50);
    if (k < 200) { // fifty classes of four
      specs.push_back({name, bytes(64, static_cast<unsigned>(k % 50)), group});
    } else { // a hundred files alone, each one byte off a class's content, the last byte among them
      std::string one = bytes(64, 7);
      one[(k - 200) % 64] = static_cast<char>(one[(k - 200) % 64] ^ ((k - 200) / 64 + 1));
      specs.push_back({name, one, ""});
    }
  }
  for (bool bRings : {true, false})
    for (unsigned threads : {1u, 4u})
      for (std::size_t budget : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(std::string("rings ") + (bRings ? "on" : "off") + ", threads " + std::to_string(threads) +
                     ", budget " + std::to_string(budget));
        e2e::TempDir dir;
        write_tree(dir, specs);
        Scan scan(dir);
        set_uring_enabled(bRings);
        set_reader_threads(threads);
        set_open_budget(budget);
        scan.walk(paths_of(specs));
        EXPECT_EQ(scan.compare(0), "");
        set_uring_enabled(true);
        expect_classes(scan, specs);
        std::map<std::string, std::uint32_t> firstOf;
        for (std::uint32_t i = 0; i < specs.size(); ++i) {
          const std::string &g = specs[i].group;
          const std::uint32_t want = g.empty() ? i + 1 : firstOf.emplace(g, i + 1).first->second;
          EXPECT_EQ(scan.rec(specs[i].path).ulClass, want) << specs[i].path;
        }
      }
}

// Bytes this process has read with read and pread so far (rings bypass it).
std::uint64_t process_rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:")
      return value;
  return 0;
}

// Equal digests never stand for equal bytes: with every digest forced equal (as
// if all files collided), a size group too large to hold open still splits
// exactly by its bytes, and each member is read a bounded number of times (its
// digest, then each byte once more), not once per class found before it.
TEST(Content, EqualDigestsStillCompareBytes) {
  if (!std::ifstream("/proc/self/io"))
    GTEST_SKIP() << "/proc/self/io is not there";
  constexpr std::size_t SIZE = 150000; // three chunks
  const std::string x = bytes(SIZE, 21);
  std::vector<Spec> specs;
  // Classes that agree up to their last chunk or last byte, and files alone.
  const std::string variants[] = {x, flipped(x, 140000), flipped(x, SIZE - 1)};
  for (int i = 0; i < 18; ++i)
    specs.push_back(
        {"g/c" + std::to_string(i) + ".bin", variants[i % 3], std::string(1, static_cast<char>('x' + i % 3))});
  for (int i = 0; i < 12; ++i)
    specs.push_back({"g/a" + std::to_string(i) + ".bin", flipped(x, SIZE - 2 - static_cast<std::size_t>(i)), ""});
  for (int bMd5 : {0, 1})
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("md5 " + std::to_string(bMd5) + ", threads " + std::to_string(threads));
      e2e::TempDir dir;
      write_tree(dir, specs);
      Scan scan(dir);
      set_reader_threads(threads);
      set_open_budget(2);
      set_uring_enabled(false);
      set_equal_digests(true);
      scan.walk(paths_of(specs));
      const std::uint64_t before = process_rchar();
      ::testing::internal::CaptureStderr();
      assign_content_classes(0, bMd5);
      const std::uint64_t read = process_rchar() - before;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      expect_classes(scan, specs);
      EXPECT_LE(read, 2 * specs.size() * SIZE + 65536);
    }
}

// A file whose size no other file shares is never read, during the walk or after
// it; the files of a shared size are, wherever they lie (the first of a size is
// found in another folder, long before the second).
TEST(Content, OnlyFilesThatShareASizeAreRead) {
  if (!std::ifstream("/proc/self/io"))
    GTEST_SKIP() << "/proc/self/io is not there";
  const std::string a = bytes(3000, 7);
  std::vector<Spec> specs{{"x/a1.bin", a, "a"}};
  for (int i = 0; i < 40; ++i)
    specs.push_back({"y/u" + std::to_string(i) + ".bin", bytes(4000 + 37 * static_cast<std::size_t>(i), 30 + i), ""});
  specs.push_back({"z/a2.bin", a, "a"});
  specs.push_back({"z/b.bin", flipped(a, 2999), ""});
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    e2e::TempDir dir;
    write_tree(dir, specs);
    Scan scan(dir);
    set_reader_threads(threads);
    set_uring_enabled(false);
    const std::uint64_t before = process_rchar();
    scan.walk(paths_of(specs));
    EXPECT_EQ(scan.compare(0), "");
    const std::uint64_t read = process_rchar() - before;
    expect_classes(scan, specs);
    EXPECT_LE(read, 2 * 3 * (a.size() + 1)); // a's three, at most twice each; never one alone by size
  }
}

// A file that cannot be read when it is compared, or that changed since the walk
// recorded it, matches nothing; the rest of its group is compared as usual.
TEST(Content, UnreadableOrChangedFileMatchesNothing) {
  const std::string s = bytes(3000, 9);
  struct Case {
    const char *name;
    bool bNeedsNonRoot;
    void (*spoil)(const e2e::TempDir &dir);
  };
  const Case cases[] = {
      {"removed", false, [](const e2e::TempDir &dir) { std::filesystem::remove(dir.path() / "d/b.bin"); }},
      {"rewritten, same size", false,
       [](const e2e::TempDir &dir) {
         std::string t = bytes(3000, 9);
         t[0] = static_cast<char>(t[0] ^ 1);
         ::usleep(20000); // a later modification time
         dir.write("d/b.bin", t);
       }},
      {"grown", false, [](const e2e::TempDir &dir) { dir.write("d/b.bin", bytes(3000, 9) + "x"); }},
      {"replaced by another file", false,
       [](const e2e::TempDir &dir) {
         dir.write("d/new.tmp", bytes(3000, 9));
         std::filesystem::rename(dir.path() / "d/new.tmp", dir.path() / "d/b.bin");
       }},
      {"no read permission", true, [](const e2e::TempDir &dir) { ::chmod((dir.path() / "d/b.bin").c_str(), 0); }},
  };
  for (const Case &c : cases)
    for (int bMd5 : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", md5 " + std::to_string(bMd5));
      if (c.bNeedsNonRoot && ::geteuid() == 0) {
        std::printf("[ SKIPPED  ] %s: root reads every file\n", c.name);
        continue;
      }
      e2e::TempDir dir;
      dir.write("d/a.bin", s);
      dir.write("d/b.bin", s);
      dir.write("d/c.bin", s);
      Scan scan(dir);
      // One reader: nothing is read before the compare starts.
      set_reader_threads(1);
      scan.walk({"d/a.bin", "d/b.bin", "d/c.bin"});
      c.spoil(dir);
      std::string err = scan.compare(bMd5);
      EXPECT_NE(err.find("d/b.bin"), std::string::npos) << err;
      EXPECT_EQ(scan.rec("d/b.bin").ulClass, 0u);
      EXPECT_STREQ(scan.rec("d/b.bin").szCheck, "");
      EXPECT_NE(scan.rec("d/a.bin").ulClass, 0u);
      EXPECT_EQ(scan.rec("d/a.bin").ulClass, scan.rec("d/c.bin").ulClass);
      ::chmod((dir.path() / "d/b.bin").c_str(), 0644);
    }
}

// With readers at work during the walk, a file changed after the walk recorded it
// still never joins another file's class.
TEST(Content, ChangedFileNeverJoinsAClassWithReaders) {
  const std::string s = bytes(3000, 11);
  for (int bMd5 : {0, 1}) {
    SCOPED_TRACE("md5 " + std::to_string(bMd5));
    e2e::TempDir dir;
    dir.write("d/a.bin", s);
    dir.write("d/b.bin", s);
    Scan scan(dir);
    set_reader_threads(4);
    scan.walk({"d/a.bin", "d/b.bin"});
    ::usleep(20000);
    dir.write("d/b.bin", flipped(s, 1500));
    scan.compare(bMd5);
    const FILEREC &a = scan.rec("d/a.bin"), &b = scan.rec("d/b.bin");
    EXPECT_TRUE(b.ulClass == 0 || b.ulClass != a.ulClass) << a.ulClass << " " << b.ulClass;
  }
}

// Files alone by size are never opened after the walk: one that vanished is not
// reported, since it was never going to be compared.
TEST(Content, FileAloneBySizeIsNotRead) {
  for (unsigned threads : {1u, 4u}) {
    e2e::TempDir dir;
    dir.write("d/a.bin", bytes(1000, 1));
    dir.write("d/b.bin", bytes(2000, 1));
    Scan scan(dir);
    set_reader_threads(threads);
    scan.walk({"d/a.bin", "d/b.bin"});
    std::filesystem::remove(dir.path() / "d/a.bin");
    EXPECT_EQ(scan.compare(0), "");
    EXPECT_EQ(scan.rec("d/a.bin").ulClass, 1u);
    EXPECT_EQ(scan.rec("d/b.bin").ulClass, 2u);
  }
}

namespace {
const char *const kChanged[] = {"f1200.bin", "f1201.bin", "l1037.bin", "l1038.bin"};
} // namespace

// With workers and rings (the head start reading during the walk, a ring that
// fails), the records, their order, the progress lines and the messages are
// those of one thread without rings. The tree has many files in one directory,
// names the handler never takes, a FIFO, a link and a directory with a listed
// extension, and files that vanish or turn up after the walk has listed them.
// A class is shown by its first member's path: a record more or less before it
// leaves it the same.
namespace {

// The lines that name none of the files the walk test changes after their
// directory was listed.
std::vector<std::string> without_changed(const std::vector<std::string> &lines) {
  std::vector<std::string> kept;
  for (const std::string &line : lines)
    if (std::none_of(std::begin(kChanged), std::end(kChanged),
                     [&line](const char *name) { return line.find(name) != std::string::npos; }))
      kept.push_back(line);
  return kept;
}
std::string without_changed(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::string kept;
  for (const std::string &line : without_changed(lines))
    kept += line + "\n";
  return kept;
}

} // namespace

TEST(Content, WorkersAndRingsChangeNothingInTheWalk) {
  struct Seen {
    std::string out, err;
    std::vector<std::string> records;
  };
  // One thread without rings; one thread with a ring (one that fails on its
  // fourth call falls back to a call each); four threads with rings.
  struct Config {
    unsigned threads;
    bool bRings;
    int ringFailsAfter;
  };
  auto scan = [](const Config &c, bool bChangeDuringWalk) {
    e2e::TempDir dir;
    for (int i = 0; i < 300; ++i)
      dir.write("t/big/f" + std::to_string(1000 + i) + (i % 7 == 0 ? ".txt" : ".bin"), bytes(100 + i % 50, i % 60));
    for (int i = 0; i < 20; ++i)
      dir.write("t/s" + std::to_string(i % 3) + "/g" + std::to_string(i) + ".BIN", bytes(64, i % 4));
    // Walked first, files too large for the head start: looked at, not opened.
    for (const char *d : {"t/a-large/l", "t/a-large2/m"})
      for (int i = 0; i < 40; ++i)
        dir.write(d + std::to_string(1000 + i) + ".bin", bytes(70000 + i % 5, i % 10));
    dir.write("t/dir.bin/inner.bin", "x");
    dir.write("t/noext", "x");
    for (const char *d : {"t/big/f", "t/a-large/l"}) {
      ::mkfifo((dir.path() / (std::string(d) + "1100.5.bin")).c_str(), 0644);
      std::filesystem::create_symlink(std::string(d).substr(std::string(d).rfind('/') + 1) + "1001.bin",
                                      dir.path() / (std::string(d) + "1002.5.bin"));
    }
    Scan s(dir);
    set_reader_threads(c.threads);
    set_uring_enabled(c.bRings);
    set_uring_failure(c.ringFailsAfter);
    settings.bRecursive = 1;
    // Listed by the walk, then gone or new before the handler reaches them.
    if (bChangeDuringWalk) {
      pfnReportEntry = [](const char *p) {
        if (std::strcmp(p, "t/big/f1010.bin") == 0) {
          std::filesystem::remove("t/big/f1200.bin");
          ::chmod("t/big/f1201.bin", 0);
          std::ofstream("t/big/f1202x.bin") << "new";
        }
        // Entries the handler reaches later: what it finds then is recorded.
        if (std::strcmp(p, "t/a-large/l1003.bin") == 0) {
          std::filesystem::remove("t/a-large/l1037.bin");
          ::chmod("t/a-large/l1038.bin", 0);
          std::ofstream("t/a-large/l1038x.bin") << "new";
        }
        ProcessFileName(p);
      };
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    RecursiveFindFile("t/*.*", WALK_FIRST | WALK_DESCEND | WALK_DIRS | WALK_FILES);
    Seen seen;
    seen.out = ::testing::internal::GetCapturedStdout();
    seen.err = ::testing::internal::GetCapturedStderr();
    pfnReportEntry = ProcessFileName;
    s.compare(0);
    for (std::uint32_t i = 0; i < numfiles; ++i) {
      struct stat st {};
      ::stat(filetab[i].szFilename, &st);
      seen.records.push_back(std::string(filetab[i].szFilename) + " " + std::to_string(filetab[i].llSize) + " " +
                             std::to_string(filetab[i].id.ullIno == static_cast<std::uint64_t>(st.st_ino)) + " " +
                             (filetab[i].ulClass != 0 ? filetab[filetab[i].ulClass - 1].szFilename : "-"));
    }
    return seen;
  };
  for (bool bChange : {false, true}) {
    SCOPED_TRACE(bChange ? "files change during the walk" : "files stay");
    const Seen one = scan({1, false, -1}, bChange);
    for (const Config &c : {Config{1, true, -1}, Config{1, true, 3}, Config{4, true, -1}}) {
      SCOPED_TRACE(std::to_string(c.threads) + " thread(s), ring failing after " + std::to_string(c.ringFailsAfter));
      const Seen other = scan(c, bChange);
      EXPECT_EQ(other.out, one.out);
      // With workers, a worker may look at a file of the directory the walk is
      // in before the walk reports it: a file changed after its directory was
      // listed is recorded as either look found it. Everything else is the same.
      const bool bShared = bChange && c.threads > 1;
      EXPECT_EQ(bShared ? without_changed(other.err) : other.err, bShared ? without_changed(one.err) : one.err);
      EXPECT_EQ(bShared ? without_changed(other.records) : other.records,
                bShared ? without_changed(one.records) : one.records);
    }
    // 257 of the 300 are listed; the 80 large ones; 20 in s0-s2; inner.bin; minus
    // the removed files and, unless root, those that can no longer be opened.
    std::size_t want = 257 + 80 + 20 + 1;
    if (bChange)
      want -= ::geteuid() == 0 ? 2 : 4;
    EXPECT_EQ(one.records.size(), want);
  }
}

// With a worker, where the database's fingerprints need the MD5 of every file,
// the handler opens each file during the walk and the head start digests it
// from that descriptor: a file removed after the walk has its MD5 all the same,
// and no message names it.
TEST(Content, HeadStartDigestsEveryFileTheWalkOpened) {
  e2e::TempDir dir;
  for (int i = 0; i < 20; ++i) // ten sizes, two files of other bytes each
    dir.write("d/f" + std::to_string(100 + i) + ".x", std::string(1000 + i / 2, static_cast<char>('a' + i % 2)));
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n");
  dir.write("twinsweep.dat", "/offline/z.x;0123456789abcdef0123456789abcdef\n");
  e2e::InDir in(dir.path());
  reset_state();
  set_reader_threads(2);
  ASSERT_EQ(read_settings(SETTINGS_FILE), 0);
  read_database(DATABASE_FILE);
  const std::uint32_t ulNewFiles = numfiles;
  ::testing::internal::CaptureStdout();
  scan_directories();
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(numfiles - ulNewFiles, 20u);
  std::filesystem::remove("d/f105.x");
  ::testing::internal::CaptureStderr();
  assign_content_classes(ulNewFiles, database_has_fingerprints(ulNewFiles));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (std::uint32_t i = ulNewFiles; i < numfiles; ++i) {
    EXPECT_EQ(filetab[i].ulClass, i + 1) << filetab[i].szFilename; // each a class of its own
    EXPECT_EQ(std::strlen(filetab[i].szCheck), 32u) << filetab[i].szFilename;
  }
  reset_state();
}

TEST(Content, SameContentComparesBytes) {
  e2e::TempDir dir;
  const std::string l = bytes(3 * 65536 + 5, 3);
  dir.write("a", l);
  dir.write("b", l);
  dir.write("c", flipped(l, l.size() - 1));
  dir.write("d", l.substr(1));
  dir.write("x", fixture("md5-collision-a.bin"));
  dir.write("y", fixture("md5-collision-b.bin"));
  auto p = [&](const char *n) { return (dir.path() / n).string(); };
  EXPECT_EQ(same_content(p("a").c_str(), p("b").c_str()), 1);
  EXPECT_EQ(same_content(p("a").c_str(), p("c").c_str()), 0);
  EXPECT_EQ(same_content(p("a").c_str(), p("d").c_str()), 0);
  EXPECT_EQ(same_content(p("x").c_str(), p("y").c_str()), 0);
  EXPECT_EQ(same_content(p("a").c_str(), p("missing").c_str()), -1);
  EXPECT_EQ(same_content(p("a").c_str(), dir.path().c_str()), -1);
}

} // namespace
