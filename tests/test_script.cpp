// The deletion script: exact quoting of a path for REXX and sh, comment lines that
// cannot be broken, and real runs of the script with rexx over hostile names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "twinsweep/script.h"

namespace fs = std::filesystem;

namespace {

// Reverses comment_path: \\ and \xHH.
std::string uncomment(const std::string &s) {
  std::string out;
  // The scan runs left to right and takes a doubled backslash as one unit, so an escaped backslash
  // followed by x41 reads back as those literal characters and not as the letter A.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      // For \x2a at index 0 the two digits at index 2 give 42, a star; adding 3 here and 1 in the
      // loop header moves past all four characters. A cut or non-hex escape makes substr or stoi
      // throw, which fails the test.
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    }
  }
  return out;
}

bool has_raw_control(const std::string &s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, a byte such as 0xe9 is negative and would count as below 32; the cast
    // lets bytes from 128 up pass as ordinary.
    const unsigned char c = static_cast<unsigned char>(ch);
    return c < 32 || c == 127;
  });
}

// A comment line may open its comment once at the start and close it once at the end.
void expect_sound_comment_line(const std::string &line) {
  // A shorter line would make the size() - 4 below wrap round. A failed ASSERT leaves only this
  // helper, so the calling test goes on.
  ASSERT_GE(line.size(), 6u);
  EXPECT_EQ(line.substr(0, 3), "/* ") << line;
  EXPECT_EQ(line.substr(line.size() - 4), " */ ") << line;
  // The search starts at 1 to skip the opening marker. REXX comments nest, so a second opener
  // would leave the comment unclosed and swallow the commands after it.
  EXPECT_EQ(line.find("/*", 1), std::string::npos) << line;
  EXPECT_EQ(line.find("*/"), line.size() - 3) << line;
  EXPECT_FALSE(has_raw_control(line)) << line;
}

} // namespace

