/*
 * Runs the twinsweep binary in a throwaway directory and gathers its exit status, output and
 * script for a test to compare. A plain run writes to files in a second temporary directory and is
 * polled until it ends; a Started run sends standard error through a pipe that the case drains,
 * and ptrace can hold it at its lock; run_with goes through a shell. All three split the summary
 * and removal lines off standard error before they return. A held run needs release() before
 * finish().
 */
#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "twinsweep/content.h"
#include "twinsweep/digest.h"
#include "twinsweep/fileio.h"
#include "twinsweep/handler.h"
#include "twinsweep/md5.h"

namespace fs = std::filesystem;

extern char **environ;

namespace e2e {

namespace {

// ASAN_OPTIONS as this process got them. Its children get them with
// detect_leaks=0 after them (the last setting of a flag counts), set here
// before main, while the process has a single thread.
const std::string kAsanOptions = [] {
  const char *given = std::getenv("ASAN_OPTIONS");
  // Copied before setenv replaces the variable: the pointer from getenv need not stay valid after
  // that.
  const std::string options = given ? given : "";
  // "abort_on_error=1" becomes "abort_on_error=1:detect_leaks=0"; an unset variable becomes plain
  // "detect_leaks=0".
  const std::string forChildren = (options.empty() ? "" : options + ":") + "detect_leaks=0";
  ::setenv("ASAN_OPTIONS", forChildren.c_str(), 1);
  return options;
}();

// The environment of a run with the leak check: as this process got it.
std::vector<std::string> leak_checked_environment() {
  std::vector<std::string> env;
  // The prefix is 13 characters long with its '=', so a variable whose name merely begins with
  // ASAN_OPTIONS is kept.
  for (char **e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=")
      env.emplace_back(*e);
  if (!kAsanOptions.empty())
    env.push_back("ASAN_OPTIONS=" + kAsanOptions);
  return env;
}

} // namespace

std::string slurp(const fs::path &p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) // a FIFO would block the test for ever
    return "";
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Makes everything below dir writable and searchable again so it can be removed.
void unlock(const fs::path &dir) {
  std::error_code ec;
  // The top directory comes first, since the iterator could not open it without read and search
  // permission. The iterator yields a subdirectory before it descends into it, so the rights added
  // in the loop are there in time.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    // Symbolic links are left out because fs::permissions follows them and would change a
    // directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

// Every run ends with a summary and names each removal; the tests that are not
// about those lines look at the rest of standard error alone.
void split_err(Result &r) {
  r.summary = take_lines(r.err, "twinsweep: summary: ");
  r.removed = take_lines(r.err, "twinsweep: removed ");
}

} // namespace

std::string take_lines(std::string &text, std::string_view prefix) {
  std::string taken, kept;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    // The newline belongs to its line, and a last line without one still counts: in "a\nb" the
    // lines are [0,2) and [2,3).
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + pos, end - pos);
    (line.starts_with(prefix) ? taken : kept) += line;
    pos = end;
  }
  // Assigned after the loop because line is a view into text.
  text = kept;
  return taken;
}

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X's in this string, which then holds the real name. An empty TMPDIR
  // counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/twinsweep-test-XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A case may have closed a directory to its owner, and remove_all could not empty it then.
  // Failure is left in ec, since a destructor must not throw.
  unlock(dir_);
  fs::remove_all(dir_, ec);
}

void TempDir::write(const std::string &relpath, std::string_view content) const {
  // relpath must be relative: joining an absolute path would drop dir_ and write elsewhere.
  fs::path p = dir_ / relpath;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out)
    throw std::runtime_error("cannot write " + p.string());
}

bool TempDir::exists(const std::string &relpath) const {
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(dir_ / relpath, ec));
}

std::string TempDir::read(const std::string &relpath) const { return slurp(dir_ / relpath); }

std::string binary() {
  const char *bin = std::getenv("TWINSWEEP_BIN");
  if (!bin || !*bin)
    throw std::runtime_error("TWINSWEEP_BIN is not set: run the tests through ctest");
  return bin;
}

std::string md5hex(const std::string &bytes) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<unsigned int>(bytes.size()));
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  char text[33];
  md5_text(digest, text);
  return text;
}

