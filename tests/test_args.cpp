// The command line, through the binary: --help and --version answer and do
// nothing else, and any other argument is refused before anything is touched,
// in a directory whose settings would remove a copy at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"

namespace fs = std::filesystem;

namespace {

// Every file below the directory with its bytes.
std::map<std::string, std::string> files_in(const e2e::TempDir &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
    files[fs::relative(entry.path(), dir.path()).string()] = entry.is_regular_file() ? e2e::slurp(entry.path()) : "/";
  return files;
}

// Settings that remove d/a.x at once when twinsweep runs.
void write_unattended_tree(const e2e::TempDir &dir) {
  dir.write("TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\nUNATTENDED=yes\n");
  dir.write("d/a.x", "same\n");
  dir.write("d/b.x", "same\n");
}

e2e::Result run_with_args(const e2e::TempDir &dir, const std::string &args) {
  return e2e::run_with(dir, e2e::quoted(e2e::binary()) + " " + args);
}

} // namespace

TEST(Arguments, HelpAndVersionAnswerAndTouchNothing) {
  struct Case {
    const char *args;
    std::string out; // "" for the usage
  };
  const std::vector<Case> cases = {
      {"--help", ""},
      {"-h", ""},
      {"--version", "twinsweep " TWINSWEEP_VERSION "\n"},
      {"--help --version", ""}, // the first argument decides
      {"--version -n", "twinsweep " TWINSWEEP_VERSION "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    e2e::TempDir dir;
    write_unattended_tree(dir);
    const auto before = files_in(dir);
    const e2e::Result r = run_with_args(dir, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err + r.summary + r.removed, "");
    EXPECT_EQ(files_in(dir), before) << "a file was removed or created";
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
      continue;
    }
    // The usage: how to run it, every key, the three files, the example settings,
    // where to read more.
    EXPECT_EQ(r.out.rfind("Usage: twinsweep\n", 0), 0u) << r.out;
    for (const char *word :
         {"DIRECTORIES=", "FILENAMES=", "RECURSIVE=", "KILLONLY=", "UNATTENDED=", "TWINSWEEP.CFG", "twinsweep.dat",
          "twinsweep.cmd", "current directory", "man twinsweep", "/usr/share/doc/twinsweep/TWINSWEEP.CFG.example"})
      EXPECT_NE(r.out.find(word), std::string::npos) << word << " missing from:\n" << r.out;
    for (std::size_t p = 0, e; (e = r.out.find('\n', p)) != std::string::npos; p = e + 1)
      EXPECT_LE(e - p, 79u) << "line too wide for a terminal: " << r.out.substr(p, e - p);
  }
}

// A dry run, a directory or a misspelt option must not run the settings.
TEST(Arguments, AnyOtherArgumentIsRefusedWithStatus2) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-n", "-n"},
      {"--dry-run", "--dry-run"},
      {"d", "d"},
      {"--helpme", "--helpme"},
      {"''", ""},
      {"-n --help", "-n"},
      {"\"$(printf 'a\\033b')\"", "a\\x1bb"}, // a control byte is not sent to the terminal
  };
  for (const auto &[args, shown] : cases) {
    SCOPED_TRACE(args);
    e2e::TempDir dir;
    write_unattended_tree(dir);
    const auto before = files_in(dir);
    const e2e::Result r = run_with_args(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "twinsweep: unexpected argument '" + shown +
                         "': twinsweep takes no arguments; it reads TWINSWEEP.CFG in the current directory "
                         "(twinsweep --help)\n");
    EXPECT_EQ(files_in(dir), before) << "a file was removed or created";
  }
}

TEST(Arguments, HelpThatCannotBeWrittenFails) {
  e2e::TempDir dir;
  const int status = e2e::sh(dir, e2e::quoted(e2e::binary()) + " --help >/dev/full 2>err");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(dir.read("err"), "twinsweep: cannot write standard output: No space left on device\n");
  EXPECT_FALSE(dir.exists("twinsweep.cmd"));
}
