// Preloaded into a twinsweep run (LD_PRELOAD) by tests that act at one exact
// point of a removal: the first time the file named TWINSWEEP_PAUSE_NAME is
// moved aside (renameat2 or renameat, once the call has returned) or unlinked
// (unlinkat, before the call), the run writes its process id to the FIFO
// $TWINSWEEP_PAUSE_DIR/paused and waits until $TWINSWEEP_PAUSE_DIR/resume is
// opened and closed by the test.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> bPaused{false};

bool is_the_file(const char *path) {
  const char *want = std::getenv("TWINSWEEP_PAUSE_NAME");
  if (!want || !path)
    return false;
  const char *slash = std::strrchr(path, '/');
  return std::strcmp(slash ? slash + 1 : path, want) == 0 && !bPaused.exchange(true);
}

void pause_here() {
  const int err = errno;
  const char *dir = std::getenv("TWINSWEEP_PAUSE_DIR");
  if (dir) {
    const std::string paused = std::string(dir) + "/paused", resume = std::string(dir) + "/resume";
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(::getpid()));
    if (const int fd = ::open(paused.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
      (void)!::write(fd, line, static_cast<std::size_t>(n));
      ::close(fd);
    }
    if (const int fd = ::open(resume.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char c;
      while (::read(fd, &c, 1) > 0 || errno == EINTR) {
      }
      ::close(fd);
    }
  }
  errno = err;
}

template <class F> F real(const char *name) { return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
  using F = int (*)(int, const char *, int, const char *, unsigned int);
  static const F next = real<F>("renameat2");
  const int rc = next(olddirfd, oldpath, newdirfd, newpath, flags);
  if (rc == 0 && is_the_file(oldpath))
    pause_here();
  return rc;
}

extern "C" int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
  using F = int (*)(int, const char *, int, const char *);
  static const F next = real<F>("renameat");
  const int rc = next(olddirfd, oldpath, newdirfd, newpath);
  if (rc == 0 && is_the_file(oldpath))
    pause_here();
  return rc;
}

extern "C" int unlinkat(int dirfd, const char *pathname, int flags) {
  using F = int (*)(int, const char *, int);
  static const F next = real<F>("unlinkat");
  if (is_the_file(pathname))
    pause_here();
  return next(dirfd, pathname, flags);
}
