// Slips a new user makes in the settings, through the binary: each is told in
// one line on standard error with what to do, and the run goes on as the value
// says. An empty DIRECTORIES element is skipped, never the root directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

struct SlipCase {
  const char *name;
  std::string cfg; // TWINSWEEP.CFG; written as twinsweep.cfg when bLowerCase
  std::string out; // the whole of standard output
  std::string err; // the whole of standard error; %D: the directory of the run
  bool bDeletes;   // the script deletes d/a.jpg
  bool bLowerCase = false;
};
void PrintTo(const SlipCase &c, std::ostream *os) { *os << c.name; }

const std::string kHome = "/home/someone"; // HOME of the runs
const std::string kLine = "twinsweep: TWINSWEEP.CFG line ";
const std::string kEmpty =
    " is empty (a ';' at the end or two in a row): skipped; to scan the root directory, write /\n";
// d/a.jpg and d/b.jpg scanned: the first goes in plain mode.
const std::string kScannedD = "Searching Directory <d>\nFile # 0  d/a.jpg\n";
const std::string kComment =
    "' holds a comment, which is part of the value: '#' starts a comment only at the start of a line; put the "
    "comment on a line of its own\n";
const std::string kQuotes = "' is in quotes, which are part of the ";
const std::string kStar = "' matches no file: there are no wildcards, a file takes part when its extension occurs in "
                          "FILENAMES; list the extensions, e.g. FILENAMES=jpg;png\n";

std::vector<SlipCase> slip_cases() {
  return {
      {"TrailingSeparator", "DIRECTORIES=d;\nFILENAMES=jpg\n",
       "ReadSettings dirs : <d;>\n" + kScannedD + "max Runs 4 \n", "twinsweep: DIRECTORIES element 2" + kEmpty, true},
      {"DoubledAndBlankSeparators", "DIRECTORIES=;;d; \nFILENAMES=jpg\n",
       "ReadSettings dirs : <;;d;>\n" + kScannedD + "max Runs 4 \n",
       "twinsweep: DIRECTORIES element 1" + kEmpty + "twinsweep: DIRECTORIES element 2" + kEmpty +
           "twinsweep: DIRECTORIES element 4" + kEmpty,
       true},
      // Written out, the root is scanned (here without recursion, for nothing).
      {"RootWrittenOut", "DIRECTORIES=/\nFILENAMES=zzqx9\n",
       "ReadSettings dirs : </>\nSearching Directory </>\nmax Runs 0 \n", "", false},
      {"SettingsFileInLowerCase", "DIRECTORIES=d\nFILENAMES=jpg\n", "ReadSettings dirs : <>\nmax Runs 0 \n",
       "twinsweep: no TWINSWEEP.CFG in %D; nothing to scan: twinsweep.cfg is there, but the name must be "
       "TWINSWEEP.CFG (mv twinsweep.cfg TWINSWEEP.CFG)\n",
       false, true},
      {"DirectoryInQuotes", "DIRECTORIES=\"d\"\nFILENAMES=jpg\n",
       "ReadSettings dirs : <\"d\">\nSearching Directory <\"d\">\nmax Runs 0 \n",
       kLine + "1: the DIRECTORIES element '\"d\"" + kQuotes +
           "name; write it without them (a blank in a name needs none)\n" +
           "twinsweep: cannot read directory \"d\": No such file or directory; skipped\n",
       false},
      {"FragmentInQuotes", "DIRECTORIES=d\nFILENAMES=jpg\nKILLONLY='d/'\n",
       "ReadSettings dirs : <d>\n" + kScannedD + "max Runs 4 \n",
       kLine + "3: the KILLONLY element ''d/'" + kQuotes +
           "fragment; write it without them (a blank in a name needs none)\n",
       false},
      {"HomeNotExpanded", "DIRECTORIES=d;~/d\nFILENAMES=jpg\n",
       "ReadSettings dirs : <d;~/d>\n" + kScannedD + "Searching Directory <~/d>\nmax Runs 4 \n",
       kLine + "1: the DIRECTORIES element '~/d' starts with '~', which is not expanded to a home directory; write " +
           "the path out: " + kHome + "/d\n" + "twinsweep: cannot read directory ~/d: No such file or directory; " +
           "skipped\n",
       true},
      {"OtherHomeNotExpanded", "DIRECTORIES=d\nFILENAMES=jpg\nKILLONLY=~bob/d/\n",
       "ReadSettings dirs : <d>\n" + kScannedD + "max Runs 4 \n",
       kLine + "3: the KILLONLY element '~bob/d/' starts with '~', which is not expanded to a home directory; write " +
           "the path out\n",
       false},
      // The extension still occurs in the text, so the run is as meant.
      {"CommentAfterExtensions", "DIRECTORIES=d\nFILENAMES=jpg # photos\n",
       "ReadSettings dirs : <d>\n" + kScannedD + "max Runs 4 \n",
       kLine + "2: the FILENAMES value 'jpg # photos" + kComment, true},
      {"CommentAfterDirectory", "DIRECTORIES=d\t# photos\nFILENAMES=jpg\n",
       "ReadSettings dirs : <d\t# photos>\nSearching Directory <d\t# photos>\nmax Runs 0 \n",
       kLine + "1: the DIRECTORIES value 'd\\x09# photos" + kComment +
           "twinsweep: cannot read directory d\\x09# photos: No such file or directory; skipped\n",
       false},
      {"CommentAfterFlag", "DIRECTORIES=d\nFILENAMES=jpg\nRECURSIVE=yes # and below\n",
       "ReadSettings dirs : <d>\n" + kScannedD + "max Runs 4 \n",
       kLine + "3: the RECURSIVE value 'yes # and below" + kComment, true},
      {"StarForEveryFile", "DIRECTORIES=d\nFILENAMES=*\n",
       "ReadSettings dirs : <d>\nSearching Directory <d>\nmax Runs 0 \n", kLine + "2: the FILENAMES element '*" + kStar,
       false},
      {"StarAmongExtensions", "DIRECTORIES=d\nFILENAMES=*.*;jpg\n",
       "ReadSettings dirs : <d>\n" + kScannedD + "max Runs 4 \n", kLine + "2: the FILENAMES element '*.*" + kStar,
       true},
      // Not a slip: the extension stands in the text.
      {"StarWithExtension", "DIRECTORIES=d\nFILENAMES=*.jpg\n",
       "ReadSettings dirs : <d>\n" + kScannedD + "max Runs 4 \n", "", true},
  };
}

class SettingsSlips : public ::testing::TestWithParam<SlipCase> {};

TEST_P(SettingsSlips, OneLineEachAndTheRunAsWritten) {
  const SlipCase &c = GetParam();
  e2e::TempDir dir;
  dir.write("d/a.jpg", "same");
  dir.write("d/b.jpg", "same");
  dir.write(c.bLowerCase ? "twinsweep.cfg" : "TWINSWEEP.CFG", c.cfg);
  const e2e::Result r = e2e::run_with(dir, "env HOME=" + kHome + " " + e2e::quoted(e2e::binary()));
  std::string err = c.err;
  if (const std::size_t p = err.find("%D"); p != std::string::npos)
    err.replace(p, 2, std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.script.find("\"rm -- \"\"d/a.jpg\"\"\"\n") != std::string::npos, c.bDeletes) << r.script;
  EXPECT_EQ(r.script.find("\"rm -- \"\"d/b.jpg\"\"\"\n"), std::string::npos) << r.script;
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsSlips, ::testing::ValuesIn(slip_cases()),
                         [](const ::testing::TestParamInfo<SlipCase> &info) { return info.param.name; });

} // namespace
