// The user documentation against the real program: the example settings in
// docs/ parse as they say, the run shown in the manual page is what the program
// prints and writes, and the md5sum recipe of the README and the manual page
// builds a database that the program reads as documented.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "twinsweep/settings.h"
#include "twinsweep/twinsweep.h"

namespace fs = std::filesystem;

namespace {

using e2e::slurp;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ')
      line.pop_back(); // the page cannot show trailing blanks
    lines.push_back(line);
  }
  return lines;
}

// The manual page source as a reader sees the text of its examples: the few
// escapes it uses are replaced by the characters they stand for.
std::vector<std::string> man_page_lines() {
  const std::string src = slurp(e2e::source_dir() / "docs" / "twinsweep.1");
  std::string text;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] != '\\' || i + 1 == src.size()) {
      text += src[i];
    } else if (src.compare(i, 2, "\\e") == 0) {
      text += '\\', i += 1;
    } else if (src.compare(i, 2, "\\-") == 0) {
      text += '-', i += 1;
    } else if (src.compare(i, 2, "\\&") == 0) {
      i += 1;
    } else if (src.compare(i, 4, "\\(aq") == 0) {
      text += '\'', i += 3;
    } else if (src.compare(i, 4, "\\(dq") == 0) {
      text += '"', i += 3;
    } else {
      text += src[i];
    }
  }
  return lines_of(text);
}

// True when `block` stands in `lines` as consecutive lines.
bool contains_block(const std::vector<std::string> &lines, const std::vector<std::string> &block) {
  if (block.empty())
    return true;
  for (std::size_t i = 0; i + block.size() <= lines.size(); ++i)
    if (std::equal(block.begin(), block.end(), lines.begin() + static_cast<std::ptrdiff_t>(i)))
      return true;
  return false;
}

// The example tree of the repository, with the documented example settings.
void copy_example(const e2e::TempDir &dir) {
  fs::copy(e2e::source_dir() / "example", dir.path(), fs::copy_options::recursive);
  fs::remove(dir.path() / "run");
  fs::copy_file(e2e::source_dir() / "docs" / "TWINSWEEP.CFG.example", dir.path() / "TWINSWEEP.CFG",
                fs::copy_options::overwrite_existing);
}

// The shell block of the README that builds twinsweep.dat.
std::string readme_recipe() {
  const std::string readme = slurp(e2e::source_dir() / "README.md");
  std::size_t at = readme.find("md5sum -- {}");
  if (at == std::string::npos)
    return "";
  std::size_t begin = readme.rfind("```sh\n", at);
  std::size_t end = readme.find("```", at);
  if (begin == std::string::npos || end == std::string::npos)
    return "";
  return readme.substr(begin + 6, end - begin - 6);
}

const char HEADER_LINES = 5;

} // namespace

TEST(Docs, ExampleSettingsReadAsTheirCommentsSay) {
  reset_state();
  testing::internal::CaptureStdout();
  int rc = read_settings((e2e::source_dir() / "docs" / "TWINSWEEP.CFG.example").c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "ReadSettings dirs : <incoming;archive>\n");
  EXPECT_STREQ(settings.szDirectories, "incoming;archive");
  EXPECT_STREQ(settings.szFiles, "jpg;gif;png");
  EXPECT_EQ(settings.bRecursive, 1);
  EXPECT_STREQ(settings.szKillOnlyDir, ""); // plain mode
  EXPECT_EQ(settings.bUnattended, 0);
  reset_state();
}

TEST(Docs, ManPageExampleRunIsWhatTheProgramDoes) {
  e2e::TempDir dir;
  copy_example(dir);
  e2e::Result r = e2e::run(dir);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const std::vector<std::string> page = man_page_lines();
  EXPECT_TRUE(contains_block(page, lines_of(r.out))) << "standard output of the example run:\n" << r.out;
  std::vector<std::string> script = lines_of(r.script);
  ASSERT_GT(script.size(), static_cast<std::size_t>(HEADER_LINES));
  std::vector<std::string> entries(script.begin() + HEADER_LINES, script.end());
  EXPECT_TRUE(contains_block(page, entries)) << "twinsweep.cmd of the example run:\n" << r.script;

  // The README quotes the first entry.
  std::vector<std::string> first(entries.begin() + 1, entries.begin() + 3);
  EXPECT_TRUE(contains_block(lines_of(slurp(e2e::source_dir() / "README.md")), first));
}

TEST(Docs, ManPageExampleKillOnlyClaimHolds) {
  // "With KILLONLY=incoming/ only the two files in incoming would go."
  e2e::TempDir dir;
  copy_example(dir);
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=incoming;archive\nFILENAMES=jpg;gif;png\nRECURSIVE=yes\n"
                             "KILLONLY=incoming/\n");
  e2e::Result r = e2e::run(dir);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <incoming;archive>\n"
                   "Searching Directory <incoming>\n"
                   "File # 0  incoming/IMG_0001.jpg\n"
                   "Searching Directory <archive>\n"
                   "max Runs 36 \n"
                   "incoming/IMG_0001.jpg = archive/2019/sunset.jpg\n"
                   "incoming/IMG_0002.JPG = archive/2020/lake-copy.jpg\n");
}

TEST(Docs, Md5sumRecipeBuildsADatabaseTheProgramReads) {
  const std::string recipe = readme_recipe();
  ASSERT_NE(recipe, "") << "README.md has no md5sum block";
  // The manual page gives the same recipe.
  EXPECT_TRUE(contains_block(man_page_lines(), lines_of(recipe)));

  e2e::TempDir dir;
  const std::string apple = "apple\n";
  dir.write("archive/a.jpg", apple);
  // Paths the database cannot hold: each would name another file.
  dir.write("archive/semi;colon.jpg", apple);
  dir.write("archive/blank.jpg ", apple);
  dir.write("archive/back\\slash.jpg", apple);
  dir.write("archive/new\nline.jpg", apple);
  dir.write("archive/carriage\rreturn.jpg", apple);
  dir.write("incoming/a.jpg", apple);

  std::string cmd = recipe;
  const std::string archive = (dir.path() / "archive").string();
  for (std::size_t at; (at = cmd.find("/srv/archive")) != std::string::npos;)
    cmd.replace(at, 12, archive);
  ASSERT_EQ(e2e::sh(dir, cmd), 0);
  ASSERT_EQ(e2e::sh(dir, "printf 'apple\\n' | md5sum > sum"), 0);
  const std::string sum = dir.read("sum").substr(0, 32);
  ASSERT_EQ(dir.read("twinsweep.dat"), archive + "/a.jpg;" + sum + "\n");

  // Plain mode: the database's file goes in favour of the scanned copy.
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=incoming\nFILENAMES=jpg\n");
  e2e::Result r = e2e::run(dir);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <incoming>\n"
                   "DB File # 0 " + archive + "/a.jpg=" + sum + "\n"
                   "Searching Directory <incoming>\n"
                   "max Runs 2 \n");
  EXPECT_NE(r.script.find("\"rm -- \"\"" + archive + "/a.jpg\"\"\"\n"), std::string::npos) << r.script;

  // Kill-only mode: the database's file is what stays.
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=incoming\nFILENAMES=jpg\nKILLONLY=incoming/\n");
  r = e2e::run(dir);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("incoming/a.jpg = " + archive + "/a.jpg\n"), std::string::npos) << r.out;
  EXPECT_NE(r.script.find("\"rm -- \"\"incoming/a.jpg\"\"\"\n"), std::string::npos) << r.script;
}
