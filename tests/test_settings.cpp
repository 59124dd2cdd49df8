// The settings file: one table of files, each run through the real binary (its
// standard output compared byte for byte) and read in-process (every field).
// Then the stops: a value too long for its field, and a script that cannot be
// created.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"
#include "twinsweep/settings.h"
#include "twinsweep/twinsweep.h"

namespace {

// The standard output of a run that scans directories which do not exist.
std::string run_output(const std::string &dirs, const std::vector<std::string> &elements) {
  std::string out = "ReadSettings dirs : <" + dirs + ">\n";
  for (const std::string &e : elements)
    out += "Searching Directory <" + e + ">\n";
  return out + "max Runs 0 \n";
}

struct SettingsCase {
  const char *name;
  std::string cfg;
  std::string dirs;
  std::vector<std::string> elements;
  std::string files, killonly;
  int recursive, unattended;
};
void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.name; }

std::vector<SettingsCase> settings_cases() {
  const std::string longValue = "Dir" + std::string(990, 'v') + "/End"; // 997 bytes, beyond the old line buffer
  const std::string max999(999, 'w');
  // Comment lines long enough that a reader cutting lines into pieces would take a
  // later piece for a line of its own.
  std::string longComments;
  for (int n : {253, 254, 255, 256, 397, 398, 399, 400, 999, 1000, 1023, 1024, 4095, 4096})
    longComments += std::string("#") + std::string(n - 1, 'c') + "DIRECTORIES=cut/" + std::to_string(n) + "\n";
  // One case to a row, however wide.
  // clang-format off
  return {
      {"BlanksAroundEquals", "DIRECTORIES = Data/In\n", "Data/In", {"Data/In"}, "", "", 0, 0},
      {"LeadingBlanksIgnored", "  DIRECTORIES=x\n FILENAMES=jpg\n", "", {}, "", "", 0, 0},
      {"CaseKeptForDirectoriesAndKillOnly", "DIRECTORIES=Pics/Old;More\nFILENAMES=JPG;Gif;\xc3\x84X\nKILLONLY=Old/Dir;Tmp\n",
       "Pics/Old;More", {"Pics/Old", "More"}, "jpg;gif;\xc3\x84x", "Old/Dir;Tmp", 0, 0},
      {"FlagsYes", "RECURSIVE=yes please\nUNATTENDED=YES\n", "", {}, "", "", 1, 1},
      {"FlagsBlankBeforeYes", "RECURSIVE = yes\nUNATTENDED= YESTERDAY\n", "", {}, "", "", 1, 1},
      {"FlagsOtherValues", "RECURSIVE=Yes\nUNATTENDED=1\n", "", {}, "", "", 0, 0},
      {"FlagWordAlone", "RECURSIVE\nUNATTENDED\n", "", {}, "", "", 0, 0},
      {"KeysAreCaseSensitive", "recursive=yes\ndirectories=x\nFilenames=jpg\n", "", {}, "", "", 0, 0},
      {"KeyWordAloneIsItsOwnValue", "DIRECTORIES\nFILENAMES\n", "DIRECTORIES", {"DIRECTORIES"}, "filenames", "", 0, 0},
      {"KeyMatchedByItsBeginning", "DIRECTORIESX=a/b\nKILLONLYDIR=k\n", "a/b", {"a/b"}, "", "k", 0, 0},
      {"SecondEqualsCutsTheValue", "KILLONLY=Keep/A=b\nDIRECTORIES= x = y\n", " x ", {"x"}, "", "Keep/A", 0, 0},
      {"Comments", "DIRECTORIES=a\n# DIRECTORIES=x\n#DIRECTORIES=y\n #DIRECTORIES=z\n", "a", {"a"}, "", "", 0, 0},
      {"BlankLinesAndUnknownKeys", "\n\nFOO=bar\n   \nDIRECTORIES=a\n\n", "a", {"a"}, "", "", 0, 0},
      {"Crlf", "DIRECTORIES=a;b\r\nFILENAMES=JPG\r\nRECURSIVE=yes\r\nKILLONLY=k\r\n", "a;b", {"a", "b"}, "jpg", "k",
       1, 0},
      {"LastLineWithoutLineEnd", "FILENAMES=x\nDIRECTORIES=abc", "abc", {"abc"}, "x", "", 0, 0},
      {"LastCrlfLineWithoutLineEnd", "FILENAMES=x\r\nDIRECTORIES=abc", "abc", {"abc"}, "x", "", 0, 0},
      {"KeyTwiceTakesTheLater", "DIRECTORIES=a\nRECURSIVE=yes\nDIRECTORIES=b;c\nRECURSIVE=no\n", "b;c", {"b", "c"},
       "", "", 0, 0},
      {"EmptyValueClears", "DIRECTORIES=a\nDIRECTORIES=\nFILENAMES=  \n", "", {}, "", "", 0, 0},
      {"BlanksInsideTheListKept", "DIRECTORIES=  a ; b ;c  \n", "a ; b ;c", {"a ", " b ", "c"}, "", "", 0, 0},
      {"TabsAreNotBlanks", "DIRECTORIES=\tt\t\n", "\tt\t", {"\tt\t"}, "", "", 0, 0},
      {"LongLinesReadWhole", longComments + "DIRECTORIES=" + longValue + "\n", longValue, {longValue}, "", "", 0, 0},
      {"ValueOf999Bytes", "FILENAMES=" + max999 + "\n", "", {}, max999, "", 0, 0},
  };
  // clang-format on
}

