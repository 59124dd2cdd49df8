// The I/O engine.
#include "twinsweep/engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "twinsweep/progress.h"
#include "twinsweep/uring.h"

long read_at(int fd, unsigned char *buf, std::size_t n, std::int64_t off) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      progress_read(done);
      return -1;
    }
    if (r == 0)
      break;
    done += static_cast<std::size_t>(r);
  }
  progress_read(done);
  return static_cast<long>(done);
}

void read_many(const int *fds, unsigned char *const *bufs, const std::size_t *lens, std::size_t n, long *got) {
  std::fill(got, got + n, static_cast<long>(URING_UNKNOWN));
  if (URING *ring = thread_uring()) {
    uring_read(ring, fds, bufs, lens, n, got); // on failure: the reads it never made are left unknown
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (got[k] > 0)
        bytes += static_cast<std::uint64_t>(got[k]);
    progress_read(bytes);
  }
  for (std::size_t k = 0; k < n; ++k)
    if (got[k] == URING_UNKNOWN) {
      const long r = read_at(fds[k], bufs[k], lens[k], 0);
      got[k] = r < 0 ? -errno : r;
    }
}

void close_many(const int *fds, std::size_t n) {
  if (URING *ring = thread_uring()) {
    uring_close(ring, fds, n);
    return;
  }
  for (std::size_t k = 0; k < n; ++k)
    ::close(fds[k]);
}