fs::path source_dir() { return TWINSWEEP_SOURCE_DIR; }

std::string fixture(const std::string &name) {
  const fs::path p = source_dir() / "tests" / "fixtures" / name;
  // Checked here because slurp gives "" for a missing file, which a case could take for an empty
  // fixture.
  if (!fs::exists(p))
    throw std::runtime_error("missing fixture " + p.string());
  return slurp(p);
}

namespace {

Result run_binary(const TempDir &dir, int timeoutSec, bool bLeakCheck) {
  // Output files live beside the test directory, not in it, so the scan never sees them.
  TempDir io;
  const fs::path outPath = io.path() / "stdout", errPath = io.path() / "stderr";
  // The path should be absolute: execve runs after the child has changed directory.
  const std::string bin = binary();
  // Made before the fork: the child only calls what is safe between fork and exec.
  std::vector<std::string> envStrings = bLeakCheck ? leak_checked_environment() : std::vector<std::string>{};
  // These pointers lead into the strings of envStrings, which must not change or go away before
  // the exec.
  std::vector<char *> envp;
  for (std::string &e : envStrings)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  char *const argv[] = {const_cast<char *>(bin.c_str()), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The chdir comes after the opens, so relative output paths still mean the parent's directory.
    // A child that cannot be set up ends with status 127, and by _exit, so that stdio buffers
    // copied from the parent are not written twice.
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.path().c_str()) != 0)
      ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(bin.c_str(), argv, bLeakCheck ? envp.data() : environ);
    ::_exit(127);
  }
  Result r;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  for (;;) {
    // WNOHANG returns at once while the child runs, which lets the loop look at the deadline.
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid)
      break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      // The killed run did not exit normally, so status stays -1; what it had written to standard
      // error follows this line.
      r.err = "TIMEOUT\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  r.out = slurp(outPath);
  r.err += slurp(errPath);
  split_err(r);
  r.script = slurp(dir.path() / "twinsweep.cmd");
  return r;
}

} // namespace

Result run(const TempDir &dir, int timeoutSec) { return run_binary(dir, timeoutSec, false); }

Result run_leak_checked(const TempDir &dir, int timeoutSec) { return run_binary(dir, timeoutSec, true); }

Started::Started(const TempDir &dir, Hold hold) : dir_(dir) {
  const std::string bin = binary();
  const fs::path outPath = io_.path() / "stdout";
  int pipeFds[2];
  // With O_CLOEXEC both pipe ends close at the exec; the copy that dup2 makes as descriptor 2 does
  // not carry the flag and stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (::fcntl(pipeFds[0], F_SETPIPE_SZ, 4096) < 0)
    throw std::runtime_error("cannot make the pipe one page");
  char *const argv[] = {const_cast<char *>(bin.c_str()), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::chdir(dir.path().c_str()) != 0)
      ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(pipeFds[1], 2);
    // Stopped before the program starts, so that the tracer sees its every call.
    if (hold == AT_LOCK && (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0))
      ::_exit(126);
    ::execve(bin.c_str(), argv, environ);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's own write end is closed just above, or reading would never come to an end of file
  // once the run is over.
  errFd_ = pipeFds[0];
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (hold == AT_LOCK)
    hold_at_lock();
}