TEST(Script, CommandLineQuotesEveryByte) {
  struct Row {
    std::string path, line;
  };
  // Two layers of quoting are pinned here. REXX reads a doubled quote as one, so sh receives rm --
  // "d/a.jpg"; inside that, a quote, dollar, backquote or backslash gets a backslash. Control
  // bytes leave the REXX literal as hex strings joined by ||, neighbours sharing one: CR LF
  // becomes '0d0a'x.
  const Row rows[] = {
      {"d/a.jpg", R"q("rm -- ""d/a.jpg""")q"},
      {"a\nb", R"q("rm -- ""a" || '0a'x || "b""")q"},
      {"\r\nx", R"q("rm -- """ || '0d0a'x || "x""")q"},
      {"x\n", R"q("rm -- ""x" || '0a'x || """")q"},
      {"\t", R"q("rm -- """ || '09'x || """")q"},
      {"a\tb\x1f\177c", R"q("rm -- ""a" || '09'x || "b" || '1f7f'x || "c""")q"},
      {"a\"b", R"q("rm -- ""a\""b""")q"},
      {"$(touch PWNED)", R"q("rm -- ""\$(touch PWNED)""")q"},
      {"`touch PWNED`", R"q("rm -- ""\`touch PWNED\`""")q"},
      {"back\\slash", R"q("rm -- ""back\\slash""")q"},
      {"it's", R"q("rm -- ""it's""")q"},
      {"'0a'x", R"q("rm -- ""'0a'x""")q"},
      {"a\" || \"b", R"q("rm -- ""a\"" || \""b""")q"},
      {"-x; rm -rf ~ | cat > y & *", R"q("rm -- ""-x; rm -rf ~ | cat > y & *""")q"},
      {"/* x */", R"q("rm -- ""/* x */""")q"},
      {"caf\xe9\xff\x80", "\"rm -- \"\"caf\xe9\xff\x80\"\"\""},
  };
  for (const Row &row : rows)
    EXPECT_EQ(rexx_command_line(row.path), row.line) << row.path;
}

TEST(Script, CommentPathCannotOpenCloseOrBreakTheComment) {
  struct Row {
    std::string path, text;
  };
  // A star is escaped where it touches a slash, on either side, and a*b/c stays readable.
  // Backslashes are doubled so that a name holding the text \x41 cannot be mistaken for an escape.
  const Row rows[] = {
      {"d/a.jpg", "d/a.jpg"},
      {"d/*x", R"q(d/\x2ax)q"},
      {"x*/y", R"q(x\x2a/y)q"},
      {"a/**/b", R"q(a/\x2a\x2a/b)q"},
      {"/*/", R"q(/\x2a/)q"},
      {"a*b/c", "a*b/c"},
      {"a\nb\rc\td\x7f", R"q(a\x0ab\x0dc\x09d\x7f)q"},
      {"back\\x41", R"q(back\\x41)q"},
      {"caf\xe9", "caf\xe9"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(comment_path(row.path), row.text) << row.path;

  // Random paths, hostile bytes favoured: the comment line stays one sound
  // comment and still names the path exactly.
  std::mt19937 rng(5);
  const std::string hostile = "/*\\\n\r\t\x7f\"' $`";
  for (int n = 0; n < 20000; ++n) {
    std::string a, b;
    for (std::string *s : {&a, &b}) {
      // Lengths run from 0 to 11, so empty paths are covered too.
      const int len = static_cast<int>(rng() % 12);
      for (int k = 0; k < len; ++k)
        *s += rng() % 2 ? hostile[rng() % hostile.size()] : static_cast<char>(1 + rng() % 255);
    }
    expect_sound_comment_line("/* " + comment_path(a) + " == " + comment_path(b) + " */ ");
    // Getting the exact path back also shows that no two of these paths can share one comment
    // text.
    ASSERT_EQ(uncomment(comment_path(a)), a);
    ASSERT_EQ(rexx_command_line(a).find('\n'), std::string::npos);
    ASSERT_FALSE(has_raw_control(rexx_command_line(a)));
  }
}

TEST(Script, EntryIsThreeLines) {
  FILE *f = std::tmpfile();
  write_script_entry(f, "d/x*/a\nb", "k/\"q\"");
  // A stream that was just written must be repositioned before it is read.
  std::rewind(f);
  std::string got;
  // An int keeps EOF distinct from a 0xff byte.
  for (int c; (c = std::fgetc(f)) != EOF;)
    got += static_cast<char>(c);
  std::fclose(f);
  EXPECT_EQ(got, "\n/* d/x\\x2a/a\\x0ab == k/\"q\" */ \n\"rm -- \"\"d/x*/a\" || '0a'x || \"b\"\"\"\n");
}

// The generated script, run by rexx, removes exactly the intended copies whatever
// bytes their names hold, and runs nothing else.
TEST(Script, RexxRemovesExactlyTheIntendedCopies) {
  e2e::TempDir dir;
  // A name's index modulo 4 picks its role below, so inserting one shifts the roles of those after
  // it. Names with touch PWNED leave a file of that name behind if a shell ever runs them.
  std::vector<std::string> hostile = {
      "a\"b",       "a'b",      "$(touch PWNED)", "`touch PWNED`",     "back\\slash", "new\nline", "cr\rreturn",
      "tab\there",  "*star",    "-lead",          " lead blank ",      "two  blanks", "caf\xe9",   "\xff\xfe\x80",
      "a\" || \"b", "'0a'x",    "del\x7f",        "semi;touch PWNED;", "\\\"$`",      "\r\n",      "x\n",
      "!bang",      "a%PATH%b", "end\\",
  };
  // Names of random bytes (any but NUL and '/').
  std::mt19937 rng(11);
  std::set<std::string> seen(hostile.begin(), hostile.end());
  while (hostile.size() < 70) {
    std::string name;
    const int len = 1 + static_cast<int>(rng() % 16);
    for (int k = 0; k < len; ++k) {
      char c = static_cast<char>(1 + rng() % 255);
      name += c == '/' ? '_' : c;
    }
    // A repeated name would write the same path twice and upset the expected deletions.
    if (seen.insert(name).second)
      hostile.push_back(name);
  }

  std::vector<std::string> deleted;
  int content = 0;
  // Files put while content holds one value are copies of each other; raising it after each group
  // keeps the groups apart.
  auto put = [&](const std::string &path) { dir.write(path, "content " + std::to_string(content)); };
  for (std::size_t n = 0; n < hostile.size(); ++n, ++content) {
    const std::string name = hostile[n] + ".jpg";
    const std::string keeper = "keep/k" + std::to_string(n) + ".jpg";
    switch (n % 4) {
    case 0: // a hostile copy goes, a plain one stays
      put("d/" + name);
      put(keeper);
      deleted.push_back("d/" + name);
      break;
    case 1: // a plain copy goes, a hostile one stays
      put("d/p" + std::to_string(n) + ".jpg");
      put("keep/" + name);
      deleted.push_back("d/p" + std::to_string(n) + ".jpg");
      break;
    case 2: // no copy: stays
      put("d/" + name);
      break;
    case 3: // two hostile copies go, the last one stays
      put("d/" + name);
      put("d/z" + name);
      put("keep/" + name);
      deleted.push_back("d/" + name);
      deleted.push_back("d/z" + name);
      break;
    }
  }
  // Comment markers in directory names, and a path that starts with '-'.
  put("d/x*/y.jpg");
  put("keep/y.jpg");
  deleted.push_back("d/x*/y.jpg");
  ++content;
  // Without the -- in the command, rm would take this path for options.
  put("-dash/m.jpg");
  put("keep/m.jpg");
  deleted.push_back("-dash/m.jpg");
  ++content;
  put("d/*/q.jpg");
  put("keep/q.jpg");
  deleted.push_back("d/*/q.jpg");
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=-dash;d;keep\nFILENAMES=jpg\nRECURSIVE=yes\n");

  e2e::Result r = e2e::run(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The script: header, then three lines per deletion, every line sound.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = r.script.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.script.substr(start, nl - start));
  ASSERT_EQ(start, r.script.size()) << "the script ends with a line end";
  // With 70 names, cases 0 and 1 delete 18 each and case 3 deletes 34; the three extra paths make
  // 73, so 5 + 219 = 224 lines.
  ASSERT_EQ(lines.size(), 5 + 3 * deleted.size());
  for (std::size_t l = 0; l < lines.size(); ++l) {
    EXPECT_FALSE(has_raw_control(lines[l])) << l;
    if (l < 5 || (l - 5) % 3 == 1) {
      expect_sound_comment_line(lines[l]);
    } else if ((l - 5) % 3 == 0) {
      EXPECT_EQ(lines[l], "");
    }
  }

  const fs::path root = dir.path();
  // Taken after the twinsweep run, so the script file itself is in both snapshots.
  std::map<std::string, std::string> before;
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      before[fs::relative(e.path(), root).string()] = dir.read(fs::relative(e.path(), root).string());
  // Erasing a path that was never there would go unnoticed below, so each one must exist before
  // the script runs.
  for (const std::string &path : deleted)
    ASSERT_EQ(before.count(path), 1u) << path;

  ASSERT_EQ(e2e::run_script(dir, ">rexx.out 2>&1"), 0);
  EXPECT_EQ(dir.read("rexx.out"), "");

  std::map<std::string, std::string> want = before;
  for (const std::string &path : deleted)
    want.erase(path);
  // The redirection creates this file inside the tree after the first snapshot.
  want["rexx.out"] = "";
  std::map<std::string, std::string> after;
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      after[fs::relative(e.path(), root).string()] = dir.read(fs::relative(e.path(), root).string());
  // Comparing whole maps catches a missing file, an extra one and changed bytes alike.
  EXPECT_EQ(after, want);
  for (const auto &e : fs::recursive_directory_iterator(root))
    EXPECT_NE(e.path().filename().string(), "PWNED") << e.path();
  // A relative path, so this looks in the test process's own working directory.
  EXPECT_FALSE(fs::exists("PWNED"));
}
