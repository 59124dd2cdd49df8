// Multi-buffer MD5: the lane scheduler shared by memory messages and files, and
// the choice of block kernel.
//
// Each lane works through runs of whole blocks: a message's own bytes in place
// (or a file chunk in the lane's buffer), then its last bytes with the padding.
// The kernel is called for as many blocks as the shortest run still has, so that
// no lane ever waits; then every lane whose run is used up moves on: to its next
// chunk, to its padding, or, once the padding is hashed, to the next message.
#include "twinsweep/md5mb.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "md5mb_kernel.h"
#include "twinsweep/engine.h"
#include "twinsweep/md5.h"
#include "twinsweep/switches.h"

#include "perthread.h"

void md5mb_blocks_scalar(MD5MB_LANES *lanes, std::size_t nblocks) {
  for (unsigned l = 0; l < MD5MB_MAX_LANES; ++l) {
    if (lanes->step[l] == 0)
      continue;
    std::uint32_t st[4] = {lanes->state[0][l], lanes->state[1][l], lanes->state[2][l], lanes->state[3][l]};
    const unsigned char *p = lanes->block[l];
    for (std::size_t n = 0; n < nblocks; ++n, p += 64)
      MD5Transform(st, p);
    for (int i = 0; i < 4; ++i)
      lanes->state[i][l] = st[i];
  }
}

namespace {

// The path tests force (PATH_AUTO: the best the CPU has).
std::atomic<int> iMd5Path{0};

using Kernel = void (*)(MD5MB_LANES *, std::size_t);

struct Path {
  const char *name;
  unsigned lanes;
  Kernel kernel;
  // With this many busy lanes or fewer, the scalar code is faster than the kernel
  // (measured: a lone long message on the AVX-512 path hashes at 0.3 GB/s, not 0.7).
  unsigned scalar_upto;
};

enum { PATH_AUTO, PATH_SCALAR, PATH_AVX2, PATH_AVX512 };

// Indexed by path - PATH_SCALAR.
const Path PATHS[] = {
    {"scalar", 1, md5mb_blocks_scalar, 0},
#if defined(__x86_64__)
    {"avx2", MD5MB_AVX2_LANES, md5mb_blocks_avx2, 3},
    {"avx512", MD5MB_AVX512_LANES, md5mb_blocks_avx512, 2},
#endif
};

const Path &path_info(int p) {
  const auto i = static_cast<std::size_t>(p - PATH_SCALAR);
  return i < std::size(PATHS) ? PATHS[i] : PATHS[0];
}

bool cpu_has(int p) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (p == PATH_AVX2)
    return __builtin_cpu_supports("avx2");
  if (p == PATH_AVX512)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
#endif
  return p == PATH_SCALAR;
}

int usable_path(int want) {
  if (want < PATH_SCALAR || want > PATH_AVX512)
    want = PATH_AVX512;
  while (!cpu_has(want))
    --want;
  return want;
}

// The path in force: the run's knob, or the best the CPU has (looked up once).
int current_path() {
  const int p = iMd5Path.load(std::memory_order_relaxed);
  static const int best = switches.bNoMd5Mb ? PATH_SCALAR : usable_path(PATH_AUTO);
  return p == PATH_AUTO ? best : p;
}

// What idle lanes hash: readable, and never uninitialized.
alignas(64) const unsigned char ZERO_BLOCK[64] = {};

