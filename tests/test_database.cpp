// The reference database: lines become records in file order, with their
// progress lines; over-long fields are refused (never cut) and take no index;
// a full table stops adding records but not the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"
#include "twinsweep/database.h"
#include "twinsweep/filetab.h"
#include "twinsweep/twinsweep.h"

namespace {

std::string db_output(const std::string &progress) { return "ReadSettings dirs : <>\n" + progress + "max Runs 0 \n"; }

long lines_of(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

struct DbCase {
  const char *name;
  std::string dat;
  std::string progress; // the "DB File" lines expected on standard output
  std::uint32_t records;
  std::vector<std::string> stderrHas; // each on the one line of standard error, if any
};
void PrintTo(const DbCase &c, std::ostream *os) { *os << c.name; }

std::vector<DbCase> db_cases() {
  const std::string path259 = "/" + std::string(258, 'p'), path260 = "/" + std::string(259, 'q');
  const std::string check34(34, 'c'), check35(35, 'd');
  // A blank second line takes index 1, so the line printed at index 3000 is the
  // 3001st line of the file, not the 3002nd.
  std::string blankInMiddle = "first;aaa\n\n";
  for (int i = 2; i <= 3001; ++i)
    blankInMiddle += std::string("f") + std::to_string(i) + ";c" + std::to_string(i) + "\n";
  std::string lines3001;
  for (int i = 0; i <= 3000; ++i)
    lines3001 += std::string("g") + std::to_string(i) + ";" + std::to_string(i) + "\n";
  // One case to a row, however wide.
  // clang-format off
  return {
      {"OneLine", "pics/a.jpg;0cc175b9c0f1b6a831c399e269772661\n", "DB File # 0 pics/a.jpg=0cc175b9c0f1b6a831c399e269772661\n", 1, {}},
      {"NoSeparatorGivesTheLineTwice", "  lone path  \nx;y\n", "DB File # 0 lone path=lone path\n", 2, {}},
      {"BlanksAroundTheSeparator", " my file ; abc \n", "DB File # 0 my file=abc\n", 1, {}},
      {"SecondSeparator", "p;c;rest;more\n", "DB File # 0 p=c\n", 1, {}},
      {"Crlf", "p;c\r\nq;d\r\n", "DB File # 0 p=c\n", 2, {}},
      {"LastLineWithoutLineEndKeepsItsCharacters", "p;abc", "DB File # 0 p=abc\n", 1, {}},
      // Read whole: a reader cutting the line into pieces would make records of the rest.
      {"LongLineReadWhole", "p;c;" + std::string(2000, 'x') + ";y;z\nq;d\n", "DB File # 0 p=c\n", 2, {}},
      {"EmptyFingerprint", "p;\n", "DB File # 0 p=\n", 1, {}},
      {"BlankFirstLine", "\np;c\n", "DB File # 0 =\n", 2, {}},
      {"BlankLineInTheMiddleTakesAnIndex", blankInMiddle, "DB File # 0 first=aaa\nDB File # 3000 f3000=c3000\n", 3002, {}},
      {"MoreThan3000Lines", lines3001, "DB File # 0 g0=0\nDB File # 3000 g3000=3000\n", 3001, {}},
      {"LongestPathAndFingerprint", path259 + ";" + check34 + "\n", "DB File # 0 " + path259 + "=" + check34 + "\n", 1, {}},
      // A refused line takes no index: the next line is record 0.
      {"OverlongPathRefused", "first;x\n" + path260 + ";abc\nnext;y\n", "DB File # 0 first=x\n", 2, {"line 2", path260}},
      {"OverlongPathRefusedFirst", path260 + ";abc\nnext;y\n", "DB File # 0 next=y\n", 1, {"line 1", path260}},
      {"OverlongFingerprintRefused", "a;" + check35 + "\nnext;y\n", "DB File # 0 next=y\n", 1, {"line 1"}},
      {"NulInPathRefused", std::string("a\0b;c\nnext;y\n", 13), "DB File # 0 next=y\n", 1, {"line 1", "NUL"}},
  };
  // clang-format on
}

class DatabaseFile : public ::testing::TestWithParam<DbCase> {};

TEST_P(DatabaseFile, ThroughTheBinary) {
  const DbCase &c = GetParam();
  e2e::TempDir dir;
  dir.write("twinsweep.dat", c.dat);
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, db_output(c.progress));
  if (c.stderrHas.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(lines_of(r.err), 1) << r.err;
    for (const std::string &part : c.stderrHas)
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " not in " << r.err;
  }
}

TEST_P(DatabaseFile, RecordsInProcess) {
  const DbCase &c = GetParam();
  reset_state();
  e2e::TempDir dir;
  dir.write("twinsweep.dat", c.dat);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_database((dir.path() / "twinsweep.dat").string().c_str()), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, c.progress);
  EXPECT_EQ(numfiles, c.records);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseFile, ::testing::ValuesIn(db_cases()),
                         [](const ::testing::TestParamInfo<DbCase> &info) { return info.param.name; });

} // namespace

TEST(Database, FieldsOfEachRecord) {
  reset_state();
  e2e::TempDir dir;
  dir.write("twinsweep.dat", "a b ; c d \r\n\n  only  \n x;y;z\nlast;end");
  ::testing::internal::CaptureStdout();
  read_database((dir.path() / "twinsweep.dat").string().c_str());
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(numfiles, 5u);
  const char *want[][2] = {{"a b", "c d"}, {"", ""}, {"only", "only"}, {"x", "y"}, {"last", "end"}};
  for (std::uint32_t i = 0; i < numfiles; ++i) {
    EXPECT_STREQ(filetab[i].szFilename, want[i][0]) << i;
    EXPECT_STREQ(filetab[i].szCheck, want[i][1]) << i;
  }
}

TEST(Database, MissingFileLoadsNothing) {
  reset_state();
  e2e::TempDir dir;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_database((dir.path() / "twinsweep.dat").string().c_str()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(numfiles, 0u);
}

// 300001 lines: the last one finds the table full. One message, however many
// records are turned away afterwards, and the run goes on to its end.
TEST(Database, TableFullAt300000Records) {
  e2e::TempDir dir;
  std::string dat, progress;
  for (std::uint32_t i = 0; i <= MAXFILES; ++i) {
    dat += std::string("p") + std::to_string(i) + ";c" + std::to_string(i) + "\n";
    if (i % 3000 == 0 && i < MAXFILES)
      progress += "DB File # " + std::to_string(i) + " p" + std::to_string(i) + "=c" + std::to_string(i) + "\n";
  }
  dir.write("twinsweep.dat", dat);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\n");
  dir.write("d/a.jpg", "same");
  dir.write("d/b.jpg", "same");
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <d>\n" + progress + "Searching Directory <d>\nmax Runs 0 \n");
  EXPECT_EQ(lines_of(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("full"), std::string::npos) << r.err;
  EXPECT_NE(r.script.size(), 0u);
  EXPECT_EQ(r.script.find("rm"), std::string::npos) << "no deletion without records";
}
