// End-to-end test support: a fresh directory per test, files written into it,
// and the real twinsweep binary run inside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The five comment lines every twinsweep.cmd starts with: the whole script when
// nothing goes, or in unattended mode.
inline const std::string kScriptHeader = "/*                                              */ \n"
                                         "/* Quorvanteldisbrunace                         */ \n"
                                         "/*                                              */ \n"
                                         "/* by oskavendrumlie                            */ \n"
                                         "/*                                              */ \n";

struct Result {
  std::string out;     // standard output
  std::string err;     // standard error, less the lines below
  int status = -1;     // exit status (-1: did not exit normally)
  std::string script;  // bytes of twinsweep.cmd after the run ("" when absent)
  std::string summary; // the "twinsweep: summary: " lines of standard error
  std::string removed; // the "twinsweep: removed " lines (unattended mode)
};

// Takes the lines that begin with prefix out of text and returns them, in order.
std::string take_lines(std::string &text, std::string_view prefix);

// A fresh temporary directory, removed with everything below it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return dir_; }
  // Writes a file below the directory, creating its parent directories.
  void write(const std::string &relpath, std::string_view content) const;
  bool exists(const std::string &relpath) const;
  std::string read(const std::string &relpath) const;

private:
  std::filesystem::path dir_;
};

// The bytes of a file ("" when it cannot be read or is not a regular file).
std::string slurp(const std::filesystem::path &p);

// The MD5 text of some bytes, as twinsweep writes it.
std::string md5hex(const std::string &bytes);

// Path of the built binary (TWINSWEEP_BIN, set by CTest).
std::string binary();

// The checkout the tests were built from, and the bytes of a file in tests/fixtures.
std::filesystem::path source_dir();
std::string fixture(const std::string &name);

// Runs twinsweep with the directory as working directory and no standard input.
// Gives up after timeoutSec.
//
// Under AddressSanitizer every process checks for leaks at its exit, and that
// check scans the whole file table (about 100 MB): half a second per run. So the
// runs of the binary skip it (the test process sets detect_leaks=0 in
// ASAN_OPTIONS for its children, before main); run_leak_checked keeps it, for a
// few runs that go through the program's main paths. The test process itself
// checks once, at its end, for everything the cases ran in it.
Result run(const TempDir &dir, int timeoutSec = 120);
Result run_leak_checked(const TempDir &dir, int timeoutSec = 120);

// twinsweep started in the directory and left running, for cases that act while
// it runs: a second run, a signal, files changed under it. Standard input is
// /dev/null. Standard error is a pipe of one page, read only while the case
// waits for it: a run that has written a page more than the case has read
// waits, so that after wait_for_err a run with much more to say is still going,
// however fast it is. A run still going at the end is killed.
class Started {
public:
  // AT_LOCK: the run is traced and stopped just after it took its lock on the
  // working directory, until release(); held() says whether it got there.
  enum Hold { NOT_HELD, AT_LOCK };
  explicit Started(const TempDir &dir, Hold hold = NOT_HELD);
  ~Started();
  Started(const Started &) = delete;
  Started &operator=(const Started &) = delete;
  int pid() const { return pid_; }
  // Held at its lock: the run holds the lock and does nothing until release().
  // False when it ended first, or when this system cannot trace it
  // (cannot_trace(): a case skips); held_why() says which.
  bool held() const { return bHeld_; }
  bool cannot_trace() const { return bCannotTrace_; }
  const std::string &held_why() const { return heldWhy_; }
  // Lets a held run go on; signals sent to it meanwhile reach it then.
  void release();
  // Reads standard error until it holds text: false when the run ended or
  // timeoutSec passed first.
  bool wait_for_err(std::string_view text, int timeoutSec = 60);
  // Standard error read so far.
  const std::string &err_so_far() const { return err_; }
  // Waits for the end and gives the run's result, as run() does.
  Result finish(int timeoutSec = 120);

private:
  bool read_err(int timeoutMs);
  void hold_at_lock();
  const TempDir &dir_;
  TempDir io_;
  int pid_ = -1;
  int errFd_ = -1;
  std::string err_;
  bool bHeld_ = false;
  bool bCannotTrace_ = false;
  int endStatus_ = -1; // the wait status of a run that ended while it was followed
  std::string heldWhy_;
};

// Runs command (a shell command line that runs twinsweep, e.g. with a wrapper in
// front) in the directory, with no standard input, as run does.
Result run_with(const TempDir &dir, const std::string &command, int timeoutSec = 120);

// A word quoted for /bin/sh.
std::string quoted(const std::string &s);

// Running as user nobody (when the tests run as root): the command prefix, and a
// copy of the binary where nobody can run it (the build tree may lie below a
// directory closed to others).
extern const std::string kAsNobody;
const std::string &binary_for_nobody();

// Runs a command line with /bin/sh in the directory; returns its exit status.
int sh(const TempDir &dir, const std::string &command);

// Runs twinsweep.cmd with rexx in the directory, behind prefix (e.g. kAsNobody),
// with no standard input and the redirections given; returns its exit status.
int run_script(const TempDir &dir, const std::string &redirections = ">/dev/null 2>&1", const std::string &prefix = "");

// Makes a directory the working directory for the scope, for stages run in this
// process on relative paths; the old one is held open, so the way back needs no path.
class InDir {
public:
  explicit InDir(const std::filesystem::path &dir);
  explicit InDir(const TempDir &dir) : InDir(dir.path()) {}
  ~InDir();
  InDir(const InDir &) = delete;
  InDir &operator=(const InDir &) = delete;

private:
  int old_;
};

// A test name made of a case's description: its index, then the description's
// letters and digits, anything else as '_', cut to maxLen characters.
std::string case_name(std::size_t index, std::string_view description, std::size_t maxLen = 40);

// Waits until sig, sent to pid, is no longer pending: its handler has taken it.
// False when the process is gone.
bool wait_signal_taken(int pid, int sig);

// The names in a directory that a copy moved aside takes.
std::vector<std::string> aside_names(const std::filesystem::path &dir);

} // namespace e2e
