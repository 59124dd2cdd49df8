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

// The descriptor that holds the lock; it stays open until the process ends, and
// the lock goes with it.
int fdLock = -1;

extern "C" void note_signal(int sig) {
  int none = 0;
  iSignal.compare_exchange_strong(none, sig);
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
  // Calls in progress go on (a removal completes); a second signal of the kind
  // finds the default action again.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
}

int interrupted() { return iSignal.load(std::memory_order_relaxed); }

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