// Follows the run's first thread from call to call until a flock returns 0:
// the lock is taken before any other thread starts. The run then stays in its
// stop after that call until release().
void Started::hold_at_lock() {
  int wstatus = 0;
  const pid_t got = ::waitpid(pid_, &wstatus, 0);
  // The expected stop is the SIGSTOP the child raises. A child that was refused tracing has exited
  // instead, and this wait has reaped it, so its status is kept for finish().
  if (got != pid_ || !WIFSTOPPED(wstatus)) {
    if (got == pid_)
      endStatus_ = wstatus;
    heldWhy_ = "this system lets no process trace another (ptrace)";
    bCannotTrace_ = true;
    return;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  // The stop at a call's exit gives the result but not the call's number, so the number is
  // remembered from the entry stop.
  long lastCall = -1;
  int sig = 0; // a signal the run got on the way, passed on
  while (::ptrace(PTRACE_SYSCALL, pid_, nullptr, sig) == 0 && ::waitpid(pid_, &wstatus, 0) == pid_) {
    sig = 0;
    if (!WIFSTOPPED(wstatus)) { // ended before taking the lock
      endStatus_ = wstatus;
      break;
    }
    // PTRACE_O_TRACESYSGOOD marks call stops with bit 0x80: SIGTRAP is 5, so they show as 133.
    // Other stops come from a signal or from the exec.
    if (WSTOPSIG(wstatus) != (SIGTRAP | 0x80)) {
      // A ptrace event has its number above bit 16 and is no signal to deliver. SIGSTOP is dropped
      // too, since passing it on would stop the run again.
      if (wstatus >> 16 == 0 && WSTOPSIG(wstatus) != SIGSTOP)
        sig = WSTOPSIG(wstatus);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) {
      heldWhy_ = "this kernel tells a tracer nothing of the calls (PTRACE_GET_SYSCALL_INFO, Linux 5.3)";
      bCannotTrace_ = true;
      return; // still stopped: the end of the case kills it
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      lastCall = static_cast<long>(info.entry.nr);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && lastCall == SYS_flock && info.exit.rval == 0) {
      bHeld_ = true;
      return;
    }
  }
  heldWhy_ = "the run ended before it took its lock";
}

void Started::release() {
  // Detaching also resumes the run, and the 0 delivers no signal with it. A second call does
  // nothing.
  if (bHeld_)
    ::ptrace(PTRACE_DETACH, pid_, nullptr, 0);
  bHeld_ = false;
}

Started::~Started() {
  // After finish() pid_ is -1, and endStatus_ is set when the run was reaped during tracing. In
  // both cases the number may belong to another process by now and must not be killed.
  if (pid_ > 0 && endStatus_ < 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
  }
  if (errFd_ >= 0)
    ::close(errFd_);
}

// True means that more may come, also when nothing arrived in timeoutMs; false means end of file
// or a failed read.
bool Started::read_err(int timeoutMs) {
  pollfd p{errFd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0)
    return true;
  char buf[4096];
  const ssize_t n = ::read(errFd_, buf, sizeof buf);
  if (n <= 0)
    return false; // the run has ended
  err_.append(buf, std::min(static_cast<std::size_t>(n), sizeof buf));
  return true;
}

bool Started::wait_for_err(std::string_view text, int timeoutSec) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  // All the text read so far is searched each time, so a match split over two reads is found, and
  // one read by an earlier wait counts at once.
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !read_err(10))
      return err_.find(text) != std::string::npos;
  }
  return true;
}

Result Started::finish(int timeoutSec) {
  Result r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  // Reading goes on until the end of file because a run with a full pipe would block and never
  // exit. A run still held writes nothing, so it would sit here until the deadline and be killed.
  while (read_err(100) && std::chrono::steady_clock::now() < deadline) {
  }
  int wstatus = 0;
  if (std::chrono::steady_clock::now() >= deadline && endStatus_ < 0) {
    ::kill(pid_, SIGKILL);
    r.err = "TIMEOUT\n";
  }
  // A run that ended while traced has been reaped already; a second waitpid would not give its
  // status.
  if (endStatus_ >= 0)
    wstatus = endStatus_;
  else
    ::waitpid(pid_, &wstatus, 0);
  // Tells the destructor that there is nothing left to kill or wait for.
  pid_ = -1;
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  r.out = slurp(io_.path() / "stdout");
  r.err += err_;
  split_err(r);
  r.script = slurp(dir_.path() / "twinsweep.cmd");
  return r;
}