class SettingsFile : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsFile, ThroughTheBinary) {
  const SettingsCase &c = GetParam();
  e2e::TempDir dir;
  dir.write("TWINSWEEP.CFG", c.cfg);
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, run_output(c.dirs, c.elements));
}

TEST_P(SettingsFile, EveryField) {
  const SettingsCase &c = GetParam();
  reset_state();
  e2e::TempDir dir;
  dir.write("TWINSWEEP.CFG", c.cfg);
  const std::string path = (dir.path() / "TWINSWEEP.CFG").string();
  ::testing::internal::CaptureStdout();
  int rc = read_settings(path.c_str());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "ReadSettings dirs : <" + c.dirs + ">\n");
  EXPECT_EQ(std::string(settings.szDirectories), c.dirs);
  EXPECT_EQ(std::string(settings.szFiles), c.files);
  EXPECT_EQ(std::string(settings.szKillOnlyDir), c.killonly);
  EXPECT_EQ(settings.bRecursive, c.recursive);
  EXPECT_EQ(settings.bUnattended, c.unattended);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFile, ::testing::ValuesIn(settings_cases()),
                         [](const ::testing::TestParamInfo<SettingsCase> &info) { return info.param.name; });

} // namespace

TEST(SettingsFileMissing, DefaultsAndAnEmptyList) {
  e2e::TempDir dir;
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, run_output("", {}));
  EXPECT_EQ(r.err, "twinsweep: no TWINSWEEP.CFG in " + std::filesystem::canonical(dir.path()).string() +
                       "; nothing to scan (the package's example settings: "
                       "/usr/share/doc/twinsweep/TWINSWEEP.CFG.example)\n");

  reset_state();
  settings.bRecursive = 1; // must be put back by nothing but reset_state
  reset_state();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_settings((dir.path() / "TWINSWEEP.CFG").string().c_str()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ReadSettings dirs : <>\n");
  EXPECT_EQ(settings.szDirectories[0], '\0');
  EXPECT_EQ(settings.szFiles[0], '\0');
  EXPECT_EQ(settings.szKillOnlyDir[0], '\0');
  EXPECT_EQ(settings.bRecursive, 0);
  EXPECT_EQ(settings.bUnattended, 0);
}

// A list value too long for its 1000-byte field stops the run before anything is
// printed or scanned: a cut list would scan, or delete in, other places.
TEST(SettingsFileStops, ValueLongerThan999Bytes) {
  for (const char *key : {"DIRECTORIES", "FILENAMES", "KILLONLY"}) {
    SCOPED_TRACE(key);
    e2e::TempDir dir;
    dir.write("twinsweep.cmd", "old script\n");
    dir.write("d/a.jpg", "same");
    dir.write("d/b.jpg", "same");
    dir.write("TWINSWEEP.CFG", "# settings\nDIRECTORIES=d\nFILENAMES=jpg\n" + std::string(key) + "=" +
                                   std::string(1000, 'x') + "\nUNATTENDED=yes\n");
    e2e::Result r = e2e::run_leak_checked(dir); // a run that stops early
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(key), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 4"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.script, e2e::kScriptHeader); // the old script's deletions are gone
    EXPECT_TRUE(dir.exists("d/a.jpg"));
    EXPECT_TRUE(dir.exists("d/b.jpg"));
  }
}

