// The file handler: which entries become records (extension filter, regular
// files only), the record it makes, and its progress lines by table index.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "e2e.h"
#include "twinsweep/content.h"
#include "twinsweep/database.h"
#include "twinsweep/digest.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/handler.h"
#include "twinsweep/settings.h"
#include "twinsweep/twinsweep.h"

namespace {

// The test bodies run inside the temporary directory (e2e::InDir), so that paths
// are short, relative and free of dots other than the ones a case puts there.
using e2e::InDir;

// Calls the handler once with output captured; returns the standard output.
std::string handle(const char *path) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ProcessFileName(path);
  ::testing::internal::GetCapturedStderr();
  return ::testing::internal::GetCapturedStdout();
}

enum class Kind { File, Dir, Fifo, Symlink, None };

struct HandlerCase {
  const char *name;
  const char *files; // settings.szFiles
  const char *path;
  Kind kind;
  bool recorded;
};
void PrintTo(const HandlerCase &c, std::ostream *os) { *os << c.name; }

const HandlerCase kHandlerCases[] = {
    {"ListedExtension", "jpg;gif", "photo.jpg", Kind::File, true},
    {"UpperCaseExtension", "jpg;gif", "photo.JPG", Kind::File, true},
    {"MixedCaseExtension", "jpg;gif", "photo.GiF", Kind::File, true},
    {"SubstringJp", "jpg;gif", "a.jp", Kind::File, true},
    {"SubstringG", "jpg;gif", "a.g", Kind::File, true},
    {"SubstringAcrossTheSeparator", "jpg;gif", "a.g;g", Kind::File, true},
    {"UnlistedExtension", "jpg;gif", "a.png", Kind::File, false},
    {"LongerThanAListedOne", "jpg;gif", "a.jpeg", Kind::File, false},
    {"EmptyList", "", "a.jpg", Kind::File, false},
    {"EmptyFile", "jpg", "empty.jpg", Kind::File, true},
    {"LastDotInADirectoryName", "jpg;gif", "my.jpg/readme", Kind::File, false},
    {"ExtensionReachesIntoThePath", "x;dir/readme", "my.dir/readme", Kind::File, true},
    {"PathEndingInADot", "", "ends.", Kind::File, true},
    {"PathEndingInADotListed", "jpg", "ends.", Kind::File, true},
    // A path without any dot has no extension, so not even the empty one.
    {"NoDotAtAll", "", "nodot", Kind::File, false},
    {"NoDotAtAllListed", "jpg;nodot", "nodot", Kind::File, false},
    // Only the first nine characters of the extension count.
    {"ExtensionCutToNine", "abcdefghiz", "a.ABCDEFGHIJKL", Kind::File, true},
    {"ExtensionOfNine", "abcdefghi", "a.abcdefghi", Kind::File, true},
    // Only regular files have content to compare.
    {"DirectoryNamedLikeAFile", "jpg", "x.jpg", Kind::Dir, false},
    {"FifoNamedLikeAFile", "jpg", "f.jpg", Kind::Fifo, false},
    {"SymlinkNamedLikeAFile", "jpg", "l.jpg", Kind::Symlink, false},
    {"VanishedFile", "jpg", "gone.jpg", Kind::None, false},
};

class Handler : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(Handler, RecordsOnlyListedRegularFiles) {
  const HandlerCase &c = GetParam();
  e2e::TempDir dir;
  InDir in(dir);
  std::string path = c.path;
  switch (c.kind) {
  case Kind::File:
    dir.write(path, std::string(c.name).find("Empty") != std::string::npos ? "" : "content");
    break;
  case Kind::Dir:
    dir.write(path + "/inside.jpg", "content");
    break;
  case Kind::Fifo:
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    break;
  case Kind::Symlink:
    dir.write("target.jpg", "content");
    ASSERT_EQ(::symlink("target.jpg", path.c_str()), 0);
    break;
  case Kind::None:
    break;
  }

