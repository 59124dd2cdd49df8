// Deterministic benchmark corpora for twinsweep and its peers. The same seed
// always gives the same trees, byte for byte.
//
//   gencorpus OUTDIR photos|small|big
//
// photos: ~20000 photo-like files (~4 GB) in year/event folders: ~15% exact
//         copies elsewhere in the tree, 300 same-size non-copies that differ at
//         the start, in the middle or in the last byte.
// small:  200000 small files (64 B - 24 KB) in 2000 folders, 10% copies.
// big:    60 files of 16-128 MB: 36 originals, 12 copies, 12 same-size
//         non-copies (6 differ in the middle, 6 in the last byte).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Own 64-bit generator in the SplitMix64 style: the state advances by a fixed odd step and the
// output is mixed from it. Using no library distribution keeps the streams independent of the
// standard library; any seed works, zero included.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Yields 0 to n - 1; n must not be zero.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Keeps the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1) and
  // never reaches 1.
  double uni() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Box-Muller transform: two uniform draws make one standard normal value. The tiny substitute
  // for u1 == 0 avoids log(0).
  double normal() {
    double u1 = uni(), u2 = uni();
    return std::sqrt(-2.0 * std::log(u1 > 0 ? u1 : 1e-300)) * std::cos(6.283185307179586 * u2);
  }
};

// What one file holds: pseudo-random bytes from a seed, an optional common
// prefix (a camera's header, a licence text), and an optional flipped byte.
struct Content {
  std::uint64_t seed = 0;
  std::uint64_t size = 0;
  std::uint64_t prefixSeed = 0; // 0: none
  std::uint64_t prefixLen = 0;
  std::int64_t flipAt = -1;             // a byte changed here (a same-size non-copy)
  std::uint64_t stampAt = 0, stamp = 0; // 8 unique bytes inside the prefix (0: none)
};

// Creates each parent in turn, starting at 1 to skip a leading slash. Results are ignored because
// most folders exist already; a real failure surfaces when write_file opens the file.
void mkdirs(const std::string &path) {
  for (std::size_t p = 1; p < path.size(); ++p)
    if (path[p] == '/')
      ::mkdir(path.substr(0, p).c_str(), 0755);
  ::mkdir(path.c_str(), 0755);
}

std::vector<unsigned char> buf(1 << 20);

