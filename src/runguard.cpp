// The lock on the working directory and the handling of interrupts.
#include "twinsweep/runguard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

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

unsigned bit_of(int sig) { return sig == SIGINT ? 1u : sig == SIGTERM ? 2u : 4u; }

// The default action of sig, at once: the process ends as the signal says.
// Only calls that a signal handler may make.
void end_by(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  ::raise(sig); // blocked inside the handler: it acts as the handler returns
}

extern "C" void note_signal(int sig) {
  int none = 0;
  iSignal.compare_exchange_strong(none, sig);
  if ((uSeen.fetch_or(bit_of(sig)) & bit_of(sig)) == 0)
    return;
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