  // The handler runs in a child, so that an entry that blocks it fails the case
  // instead of hanging the suite.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    reset_state();
    set_field(settings.szFiles, c.files);
    ::freopen("/dev/null", "w", stderr);
    ::freopen("/dev/null", "w", stdout);
    ProcessFileName(path.c_str());
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // 1: a record of this very path and file; 0: no record; 2: a wrong record.
    char verdict = '0';
    if (numfiles == 1) {
      const FILEREC &r = filetab[0];
      verdict = std::strcmp(r.szFilename, c.path) == 0 && r.id.bValid &&
                        r.id.ullIno == static_cast<std::uint64_t>(st.st_ino) && r.llSize == st.st_size
                    ? '1'
                    : '2';
    } else if (numfiles != 0) {
      verdict = '2';
    }
    ssize_t w = ::write(fds[1], &verdict, 1);
    ::_exit(w == 1 ? 0 : 1);
  }
  ::close(fds[1]);
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ::close(fds[0]);
      FAIL() << "the handler blocked on " << c.path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char verdict = 'x';
  ASSERT_EQ(::read(fds[0], &verdict, 1), 1);
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(verdict, c.recorded ? '1' : '0');
}

INSTANTIATE_TEST_SUITE_P(Cases, Handler, ::testing::ValuesIn(kHandlerCases),
                         [](const ::testing::TestParamInfo<HandlerCase> &info) { return info.param.name; });

} // namespace

// The path is recorded exactly as passed, not in a canonical form.
TEST(HandlerRecord, PathAsPassed) {
  reset_state();
  e2e::TempDir dir;
  InDir in(dir);
  dir.write("d/a.jpg", "content");
  set_field(settings.szFiles, "jpg");
  EXPECT_EQ(handle("./d/../d//a.jpg"), "File # 0  ./d/../d//a.jpg\n");
  ASSERT_EQ(numfiles, 1u);
  EXPECT_STREQ(filetab[0].szFilename, "./d/../d//a.jpg");
  EXPECT_EQ(filetab[0].llSize, 7);
}

// Progress counts table indexes, so database records shift it.
TEST(HandlerProgress, ByTableIndex) {
  reset_state();
  e2e::TempDir dir;
  InDir in(dir);
  dir.write("a.jpg", "content");
  set_field(settings.szFiles, "jpg");
  std::string out;
  for (int i = 0; i <= 1000; ++i)
    out += handle("a.jpg");
  EXPECT_EQ(out, "File # 0  a.jpg\nFile # 1000  a.jpg\n");
  EXPECT_EQ(numfiles, 1001u);

  reset_state();
  set_field(settings.szFiles, "jpg");
  ASSERT_EQ(append_record("db/one.jpg", "0123", nullptr), 0);
  ASSERT_EQ(append_record("db/two.jpg", "4567", nullptr), 0);
  EXPECT_EQ(handle("a.jpg"), ""); // index 2
  out.clear();
  for (int i = 3; i <= 1001; ++i)
    out += handle("a.jpg");
  EXPECT_EQ(out, "File # 1000  a.jpg\n");
  EXPECT_EQ(numfiles, 1002u);
}

// The same through the binary: without a database the first file prints index 0;
// after two database records it lands at index 2 and prints nothing.
TEST(HandlerProgress, ThroughTheBinary) {
  e2e::TempDir dir;
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\n");
  dir.write("d/a.jpg", "content");
  dir.write("d/b.txt", "content");
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/a.jpg\nmax Runs 1 \n");

  dir.write("twinsweep.dat", "db/one.jpg;0123\ndb/two.jpg;4567\n");
  r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <d>\nDB File # 0 db/one.jpg=0123\nSearching Directory <d>\nmax Runs 3 \n");
}

// A full table refuses the record without writing past its end.
TEST(HandlerRecord, FullTableAddsNothing) {
  reset_state();
  e2e::TempDir dir;
  InDir in(dir);
  dir.write("a.jpg", "content");
  set_field(settings.szFiles, "jpg");
  numfiles = MAXFILES;
  EXPECT_EQ(handle("a.jpg"), "");
  EXPECT_EQ(handle("a.jpg"), "");
  EXPECT_EQ(numfiles, MAXFILES);
}

// A FIFO is not even opened: an open alone would let a writer that waits for a
// reader go on, into a pipe that is then closed under it.
TEST(HandlerRecord, FifoIsNeverOpened) {
  reset_state();
  e2e::TempDir dir;
  InDir in(dir);
  ASSERT_EQ(::mkfifo("f.jpg", 0600), 0);
  set_field(settings.szFiles, "jpg");
  int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(::inotify_add_watch(ino, "f.jpg", IN_OPEN), 0);
  EXPECT_EQ(handle("f.jpg"), "");
  EXPECT_EQ(numfiles, 0u);
  alignas(inotify_event) char buf[4096];
  EXPECT_LT(::read(ino, buf, sizeof buf), 0) << "the FIFO was opened";
  ::close(ino);
}