TEST(SettingsFileStops, InProcessTheFieldIsNotCut) {
  reset_state();
  e2e::TempDir dir;
  dir.write("TWINSWEEP.CFG", "KILLONLY=keep\nKILLONLY=" + std::string(1200, 'k') + "\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int rc = read_settings((dir.path() / "TWINSWEEP.CFG").string().c_str());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(rc, 0);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("KILLONLY"), std::string::npos) << err;
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  EXPECT_STREQ(settings.szKillOnlyDir, "keep");
}

// A NUL byte cannot stand in a path or an extension: the value is refused as a
// whole, never cut at the NUL, and the message says why.
TEST(SettingsFileStops, NulByteInAValue) {
  e2e::TempDir dir;
  dir.write("TWINSWEEP.CFG", std::string("DIRECTORIES=d\nKILLONLY=a\0b\n", 27));
  e2e::Result r = e2e::run(dir);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("KILLONLY"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("NUL"), std::string::npos) << r.err;
  EXPECT_EQ(r.script, e2e::kScriptHeader);
}

TEST(RunSequence, ScriptThatCannotBeCreatedStopsTheRun) {
  e2e::TempDir dir;
  dir.write("twinsweep.cmd/inside", "x");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=jpg\nUNATTENDED=yes\n");
  dir.write("d/a.jpg", "same");
  dir.write("d/b.jpg", "same");
  e2e::Result r = e2e::run(dir);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("twinsweep.cmd"), std::string::npos) << r.err;
  EXPECT_TRUE(dir.exists("d/a.jpg"));
  EXPECT_TRUE(dir.exists("d/b.jpg"));
  EXPECT_EQ(dir.read("twinsweep.cmd/inside"), "x");
}

// Every kind of standard-output line in its place: settings, database, each
// directory with the progress of the files found in it, then the resolution.
TEST(RunSequence, OrderOfTheLines) {
  e2e::TempDir dir;
  // A reference record and 999 blank lines put the first scanned file at index 1000.
  dir.write("twinsweep.dat", "ref/x.jpg;0123\n" + std::string(999, '\n'));
  dir.write("TWINSWEEP.CFG", "KILLONLY=two\nFILENAMES=jpg\nDIRECTORIES=one;two\n");
  dir.write("one/a.jpg", "AAAA");
  dir.write("two/a.jpg", "AAAA");
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <one;two>\n"
                   "DB File # 0 ref/x.jpg=0123\n"
                   "Searching Directory <one>\n"
                   "File # 1000  one/a.jpg\n"
                   "Searching Directory <two>\n"
                   "max Runs 2004 \n"
                   "two/a.jpg = one/a.jpg\n");
  EXPECT_NE(r.script.find("two/a.jpg"), std::string::npos);
  EXPECT_TRUE(dir.exists("two/a.jpg")); // written to the script, not removed
}

// The script is created before anything is read: a previous script is gone even
// when the run finds nothing, and the old one is never scanned as a file.
TEST(RunSequence, ScriptCreatedFirst) {
  e2e::TempDir dir;
  dir.write("twinsweep.cmd", "same");
  dir.write("a.cmd", "same");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=.\nFILENAMES=cmd\n");
  e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <.>\nSearching Directory <.>\nFile # 0  ./a.cmd\nmax Runs 1 \n");
  EXPECT_EQ(r.script.find("same"), std::string::npos);
  EXPECT_EQ(r.script.find("rm"), std::string::npos);
  EXPECT_TRUE(dir.exists("a.cmd"));
}