// Builds the file chunk by chunk in layers: body, then prefix, then stamp, then flip. The order
// matters, since each layer overwrites the one before. Equal Content values give equal bytes,
// which is how copies are made.
void write_file(const std::string &path, const Content &c) {
  mkdirs(path.substr(0, path.rfind('/')));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  Rng body(c.seed), pre(c.prefixSeed);
  for (std::uint64_t off = 0; off < c.size; off += buf.size()) {
    std::uint64_t n = std::min<std::uint64_t>(buf.size(), c.size - off);
    // Whole words are stored even at the tail: with n = 13 the loop fills 16 bytes, and only 13
    // are written out.
    for (std::uint64_t i = 0; i < n; i += 8) {
      std::uint64_t v = body.next();
      std::memcpy(&buf[i], &v, 8); // buf has room: its size is a multiple of 8
    }
    // The prefixes used here are at most 2048 bytes, so this applies to the first chunk only.
    if (c.prefixSeed && off < c.prefixLen) {
      for (std::uint64_t i = 0; i < c.prefixLen && i < n; i += 8) {
        std::uint64_t v = pre.next();
        // The clamp stops the last word at the prefix's end, leaving the body bytes behind it
        // intact.
        std::memcpy(&buf[i], &v, std::min<std::uint64_t>(8, std::min(c.prefixLen, n) - i));
      }
      if (c.stamp && c.stampAt + 8 <= n)
        std::memcpy(&buf[c.stampAt], &c.stamp, 8);
    }
    // flipAt is an offset in the file: 1048580 falls in the second chunk, at index 4. XOR with a
    // nonzero value is certain to change the byte.
    if (c.flipAt >= 0 && static_cast<std::uint64_t>(c.flipAt) >= off && static_cast<std::uint64_t>(c.flipAt) < off + n)
      buf[static_cast<std::uint64_t>(c.flipAt) - off] ^= 0x5A;
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ::close(fd);
}

struct File {
  std::string path;
  Content c;
};

void emit(const std::vector<File> &files) {
  for (const File &f : files)
    write_file(f.path, f.c);
}

void photos(const std::string &out) {
  // Every draw shifts all later ones, so adding, removing or reordering a draw changes the corpus.
  Rng r(20240601);
  const int nOrig = 16700, nCopy = 3000, nNear = 300;
  std::vector<File> files;
  static const char *events[] = {"holiday", "birthday", "garden", "city", "family", "hike", "beach", "party"};
  for (int i = 0; i < nOrig; ++i) {
    // Log-normal size with a median of 170 KB, clamped below to 16-3072 KB.
    double kb = 170.0 * std::exp(0.6 * r.normal());
    kb = std::min(3072.0, std::max(16.0, kb));
    // Years run from 2010 to 2023, and event and month change every 120 photos: i = 1000 gives
    // 2010/09-holiday.
    int year = 2010 + i * 14 / nOrig, ev = static_cast<int>(i / 120 % 8), month = 1 + i / 120 % 12;
    char path[256];
    std::snprintf(path, sizeof path, "%s/tree/%d/%02d-%s/IMG_%05d.jpg", out.c_str(), year, month, events[ev], i);
    Content c;
    c.seed = 0x1000000ull + static_cast<std::uint64_t>(i);
    c.size = static_cast<std::uint64_t>(kb * 1024) + r.below(1024);
    c.prefixSeed = 0xCA0 + r.below(3); // three cameras
    c.prefixLen = 2048;
    c.stampAt = 200;
    // The fixed high bits keep the stamp nonzero for i = 0, as zero would mean no stamp. It makes
    // headers from one camera differ.
    c.stamp = 0xD47E000000000000ull | static_cast<std::uint64_t>(i);
    files.push_back({path, c});
  }
  for (int k = 0; k < nCopy; ++k) {
    // Originals fill the first nOrig slots, so this index never picks a copy. The k in the name
    // separates repeated picks.
    int i = static_cast<int>(r.below(nOrig));
    char path[256];
    if (k % 2 == 0)
      std::snprintf(path, sizeof path, "%s/tree/backup/%02d/IMG_%05d-b%d.jpg", out.c_str(), k % 40, i, k);
    else
      std::snprintf(path, sizeof path, "%s/tree/%d/incoming/IMG_%05d-%d.jpg", out.c_str(), 2010 + k % 14, i, k);
    files.push_back({path, files[static_cast<std::size_t>(i)].c});
  }
  for (int k = 0; k < nNear; ++k) {
    int i = static_cast<int>(r.below(nOrig));
    Content c = files[static_cast<std::size_t>(i)].c;
    switch (k % 3) {
    case 0:
      // Always inside the file, as no photo is below 16 KB.
      c.flipAt = static_cast<std::int64_t>(r.below(4096));
      break;
    case 1:
      // Falls between the half and the three-quarter mark.
      c.flipAt = static_cast<std::int64_t>(c.size / 2 + r.below(c.size / 4));
      break;
    default:
      c.flipAt = static_cast<std::int64_t>(c.size - 1);
      break;
    }
    char path[256];
    std::snprintf(path, sizeof path, "%s/tree/edited/%02d/IMG_%05d-e%d.jpg", out.c_str(), k % 10, i, k);
    files.push_back({path, c});
  }
  emit(files);
}

void small(const std::string &out) {
  Rng r(20240602);
  const int nFiles = 200000, nCopy = 20000;
  static const char *exts[] = {"txt", "c", "h", "md", "json"};
  std::vector<File> files;
  for (int i = 0; i < nFiles - nCopy; ++i) {
    Content c;
    c.seed = 0x2000000ull + static_cast<std::uint64_t>(i);
    // Log-uniform from 64 to just under 24576 bytes: a draw of 0.5 gives 1254.
    c.size = static_cast<std::uint64_t>(64.0 * std::exp(r.uni() * std::log(24576.0 / 64.0)));
    // The draw comes first so that every file consumes one, whatever its size.
    if (r.below(10) < 3 && c.size > 1200) {
      c.prefixSeed = 0x11CE;
      c.prefixLen = 600;
    }
    // The path stays empty until the shuffle has settled the file's place.
    files.push_back({"", c});
  }
  for (int k = 0; k < nCopy; ++k)
    files.push_back({"", files[r.below(static_cast<std::uint64_t>(nFiles - nCopy))].c});
  // Spread originals and copies over the folders in a fixed shuffled order.
  std::vector<int> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<int>(i);
  // Fisher-Yates shuffle: slot i swaps with one of 0 to i.
  for (std::size_t i = order.size() - 1; i > 0; --i)
    std::swap(order[i], order[r.below(i + 1)]);
  std::vector<File> placed;
  for (std::size_t n = 0; n < order.size(); ++n) {
    File f = files[static_cast<std::size_t>(order[n])];
    char path[256];
    // One hundred files per folder: n = 12345 becomes a01/b23/f045.txt. The extension follows the
    // position, so a copy's may differ from its original's.
    std::size_t folder = n / 100;
    std::snprintf(path, sizeof path, "%s/tree/a%02zu/b%02zu/f%03zu.%s", out.c_str(), folder / 100, folder % 100,
                  n % 100, exts[n % 5]);
    f.path = path;
    placed.push_back(f);
  }
  emit(placed);
}

void big(const std::string &out) {
  Rng r(20240603);
  std::vector<File> files;
  for (int i = 0; i < 36; ++i) {
    Content c;
    c.seed = 0x3000000ull + static_cast<std::uint64_t>(i);
    // At least 16 MiB and below 128 MiB.
    c.size = (16ull << 20) + r.below(112ull << 20);
    char path[256];
    std::snprintf(path, sizeof path, "%s/tree/videos/clip%02d.mkv", out.c_str(), i);
    files.push_back({path, c});
  }
  for (int k = 0; k < 12; ++k) {
    int i = static_cast<int>(r.below(36));
    char path[256];
    std::snprintf(path, sizeof path, "%s/tree/backup/clip%02d-copy%d.mkv", out.c_str(), i, k);
    files.push_back({path, files[static_cast<std::size_t>(i)].c});
  }
  for (int k = 0; k < 12; ++k) {
    int i = static_cast<int>(r.below(36));
    Content c = files[static_cast<std::size_t>(i)].c;
    c.flipAt = k < 6 ? static_cast<std::int64_t>(c.size / 2) : static_cast<std::int64_t>(c.size - 1);
    char path[256];
    std::snprintf(path, sizeof path, "%s/tree/edited/clip%02d-cut%d.mkv", out.c_str(), i, k);
    files.push_back({path, c});
  }
  emit(files);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gencorpus OUTDIR photos|small|big\n");
    return 2;
  }
  // Each corpus goes to OUTDIR/tree and nothing there is removed first, so two kinds written to
  // one OUTDIR would mix.
  std::string out = argv[1], kind = argv[2];
  if (kind == "photos")
    photos(out);
  else if (kind == "small")
    small(out);
  else if (kind == "big")
    big(out);
  else {
    std::fprintf(stderr, "gencorpus: unknown corpus %s\n", kind.c_str());
    return 2;
  }
  return 0;
}
