// Runs a command and writes what it cost to OUTFILE, one line: wall, user and
// system seconds to the microsecond, peak RSS in KB, voluntary and involuntary
// context switches. /usr/bin/time gives hundredths, too coarse for runs of a
// few hundredths of a second (the quarter corpora).
//
//   timeit OUTFILE COMMAND [ARG...]      (exit status: the command's)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double seconds(const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: timeit OUTFILE COMMAND [ARG...]\n");
    return 2;
  }
  const double start = now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("timeit: fork");
    return 1;
  }
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "timeit: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  pid_t got;
  while ((got = ::wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
  }
  const double wall = now() - start;
  if (got < 0) {
    std::perror("timeit: wait4");
    return 1;
  }
  std::FILE *out = std::fopen(argv[1], "w");
  if (!out) {
    std::fprintf(stderr, "timeit: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::fprintf(out, "%.6f %.6f %.6f %ld %ld %ld\n", wall, seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss,
               ru.ru_nvcsw, ru.ru_nivcsw);
  std::fclose(out);
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