// What the settings reader says about lines it ignores and about a run that has
// nothing to scan. It only speaks: standard output and the script are those of
// the same run with the offending line left out (`clean`), byte for byte.
namespace {

struct DiagnosticCase {
  const char *name;
  std::string cfg;
  std::string clean; // the same settings without the diagnosed line; "" when none exists
  std::string err;   // the whole of standard error
};
void PrintTo(const DiagnosticCase &c, std::ostream *os) { *os << c.name; }

const std::string kBase = "DIRECTORIES=d\nFILENAMES=jpg\n";
const std::string kIgnored = "twinsweep: TWINSWEEP.CFG line ";

std::vector<DiagnosticCase> diagnostic_cases() {
  std::string garbage, garbageErr;
  for (int n = 1; n <= 12; ++n) {
    garbage += "junk " + std::to_string(n) + "\n";
    if (n <= 10)
      garbageErr += kIgnored + std::to_string(n) + " ignored: no key at its start\n";
  }
  garbageErr += "twinsweep: TWINSWEEP.CFG: 2 more lines ignored, the last of them line 12\n";
  return {
      {"WrongCase", "directories=x\n" + kBase, kBase,
       kIgnored + "1 ignored: no key at its start (did you mean DIRECTORIES? keys are case-sensitive)\n"},
      {"BlanksInFront", kBase + "  KILLONLY=d/\n", kBase,
       kIgnored + "3 ignored: no key at its start (did you mean KILLONLY? the key must start the line, with "
                  "nothing in front of it)\n"},
      {"TabInFront", "\tUNATTENDED=yes\n" + kBase, kBase,
       kIgnored + "1 ignored: no key at its start (did you mean UNATTENDED? the key must start the line, with "
                  "nothing in front of it)\n"},
      {"ByteOrderMark", "\xEF\xBB\xBFKILLONLY=d/\n" + kBase, kBase,
       kIgnored + "1 ignored: no key at its start (did you mean KILLONLY? the file starts with a UTF-8 "
                  "byte-order mark; save it without one)\n"},
      {"MarkBlanksAndCase", "\xEF\xBB\xBF  Recursive=yes\n" + kBase, kBase,
       kIgnored + "1 ignored: no key at its start (did you mean RECURSIVE? the file starts with a UTF-8 "
                  "byte-order mark; save it without one; the key must start the line, with nothing in front of "
                  "it; keys are case-sensitive)\n"},
      // Only line 1 can begin the file.
      {"MarkOnALaterLine", kBase + "\xEF\xBB\xBFKILLONLY=d/\n", kBase, kIgnored + "3 ignored: no key at its start\n"},
      {"UnknownKeyAndNoEquals", kBase + "FOO=bar\n=jpg\njust words\n", kBase,
       kIgnored + "3 ignored: no key at its start\n" + kIgnored + "4 ignored: no key at its start\n" + kIgnored +
           "5 ignored: no key at its start\n"},
      {"ManyIgnoredLines", garbage + kBase, kBase, garbageErr},
      // Blank-only lines and indented comments are ignored without a word.
      {"QuietLines", "\n   \n\t \n # DIRECTORIES=x\n\t#c\n\r\n" + kBase + "  \r", kBase, ""},
      {"MarkBeforeAComment", "\xEF\xBB\xBF# settings\n" + kBase, kBase, ""},
      // Keys one slip away from a key word.
      {"MisspeltKeys", "DIRECTORY=x\nFILENAME=x\nRECURSIV=yes\nKILLONL=d/\nUNATTENDE=yes\n" + kBase, kBase,
       kIgnored + "1 ignored: no key at its start (did you mean DIRECTORIES?)\n" + kIgnored +
           "2 ignored: no key at its start (did you mean FILENAMES?)\n" + kIgnored +
           "3 ignored: no key at its start (did you mean RECURSIVE?)\n" + kIgnored +
           "4 ignored: no key at its start (did you mean KILLONLY?)\n" + kIgnored +
           "5 ignored: no key at its start (did you mean UNATTENDED?)\n"},
      {"TypingSlips", "UNATENDED=yes\nDIRECTROIES=x\nDirectory = x\nRECURSE=yes\nKILL=d/\n" + kBase, kBase,
       kIgnored + "1 ignored: no key at its start (did you mean UNATTENDED?)\n" + kIgnored +
           "2 ignored: no key at its start (did you mean DIRECTORIES?)\n" + kIgnored +
           "3 ignored: no key at its start (did you mean DIRECTORIES? keys are case-sensitive)\n" + kIgnored +
           "4 ignored: no key at its start (did you mean RECURSIVE?)\n" + kIgnored +
           "5 ignored: no key at its start (did you mean KILLONLY?)\n"},
      // A flag that reads as "on" to a person but not by the yes rule: said once,
      // for the line that decides.
      {"FlagsMeantAsOn", kBase + "RECURSIVE=Yes\nUNATTENDED=true\n", kBase,
       kIgnored + "3: RECURSIVE=Yes turns RECURSIVE off: a flag is on only when its value begins with yes or YES\n" +
           kIgnored +
           "4: UNATTENDED=true turns UNATTENDED off: a flag is on only when its value begins with yes or "
           "YES\n"},
      {"FlagsMeantAsOnOtherWords", "UNATTENDED=1\nRECURSIVE=on\n" + kBase, kBase,
       kIgnored + "1: UNATTENDED=1 turns UNATTENDED off: a flag is on only when its value begins with yes or YES\n" +
           kIgnored + "2: RECURSIVE=on turns RECURSIVE off: a flag is on only when its value begins with yes or YES\n"},
      {"FlagSetRightLater", kBase + "RECURSIVE=Yes\nRECURSIVE=yes\nUNATTENDED=y\nUNATTENDED=no\n",
       kBase + "RECURSIVE=yes\n", ""},
      {"NoDirectoriesLine", "FILENAMES=jpg\n", "", "twinsweep: TWINSWEEP.CFG sets no DIRECTORIES; nothing to scan\n"},
      {"DirectoriesEmpty", kBase + "DIRECTORIES=  \n", "",
       "twinsweep: TWINSWEEP.CFG line 3: DIRECTORIES is empty; nothing to scan\n"},
  };
}

e2e::Result run_on_copies(const std::string &cfg) {
  e2e::TempDir dir;
  dir.write("d/a.jpg", "same");
  dir.write("d/b.jpg", "same");
  dir.write("TWINSWEEP.CFG", cfg);
  return e2e::run(dir);
}

class SettingsDiagnostics : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(SettingsDiagnostics, OnStandardErrorOnly) {
  const DiagnosticCase &c = GetParam();
  const e2e::Result r = run_on_copies(c.cfg);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.err);
  if (c.clean.empty()) {
    EXPECT_EQ(r.out, run_output("", {}));
    EXPECT_NE(r.script, "");
    EXPECT_EQ(r.script.find("rm"), std::string::npos) << r.script;
    return;
  }
  const e2e::Result clean = run_on_copies(c.clean);
  ASSERT_EQ(clean.err, "");
  EXPECT_EQ(r.out, "ReadSettings dirs : <d>\nSearching Directory <d>\nFile # 0  d/a.jpg\nmax Runs 4 \n");
  EXPECT_EQ(r.out, clean.out);
  EXPECT_EQ(r.script, clean.script);
  EXPECT_NE(r.script.find("\"rm -- \"\"d/a.jpg\"\"\"\n"), std::string::npos) << r.script;
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsDiagnostics, ::testing::ValuesIn(diagnostic_cases()),
                         [](const ::testing::TestParamInfo<DiagnosticCase> &info) { return info.param.name; });

} // namespace

