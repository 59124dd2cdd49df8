// The user documentation against the real program: the example settings in
// docs/ parse as they say, the runs shown in the manual page and the README are
// what the program prints and writes, and the md5sum recipe of the README and
// the manual page builds a database that the program reads as documented. And
// the manual page as terminals show it: no line too wide, no word hyphenated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

const auto HEADER_LINES = std::count(e2e::kScriptHeader.begin(), e2e::kScriptHeader.end(), '\n');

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
  e2e::Result r = e2e::run_leak_checked(dir);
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
  // A line of output to a line.
  // clang-format off
  EXPECT_EQ(r.out, "ReadSettings dirs : <incoming>\n"
                   "DB File # 0 " + archive + "/a.jpg=" + sum + "\n"
                   "Searching Directory <incoming>\n"
                   "max Runs 2 \n");
  // clang-format on
  EXPECT_NE(r.script.find("\"rm -- \"\"" + archive + "/a.jpg\"\"\"\n"), std::string::npos) << r.script;

  // Kill-only mode: the database's file is what stays.
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=incoming\nFILENAMES=jpg\nKILLONLY=incoming/\n");
  r = e2e::run(dir);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("incoming/a.jpg = " + archive + "/a.jpg\n"), std::string::npos) << r.out;
  EXPECT_NE(r.script.find("\"rm -- \"\"incoming/a.jpg\"\"\"\n"), std::string::npos) << r.script;
}

namespace {

// Three copies of one photo, scanned in the order the names are listed.
void write_three_copies(const e2e::TempDir &dir, const std::string &cfg) {
  for (const char *path : {"incoming/IMG_0001.jpg", "archive/2019/IMG_0001.jpg", "archive/old/IMG_0001.jpg"})
    dir.write(path, "one photo\n");
  dir.write("TWINSWEEP.CFG", cfg);
}

const char THREE_COPIES_CFG[] = "DIRECTORIES=incoming;archive\nFILENAMES=jpg;gif;png\nRECURSIVE=yes\n";

} // namespace

TEST(Docs, ThreeCopiesMakeTheChainBothDocumentsShow) {
  e2e::TempDir dir;
  write_three_copies(dir, THREE_COPIES_CFG);
  e2e::Result r = e2e::run(dir);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "ReadSettings dirs : <incoming;archive>\n"
                   "Searching Directory <incoming>\n"
                   "File # 0  incoming/IMG_0001.jpg\n"
                   "Searching Directory <archive>\n"
                   "max Runs 9 \n");
  std::vector<std::string> script = lines_of(r.script);
  ASSERT_EQ(script.size(), static_cast<std::size_t>(HEADER_LINES + 6)) << r.script;
  EXPECT_EQ(script[HEADER_LINES + 1], "/* incoming/IMG_0001.jpg == archive/2019/IMG_0001.jpg */");
  EXPECT_EQ(script[HEADER_LINES + 4], "/* archive/2019/IMG_0001.jpg == archive/old/IMG_0001.jpg */");
  std::vector<std::string> entries(script.begin() + HEADER_LINES, script.end());
  EXPECT_TRUE(contains_block(man_page_lines(), entries)) << r.script;
  // The README shows the same entries without the empty line in front.
  entries.erase(entries.begin());
  EXPECT_TRUE(contains_block(lines_of(slurp(e2e::source_dir() / "README.md")), entries)) << r.script;

  // "With KILLONLY=incoming/ only incoming/IMG_0001.jpg goes."
  e2e::TempDir kill;
  write_three_copies(kill, std::string(THREE_COPIES_CFG) + "KILLONLY=incoming/\n");
  r = e2e::run(kill);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <incoming;archive>\n"
                   "Searching Directory <incoming>\n"
                   "File # 0  incoming/IMG_0001.jpg\n"
                   "Searching Directory <archive>\n"
                   "max Runs 9 \n"
                   "incoming/IMG_0001.jpg = archive/2019/IMG_0001.jpg\n");
  EXPECT_EQ(std::count(r.script.begin(), r.script.end(), '\n'), HEADER_LINES + 3) << r.script;
}

// The settings both documents give for cleaning a folder against an archive:
// what the archive holds goes from the folder, the first of copies inside the
// folder stays, the archive is never named for deletion, even while offline.
TEST(Docs, CleaningAFolderAgainstAnArchiveLeavesTheArchiveAlone) {
  const std::string cfg = "DIRECTORIES=incoming\nFILENAMES=jpg\nKILLONLY=incoming/\n";
  EXPECT_NE(slurp(e2e::source_dir() / "README.md").find("```\n" + cfg + "```\n"), std::string::npos);
  EXPECT_TRUE(contains_block(man_page_lines(), lines_of(cfg)));

  for (bool bOffline : {false, true}) {
    SCOPED_TRACE(bOffline ? "archive offline" : "archive online");
    e2e::TempDir dir;
    dir.write("archive/2019/sunset.jpg", "sunset\n");
    dir.write("incoming/IMG_0001.jpg", "sunset\n");
    dir.write("incoming/IMG_0002.jpg", "new\n");
    dir.write("incoming/IMG_0003.jpg", "new\n");
    const std::string archived = (dir.path() / "archive/2019/sunset.jpg").string();
    dir.write("twinsweep.dat", archived + ";" + e2e::md5hex("sunset\n") + "\n");
    dir.write("TWINSWEEP.CFG", cfg);
    if (bOffline)
      fs::remove_all(dir.path() / "archive");
    e2e::Result r = e2e::run_leak_checked(dir);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A line of output to a line.
    // clang-format off
    EXPECT_EQ(r.out, "ReadSettings dirs : <incoming>\n"
                     "DB File # 0 " + archived + "=" + e2e::md5hex("sunset\n") + "\n"
                     "Searching Directory <incoming>\n"
                     "max Runs 12 \n"
                     "incoming/IMG_0001.jpg = " + archived + "\n"
                     "incoming/IMG_0003.jpg = incoming/IMG_0002.jpg\n");
    // clang-format on
    EXPECT_EQ(r.script.find("\"rm -- \"\"" + archived), std::string::npos) << r.script;
  }
}