std::string quoted(const std::string &s) {
  std::string q = "'";
  // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added
  // and the word reopened: it's becomes 'it'\''s'.
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Ends in a blank because the command is put directly after it. Clearing the groups keeps nobody
// from using the group rights of the user who runs the tests.
const std::string kAsNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

const std::string &binary_for_nobody() {
  // Both statics are made at the first call and shared by later ones; binDir must come before
  // path, whose initializer copies into it. The copy goes away when the process ends.
  static const TempDir binDir;
  static const std::string path = [] {
    const fs::path copy = binDir.path() / "twinsweep";
    fs::copy_file(binary(), copy);
    // mkdtemp makes a directory that its owner alone can enter, so it is opened to others for
    // reading and searching.
    fs::permissions(binDir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    return copy.string();
  }();
  return path;
}

Result run_with(const TempDir &dir, const std::string &command, int timeoutSec) {
  TempDir io;
  const fs::path out = io.path() / "out", err = io.path() / "err";
  Result r;
  // timeout stands before the command and so covers a single simple command. When time runs out it
  // exits with 124, and that is the status seen here, not -1 as in run().
  r.status = sh(dir, "timeout " + std::to_string(timeoutSec) + " " + command + " </dev/null >" + quoted(out.string()) +
                         " 2>" + quoted(err.string()));
  r.out = slurp(out);
  r.err = slurp(err);
  split_err(r);
  r.script = slurp(dir.path() / "twinsweep.cmd");
  return r;
}

int sh(const TempDir &dir, const std::string &command) {
  std::string cmd = "cd '" + dir.path().string() + "' && " + command;
  int rc = std::system(cmd.c_str());
  // system returns a wait status: exit code 3 arrives as 768. A shell killed by a signal, or a
  // failed system call, gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The redirections come after the one from /dev/null, so one that names standard input wins. A
// script cut off after 120 seconds gives status 124.
int run_script(const TempDir &dir, const std::string &redirections, const std::string &prefix) {
  // Regina closes every possible descriptor before each command: a low limit
  // keeps hundreds of commands quick.
  return sh(dir,
            "ulimit -n 1024 2>/dev/null; timeout 120 " + prefix + "rexx ./twinsweep.cmd </dev/null " + redirections);
}

InDir::InDir(const fs::path &dir) : old_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (old_ >= 0 && ::chdir(dir.c_str()) == 0)
    return;
  // Closed by hand, because the destructor does not run for an object whose constructor throws.
  if (old_ >= 0)
    ::close(old_);
  throw std::runtime_error("cannot change to " + dir.string());
}

// The working directory belongs to the whole process, so nested scopes must end in reverse order
// and other threads see the change too.
InDir::~InDir() {
  if (::fchdir(old_) != 0)
    std::abort(); // every later case would run in the wrong place
  ::close(old_);
}

std::string case_name(std::size_t index, std::string_view description, std::size_t maxLen) {
  std::string name;
  // Works on bytes, and maxLen does not count the index: 3 and "a-b c" give "3_a_b_c". The cast is
  // needed because isalnum is undefined for negative values.
  for (char c : description.substr(0, maxLen))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return std::to_string(index) + "_" + name;
}

bool wait_signal_taken(int pid, int sig) {
  // Signal n is bit n-1 of the masks in /proc: SIGTERM, 15, is 0x4000.
  const unsigned long long bit = 1ull << (sig - 1);
  // The signal must have been sent before the call, or nothing is pending and the answer is true
  // at once. There is no deadline, so a process that keeps the signal blocked keeps the caller
  // here.
  for (;;) {
    std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
      return false;
    char line[256];
    bool bPending = false, bAlive = true;
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long mask = 0;
      // SigPnd holds the signals pending for the thread and ShdPnd those for the whole process,
      // where kill puts them.
      if ((std::sscanf(line, "SigPnd: %llx", &mask) == 1 || std::sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
          (mask & bit) != 0)
        bPending = true;
      char state = 0;
      // A zombie keeps its status file until it is reaped, so a file that opens does not prove
      // that the process still runs.
      if (std::sscanf(line, "State: %c", &state) == 1 && (state == 'Z' || state == 'X'))
        bAlive = false;
    }
    std::fclose(f);
    if (!bAlive)
      return false;
    if (!bPending)
      return true;
  }
}

std::vector<std::string> aside_names(const std::filesystem::path &dir) {
  std::vector<std::string> names;
  // The names come in no fixed order, so a caller that compares several should sort them. A
  // directory that cannot be opened throws.
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".twinsweep-aside"))
      names.push_back(e.path().filename().string());
  return names;
}

} // namespace e2e