// Values that make a run do nothing, or other than meant, without a word
// otherwise: each said in one line, and the run goes on as the value says.
namespace {

struct ValueCase {
  const char *name;
  std::string cfg;
  std::string db;  // twinsweep.dat ("" for none); %U: the MD5 of the copies in capitals, %O: of other bytes
  std::string err; // the whole of standard error
  bool bDeletes;   // the script deletes d/a.jpg
};
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

std::vector<ValueCase> value_cases() {
  return {
      {"NoFilenamesLine", "DIRECTORIES=d\n", "",
       "twinsweep: TWINSWEEP.CFG sets no FILENAMES; no file takes part but those whose path ends in '.'\n", false},
      {"FilenamesEmpty", "DIRECTORIES=d\nFILENAMES=\n", "",
       kIgnored + "2: FILENAMES is empty; no file takes part but those whose path ends in '.'\n", false},
      {"KillOnlyWithoutAFragment", kBase + "KILLONLY=; ;\n", "",
       kIgnored + "3: KILLONLY holds no path fragment, only ';' and blanks: kill-only mode is on and no file can go\n",
       false},
      // A blank before ';' is part of the element: "d " is not "d", "d/ " matches nothing.
      {"BlanksAroundSeparators", "DIRECTORIES=d ;d\nFILENAMES=jpg\nKILLONLY=d/ ; e/ ;f/\n", "",
       kIgnored +
           "1: the DIRECTORIES element 'd ' has a blank at its end, which is part of it; write no blanks "
           "around ';'\n" +
           kIgnored +
           "3: the KILLONLY element 'd/ ' has a blank at its end, which is part of it; write no blanks "
           "around ';'\n" +
           kIgnored +
           "3: the KILLONLY element ' e/ ' has a blank at both ends, which is part of it; write no blanks "
           "around ';'\n" +
           "twinsweep: cannot read directory d : No such file or directory; skipped\n",
       false},
      // Blanks alone are an empty KILLONLY element, ignored as documented; the last element is trimmed.
      {"BlanksThatDoNoHarm", "DIRECTORIES=e; d\nFILENAMES=jpg\nKILLONLY=d/a; ;x\n", "",
       "twinsweep: cannot read directory e: No such file or directory; skipped\n", true},
      {"DatabaseDigestInCapitals", kBase, "arch/a.jpg;%U\n",
       "twinsweep: twinsweep.dat line 1: the digest is in upper-case hex; digests are compared as text, and md5sum "
       "writes lower case: it matches nothing\n",
       true},
      {"DatabaseDigestsInCapitals", kBase + "KILLONLY=d/\n",
       "arch/1.jpg;%O\narch/2.jpg;%U\narch/3.jpg;0123\narch/4.jpg;%U\n",
       "twinsweep: twinsweep.dat: 2 lines have a digest in upper-case hex, the first line 2; digests are compared as "
       "text, and md5sum writes lower case: they match nothing\n",
       false}, // kill-only: d/b.jpg goes in favour of d/a.jpg, not both in favour of arch/2.jpg
  };
}

class SettingsValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SettingsValues, SaidInOneLine) {
  const ValueCase &c = GetParam();
  e2e::TempDir dir;
  dir.write("d/a.jpg", "same");
  dir.write("d/b.jpg", "same");
  dir.write("TWINSWEEP.CFG", c.cfg);
  std::string db = c.db;
  std::string upper = e2e::md5hex("same");
  for (char &ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (std::size_t p; (p = db.find("%U")) != std::string::npos;)
    db.replace(p, 2, upper);
  for (std::size_t p; (p = db.find("%O")) != std::string::npos;)
    db.replace(p, 2, e2e::md5hex("other"));
  if (!db.empty())
    dir.write("twinsweep.dat", db);
  const e2e::Result r = e2e::run(dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.script.find("\"rm -- \"\"d/a.jpg\"\"\"\n") != std::string::npos, c.bDeletes) << r.script;
  EXPECT_EQ(r.script.find("arch/"), std::string::npos) << r.script;
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsValues, ::testing::ValuesIn(value_cases()),
                         [](const ::testing::TestParamInfo<ValueCase> &info) { return info.param.name; });

} // namespace