constexpr std::uint32_t IV[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Blocks of one lane to hash next.
struct Run {
  const unsigned char *p = nullptr;
  std::size_t blocks = 0;
  bool last = false; // the message ends with this run
};

// Puts the padding of a message of total bytes after the n bytes at buf, which has
// room for it (n + 72 bytes). Returns the blocks buf then holds.
std::size_t pad(unsigned char *buf, std::size_t n, std::uint64_t total) {
  const std::size_t end = (n + 72) / 64 * 64;
  buf[n] = 0x80;
  std::memset(buf + n + 1, 0, end - 8 - (n + 1));
  const std::uint64_t bits = total << 3; // modulo 2^64, as the reference counts
  for (int i = 0; i < 8; ++i)
    buf[end - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  return end / 64;
}

void digest_of(const MD5MB_LANES &lanes, unsigned l, unsigned char digest[16]) {
  const std::uint32_t st[4] = {lanes.state[0][l], lanes.state[1][l], lanes.state[2][l], lanes.state[3][l]};
  Encode(digest, st, 16);
}

// Hashes messages 0 .. n-1 of src on the lanes of path. src gives each lane's
// runs: begin(l, j, run) the first of message j, more(l, j, run) the next after a
// run that was not the last; both make runs of at least one block, or return
// false when the message cannot be hashed (src records why). finish(j, lanes, l)
// takes the digest.
template <class Source> void schedule(Source &src, std::size_t n, const Path &path) {
  constexpr std::size_t IDLE = static_cast<std::size_t>(-1);
  MD5MB_LANES lanes{};
  std::size_t job[MD5MB_MAX_LANES];
  Run run[MD5MB_MAX_LANES];
  std::size_t next = 0;
  auto take_next = [&](unsigned l) {
    job[l] = IDLE;
    while (next < n) {
      const std::size_t j = next++;
      if (src.begin(l, j, run[l])) {
        job[l] = j;
        for (int i = 0; i < 4; ++i)
          lanes.state[i][l] = IV[i];
        return;
      }
    }
  };
  for (unsigned l = 0; l < MD5MB_MAX_LANES; ++l) {
    lanes.block[l] = ZERO_BLOCK;
    job[l] = IDLE;
  }
  for (unsigned l = 0; l < path.lanes; ++l)
    take_next(l);

  for (;;) {
    unsigned busy = 0;
    std::size_t nblocks = static_cast<std::size_t>(-1);
    for (unsigned l = 0; l < path.lanes; ++l) {
      if (job[l] == IDLE) {
        lanes.block[l] = ZERO_BLOCK;
        lanes.step[l] = 0;
        continue;
      }
      lanes.block[l] = run[l].p;
      lanes.step[l] = 64;
      ++busy;
      if (run[l].blocks < nblocks)
        nblocks = run[l].blocks;
    }
    if (busy == 0)
      return;
    (busy <= path.scalar_upto ? md5mb_blocks_scalar : path.kernel)(&lanes, nblocks);
    for (unsigned l = 0; l < path.lanes; ++l) {
      if (job[l] == IDLE)
        continue;
      Run &r = run[l];
      r.blocks -= nblocks;
      r.p += 64 * nblocks;
      if (r.blocks != 0)
        continue;
      if (r.last) {
        src.finish(job[l], lanes, l);
        take_next(l);
      } else if (!src.more(l, job[l], r)) {
        take_next(l);
      }
    }
  }
}

struct MemorySource {
  const unsigned char *const *data;
  const std::size_t *len;
  unsigned char (*digest)[16];
  // Each lane's last bytes of its message, with the padding.
  alignas(64) unsigned char tail[MD5MB_MAX_LANES][128];

  bool begin(unsigned l, std::size_t j, Run &r) {
    r.p = data[j];
    r.blocks = len[j] / 64;
    r.last = false;
    return r.blocks != 0 || more(l, j, r);
  }
  bool more(unsigned l, std::size_t j, Run &r) {
    const std::size_t whole = len[j] / 64 * 64;
    const std::size_t rest = len[j] - whole;
    if (rest != 0)
      std::memcpy(tail[l], data[j] + whole, rest);
    r.p = tail[l];
    r.blocks = pad(tail[l], rest, len[j]);
    r.last = true;
    return true;
  }
  void finish(std::size_t j, const MD5MB_LANES &lanes, unsigned l) { digest_of(lanes, l, digest[j]); }
};

// A lane's buffer: one chunk and the byte asked for beyond it, or the last bytes
// of a file with their padding (at most a chunk and one block).
constexpr std::size_t LANE_BUFFER = MD5MB_READ_CHUNK + 64;
static_assert(MD5MB_READ_CHUNK % 64 == 0, "chunks are whole blocks");

struct FileSource {
  MD5_FILE_JOB *jobs;
  unsigned char *buffers; // LANE_BUFFER bytes per lane
  std::int64_t offset[MD5MB_MAX_LANES];

  static bool fail(MD5_FILE_JOB &job, int rc, int err) {
    std::memset(job.digest, 0, sizeof job.digest);
    job.rc = rc;
    job.err = err;
    return false;
  }
  bool begin(unsigned l, std::size_t j, Run &r) {
    if (jobs[j].llSize < 0)
      return fail(jobs[j], -1, EINVAL);
    offset[l] = 0;
    return more(l, j, r);
  }
  // Reads the lane's next chunk; the read that should reach the end asks for one
  // byte more, so that a file that grew shows.
  bool more(unsigned l, std::size_t j, Run &r) {
    MD5_FILE_JOB &job = jobs[j];
    unsigned char *buf = buffers + l * LANE_BUFFER;
    const auto left = static_cast<std::uint64_t>(job.llSize - offset[l]);
    const bool last = left <= MD5MB_READ_CHUNK;
    const std::size_t want = last ? static_cast<std::size_t>(left) + 1 : MD5MB_READ_CHUNK;
    const long got = read_at(job.fd, buf, want, offset[l]);
    if (got < 0)
      return fail(job, -1, errno);
    if (static_cast<std::uint64_t>(got) != (last ? left : MD5MB_READ_CHUNK))
      return fail(job, 1, 0);
    r.p = buf;
    r.last = last;
    if (last) {
      r.blocks = pad(buf, static_cast<std::size_t>(got), static_cast<std::uint64_t>(job.llSize));
    } else {
      r.blocks = MD5MB_READ_CHUNK / 64;
      offset[l] += static_cast<std::int64_t>(MD5MB_READ_CHUNK);
    }
    return true;
  }
  void finish(std::size_t j, const MD5MB_LANES &lanes, unsigned l) {
    digest_of(lanes, l, jobs[j].digest);
    jobs[j].rc = 0;
    jobs[j].err = 0;
  }
};

// The lanes' buffers for md5_files, 64-byte aligned, kept per thread so that
// calls in a loop do not map and fault in fresh memory each time.
unsigned char *lane_buffers(unsigned lanes) {
  struct LaneMemory {
    std::vector<unsigned char> bytes;
  };
  std::vector<unsigned char> &mem = per_thread<LaneMemory>().bytes;
  const std::size_t need = lanes * LANE_BUFFER + 64;
  if (mem.size() < need)
    mem.resize(need);
  const auto mis = reinterpret_cast<std::uintptr_t>(mem.data()) % 64;
  return mem.data() + (mis ? 64 - mis : 0);
}

} // namespace

void md5_many(const unsigned char *const *data, const std::size_t *len, std::size_t n, unsigned char (*digest)[16]) {
  MemorySource src{data, len, digest, {}};
  schedule(src, n, path_info(current_path()));
}

void md5_files(MD5_FILE_JOB *jobs, std::size_t n) {
  const Path &path = path_info(current_path());
  // The longest first: a lane that frees up takes the next file, so the lanes
  // end nearly together instead of one long file hashed alone at the end.
  std::vector<MD5_FILE_JOB> sorted(jobs, jobs + n);
  std::vector<std::size_t> from(n);
  for (std::size_t j = 0; j < n; ++j)
    from[j] = j;
  std::stable_sort(from.begin(), from.end(),
                   [jobs](std::size_t a, std::size_t b) { return jobs[a].llSize > jobs[b].llSize; });
  for (std::size_t j = 0; j < n; ++j)
    sorted[j] = jobs[from[j]];
  FileSource src{sorted.data(), lane_buffers(path.lanes), {}};
  schedule(src, n, path);
  for (std::size_t j = 0; j < n; ++j)
    jobs[from[j]] = sorted[j];
}

int md5mb_force_path(int path) {
  const int p = usable_path(path);
  iMd5Path.store(path == PATH_AUTO ? PATH_AUTO : p, std::memory_order_relaxed);
  return p;
}

const char *md5mb_path_name() { return path_info(current_path()).name; }

int md5mb_lanes() { return static_cast<int>(path_info(current_path()).lanes); }
