// Drops the page cache of every regular file below the given directories, so
// that the next run reads them from the disk: bench/run -C.
//
//   evict DIR...
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>

namespace {

long nFiles = 0, nFailed = 0;

int drop(const char *path, const struct stat *, int type, struct FTW *) {
  if (type != FTW_F)
    return 0;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
    ++nFailed;
  else
    ++nFiles;
  if (fd >= 0)
    ::close(fd);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: evict DIR...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i)
    if (::nftw(argv[i], drop, 64, FTW_PHYS) != 0) {
      std::perror(argv[i]);
      return 1;
    }
  if (nFailed)
    std::fprintf(stderr, "evict: %ld of %ld files not evicted\n", nFailed, nFiles + nFailed);
  return nFailed ? 1 : 0;
}