// A database beside the settings is a run of its own: loaded and checked, with
// nothing to scan and nothing said about that.
TEST(SettingsDiagnosticsQuiet, DatabaseWithoutDirectories) {
  for (const char *cfg : {"", "FILENAMES=jpg\n"}) {
    e2e::TempDir dir;
    if (*cfg)
      dir.write("TWINSWEEP.CFG", cfg);
    dir.write("twinsweep.dat", "arch/x.jpg;0123\n");
    const e2e::Result r = e2e::run(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ReadSettings dirs : <>\nDB File # 0 arch/x.jpg=0123\nmax Runs 0 \n");
    EXPECT_EQ(r.err, "") << "settings: " << cfg;
  }
}

// The directory is named in full when it is short, and a name of any length or
// with control bytes still gives one line of a few hundred bytes.
TEST(SettingsDiagnosticsQuiet, MissingFileNamesItsDirectoryOnOneLine) {
  e2e::TempDir dir;
  const std::string far = (dir.path() / "a\nb\\c" / std::string(200, 'x') / std::string(200, 'y')).string();
  reset_state();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_settings((far + "/TWINSWEEP.CFG").c_str()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ReadSettings dirs : <>\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string head = "twinsweep: no TWINSWEEP.CFG in " + dir.path().string() + "/a\\x0ab\\\\c/xxx";
  EXPECT_EQ(err.rfind(head, 0), 0u) << err;
  // Cut in the second long name, which stands there in part.
  EXPECT_NE(err.find(std::string(200, 'x') + "/yyy"), std::string::npos) << err;
  EXPECT_NE(err.find("y...; nothing to scan ("), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_LT(err.size(), 500u) << err;
}
