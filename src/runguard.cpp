// The lock on the working directory and the handling of interrupts.
#include "twinsweep/runguard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "twinsweep/diag.h"

namespace {

std::atomic<int> iSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The kinds of signal met once already (a bit each): the second of a kind ends
// the process, as soon as no step is held.
std::atomic<unsigned> uSeen{0};
// HELD while a step that must not stop half way is under way, with the signal
// that is to end the process once it is over in the other bits.
constexpr unsigned HELD = 1u << 31;
std::atomic<unsigned> uHold{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "set from a signal handler");

// The descriptor that holds the lock; it stays open until the process ends, and
// the lock goes with it.
int fdLock = -1;

// Set when a removal could not be named: none starts after it.
std::atomic<bool> bStopRemovals{false};
bool bErrClosed = false; // standard error was closed when the process started

// The run's own files that have a name while they are written, by slot: the
// names a process ended at once removes. Each slot's text is written before
// its pointer is set, by the main thread, which alone takes the signals, and
// only while no job of the pool runs (the script is opened before the walk and
// put in place after the resolution): a job out of memory reads them too.
constexpr std::size_t CCH_WORK_NAME = 64;
char workText[WORK_SLOTS][CCH_WORK_NAME];
std::atomic<const char *> workName[WORK_SLOTS];
static_assert(std::atomic<const char *>::is_always_lock_free, "read from a signal handler");

void remove_work_names() {
  for (std::atomic<const char *> &slot : workName)
    if (const char *name = slot.load(std::memory_order_acquire))
      ::unlink(name);
}

unsigned bit_of(int sig) { return sig == SIGINT ? 1u : sig == SIGTERM ? 2u : 4u; }

// The default action of sig, at once: the process ends as the signal says, and
// leaves no unfinished script behind. Only calls that a signal handler may make.
void end_by(int sig) {
  const int saved = errno;
  remove_work_names();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  ::raise(sig); // blocked inside the handler: it acts as the handler returns
  errno = saved;
}

extern "C" void note_signal(int sig) {
  if ((uSeen.fetch_or(bit_of(sig)) & bit_of(sig)) == 0) {
    int none = 0;
    iSignal.compare_exchange_strong(none, sig);
    return;
  }
  unsigned hold = uHold.load();
  while ((hold & HELD) != 0)
    if (uHold.compare_exchange_weak(hold, HELD | static_cast<unsigned>(sig)))
      return; // the held step ends it
  end_by(sig);
}

} // namespace

int lock_working_directory() {
  // Two runs in one directory would write one script, each deleting the copies
  // the other keeps. The directory itself is locked: no file to leave behind.
  if (fdLock >= 0)
    return 0;
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    warn("cannot lock the working directory against a second run: %s; going on without the lock\n",
         std::strerror(errno));
    return 0;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      char szCwd[4096];
      warn("another twinsweep run is using this directory (%s); nothing done\n",
           ::getcwd(szCwd, sizeof szCwd) ? shown(szCwd).c_str() : ".");
      return 1;
    }
    warn("cannot lock the working directory against a second run: %s; going on without the lock\n", std::strerror(err));
    return 0;
  }
  fdLock = fd;
  return 0;
}

void catch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) // one at a time
    ::sigaddset(&sa.sa_mask, sig);
  // Calls in progress go on (a removal completes); the second signal of a kind
  // takes the default action, once no step is held (note_signal).
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
}

int interrupted() { return iSignal.load(std::memory_order_relaxed); }

void hold_interrupts() { uHold.store(HELD); }

void release_interrupts() {
  const unsigned hold = uHold.exchange(0);
  if ((hold & ~HELD) != 0)
    end_by(static_cast<int>(hold & ~HELD));
}

const char *signal_name(int sig) {
  switch (sig) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "a signal";
  }
}

void open_standard_streams() {
  // A descriptor left closed would be taken by the next open of the run (the
  // lock, the script): a message meant for standard error would go into it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    if (fd == 2)
      bErrClosed = true;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) // no /dev/null (a bare chroot): a descriptor nothing can be read from or written to
      opened = ::open("/", O_PATH | O_DIRECTORY);
    if (opened >= 0 && opened != fd) { // the lowest free one is fd itself (those below are open): to be sure
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool error_stream_was_closed() { return bErrClosed; }

void stop_removals() { bStopRemovals.store(true, std::memory_order_relaxed); }
bool removals_stopped() { return bStopRemovals.load(std::memory_order_relaxed); }

void set_work_name(int slot, const char *name) {
  workName[slot].store(nullptr, std::memory_order_release);
  if (!name)
    return;
  const std::string_view text(name);
  if (text.size() >= CCH_WORK_NAME)
    return; // the run's work names are short; a longer one is not removed at once
  text.copy(workText[slot], text.size());
  workText[slot][text.size()] = '\0';
  workName[slot].store(workText[slot], std::memory_order_release);
}

void block_interrupts_here() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void end_out_of_memory() {
  static constexpr char MESSAGE[] =
      "twinsweep: out of memory; run stopped: nothing removed after this, twinsweep.cmd holds no deletions\n";
  remove_work_names();
  // write(2), not stdio: a message that needs memory may not be written at all.
  const ssize_t written = ::write(2, MESSAGE, sizeof MESSAGE - 1);
  (void)written;
  ::_exit(1);
}
