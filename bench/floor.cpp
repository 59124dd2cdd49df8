// The least work a duplicate finder must do on one thread, as a yardstick for
// bench/run: walk the tree (one lstat per entry), then open, fstat, read whole
// (1 MiB at a time), hash (XXH3-128) and close every regular file whose size
// another file shares. It decides nothing; what it prints only keeps the
// hashing from being optimised away.
//
//   floor TREE       (bench/run runs it pinned: taskset -c 1)
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string path;
  off_t size;
};

std::vector<Entry> entries;

int note(const char *path, const struct stat *st, int type, struct FTW *) {
  if (type == FTW_F && S_ISREG(st->st_mode))
    entries.push_back({path, st->st_size});
  return 0;
}

// Hashes one file whole; false when it cannot be opened.
bool hash(const char *path, XXH3_state_t *state, unsigned char *buf, std::size_t len, unsigned long long &mix) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  XXH3_128bits_reset(state);
  ssize_t got;
  while ((got = ::read(fd, buf, len)) > 0)
    XXH3_128bits_update(state, buf, static_cast<std::size_t>(got));
  mix ^= XXH3_128bits_digest(state).low64;
  ::close(fd);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor TREE\n");
    return 2;
  }
  entries.reserve(1 << 16);
  if (::nftw(argv[1], note, 64, FTW_PHYS) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.size < b.size; });

  constexpr std::size_t bufLen = 1 << 20;
  const auto buf = std::make_unique_for_overwrite<unsigned char[]>(bufLen);
  XXH3_state_t *state = XXH3_createState();
  if (!state) {
    std::fprintf(stderr, "floor: out of memory\n");
    return 1;
  }
  unsigned long long mix = 0;
  std::size_t nRead = 0;
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool shared =
        (i > 0 && entries[i - 1].size == entries[i].size) || (i + 1 < n && entries[i + 1].size == entries[i].size);
    if (shared && hash(entries[i].path.c_str(), state, buf.get(), bufLen, mix))
      ++nRead;
  }
  XXH3_freeState(state);
  std::fprintf(stderr, "floor: %zu files, %zu read, %016llx\n", n, nRead, mix);
  return 0;
}