namespace {

// Terminal output as plain text: SGR sequences and backspace overstriking gone.
std::string plain_text(const std::string &rendered) {
  std::string text;
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (rendered[i] == '\x1b' && i + 1 < rendered.size() && rendered[i + 1] == '[') {
      while (i < rendered.size() && rendered[i] != 'm')
        ++i;
    } else if (rendered[i] == '\b') {
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
      if (!text.empty())
        text.pop_back(); // the character struck over
    } else {
      text += rendered[i];
    }
  }
  return text;
}

std::size_t columns(const std::string &line) {
  std::size_t n = 0;
  for (unsigned char c : line)
    n += (c & 0xC0) != 0x80;
  return n;
}

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The words broken at a hyphen at a line end that the page source does not
// hold with that hyphen: words the formatter hyphenated, such as KIL-LONLY.
std::vector<std::string> hyphenated_words(const std::vector<std::string> &lines, const std::string &source) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string line = lines[i];
    const std::string hyphen = "\xE2\x80\x90";
    if (line.size() >= hyphen.size() && line.compare(line.size() - hyphen.size(), hyphen.size(), hyphen) == 0) {
      line.resize(line.size() - hyphen.size());
      line += '-';
    }
    if (line.empty() || line.back() != '-')
      continue;
    std::size_t from = line.size() - 1;
    while (from > 0 && is_alnum(line[from - 1]))
      --from;
    const std::string head = line.substr(from, line.size() - 1 - from);
    const std::string &next = lines[i + 1];
    std::size_t at = next.find_first_not_of(' '), to = at;
    while (to < next.size() && is_alnum(next[to]))
      ++to;
    const std::string tail = at == std::string::npos ? "" : next.substr(at, to - at);
    if (!head.empty() && !tail.empty() && source.find(head + "-" + tail) == std::string::npos)
      words.push_back(head + "-" + tail);
  }
  return words;
}

} // namespace

TEST(Docs, ManPageFitsTheTerminalWithoutHyphenation) {
  const fs::path page = e2e::source_dir() / "docs" / "twinsweep.1";
  std::string source;
  for (const std::string &line : man_page_lines())
    source += line + "\n";
  struct Renderer {
    const char *tool;
    std::string command; // %W: the width
  };
  const std::vector<Renderer> renderers = {
      {"groff", "groff -man -Tutf8 -rLL=%Wn"},
      {"mandoc", "mandoc -Tutf8 -O width=%W"},
      {"man", "MANWIDTH=%W MAN_KEEP_FORMATTING= man -l"},
  };
  e2e::TempDir dir;
  int rendered = 0;
  for (const Renderer &r : renderers) {
    if (e2e::sh(dir, std::string("command -v ") + r.tool + " >/dev/null") != 0)
      continue;
    for (int width : {80, 60}) {
      std::string cmd = r.command;
      cmd.replace(cmd.find("%W"), 2, std::to_string(width));
      SCOPED_TRACE(cmd);
      ASSERT_EQ(e2e::sh(dir, "LC_ALL=C.UTF-8 " + cmd + " '" + page.string() + "' >page 2>/dev/null"), 0);
      const std::vector<std::string> lines = lines_of(plain_text(dir.read("page")));
      ASSERT_GT(lines.size(), 100u);
      ++rendered;
      EXPECT_EQ(hyphenated_words(lines, source), std::vector<std::string>{});
      if (width != 80)
        continue; // the examples are wider than 60 columns
      for (const std::string &line : lines)
        EXPECT_LE(columns(line), 80u) << line;
    }
  }
  if (rendered == 0)
    GTEST_SKIP() << "neither groff nor mandoc nor man is installed";
}

// README's apt-get line names what .ci/packages.sh installs (the list example/run,
// test.sh and CI go by), no more and no less.
TEST(Docs, ReadmeInstallLineIsThePackageList) {
  std::vector<std::string> listed;
  std::istringstream script(slurp(e2e::source_dir() / ".ci" / "packages.sh"));
  for (std::string line; std::getline(script, line);) {
    std::istringstream words(line);
    std::string package, kind;
    if (words >> package >> kind && package.size() > 1 && package[0] == '"' && (kind == "command" || kind == "file"))
      listed.push_back(package.substr(1));
  }
  const std::string readme = slurp(e2e::source_dir() / "README.md");
  const std::size_t at = readme.find("```sh\napt-get install ");
  ASSERT_NE(at, std::string::npos) << "README.md has no apt-get install block";
  std::istringstream block(readme.substr(at, readme.find("```", at + 3) - at));
  std::vector<std::string> named;
  for (std::string word; block >> word;)
    if (word != "```sh" && word != "apt-get" && word != "install" && word != "\\")
      named.push_back(word);
  std::sort(listed.begin(), listed.end());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, listed);
  EXPECT_GE(listed.size(), 16u);
}
