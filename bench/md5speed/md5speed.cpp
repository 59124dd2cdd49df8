// Throughput of twinsweep's MD5 on one core.
//  - The scalar MD5 on 16 KB blocks, one digest each, in the units of
//    `openssl speed -evp md5 -bytes 16384` (1000s of bytes per second).
//  - The multi-buffer MD5 on every path the CPU has, in GB/s: many 16 KB
//    messages, many 4 MB messages, and files of 16 KB in the page cache read with
//    md5_files (the reads included).
// Like openssl speed, it divides by the CPU time used, so that other load on the
// machine does not count against it.
// Usage: md5speed [seconds per figure]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "twinsweep/md5.h"
#include "twinsweep/md5mb.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs one round (which hashes bytes_per_round) until seconds of CPU have passed; GB/s.
template <class Round> double rate(double seconds, double bytes_per_round, Round round) {
  round(); // warm up: caches, buffers
  unsigned long long rounds = 0;
  const double start = cpu_seconds();
  double elapsed = 0;
  do {
    round();
    ++rounds;
    elapsed = cpu_seconds() - start;
  } while (elapsed < seconds);
  return static_cast<double>(rounds) * bytes_per_round / elapsed / 1e9;
}

// Many messages of one size cut from pool (each from its own offset, wrapping).
struct Messages {
  std::vector<const unsigned char *> data;
  std::vector<std::size_t> len;
  std::unique_ptr<unsigned char[][16]> digest;
  double bytes = 0;
  Messages(const std::vector<unsigned char> &pool, std::size_t count, std::size_t size, std::size_t spacing)
      : digest(new unsigned char[count][16]) {
    for (std::size_t i = 0; i < count; ++i) {
      data.push_back(pool.data() + (i * spacing) % (pool.size() - size + 1));
      len.push_back(size);
      bytes += static_cast<double>(size);
    }
  }
  void hash() { md5_many(data.data(), len.data(), data.size(), digest.get()); }
};

// Files of one size in a scratch directory, open, their content in the page cache.
struct Files {
  std::string dir;
  std::vector<MD5_FILE_JOB> jobs;
  double bytes = 0;
  Files(const std::vector<unsigned char> &pool, std::size_t count, std::size_t size) {
    const char *tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/md5speed-XXXXXX";
    if (!::mkdtemp(dir.data()))
      return;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string path = dir + "/" + std::to_string(i);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 ||
          ::pwrite(fd, pool.data() + (i * 4096) % (pool.size() - size), size, 0) != static_cast<ssize_t>(size))
        return;
      MD5_FILE_JOB job{};
      job.fd = fd;
      job.llSize = static_cast<std::int64_t>(size);
      jobs.push_back(job);
      bytes += static_cast<double>(size);
    }
  }
  ~Files() {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      ::close(jobs[i].fd);
      ::unlink((dir + "/" + std::to_string(i)).c_str());
    }
    ::rmdir(dir.c_str());
  }
  void hash() { md5_files(jobs.data(), jobs.size()); }
};

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

  // The scalar code with one digest per 16 KB block, as openssl speed measures it.
  std::vector<unsigned char> block(16384);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>(i * 131 + 7);
  unsigned char digest[16] = {};
  unsigned long long blocks = 0;
  const double start = cpu_seconds();
  double elapsed = 0;
  do {
    for (int k = 0; k < 64; ++k) {
      MD5_CTX ctx;
      MD5Init(&ctx);
      MD5Update(&ctx, block.data(), static_cast<unsigned int>(block.size()));
      MD5Final(digest, &ctx);
      block[0] ^= digest[0];
      ++blocks;
    }
    elapsed = cpu_seconds() - start;
  } while (elapsed < seconds);
  std::printf("md5 (twinsweep) %12.2fk  (%llu blocks of 16384 bytes in %.2fs of CPU)\n",
              static_cast<double>(blocks) * 16384.0 / elapsed / 1000.0, blocks, elapsed);

  // 8 MB of data: the messages fit in the last-level cache, as file data just
  // read would, and the figures are those of the hashing.
  std::vector<unsigned char> pool(8 << 20);
  unsigned x = 12345;
  for (unsigned char &c : pool) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 23);
  }
  Messages small(pool, 1024, 16 << 10, 16 << 10);
  Messages large(pool, 96, 4 << 20, 64 << 10);
  Files files(pool, 2048, 16 << 10);
  if (files.jobs.size() != 2048) {
    std::fprintf(stderr, "md5speed: cannot write the scratch files\n");
    return 1;
  }

  std::printf("\nmulti-buffer MD5, one thread, GB/s per core (x: against the scalar path)\n");
  std::printf("%-8s %5s  %18s  %18s  %18s\n", "path", "lanes", "16 KB messages", "4 MB messages", "16 KB files");
  double base[3] = {0, 0, 0};
  for (int path = 1; path <= 3; ++path) {
    if (md5mb_force_path(path) != path)
      continue;
    const double r[3] = {rate(seconds, small.bytes, [&] { small.hash(); }),
                         rate(seconds, large.bytes, [&] { large.hash(); }),
                         rate(seconds, files.bytes, [&] { files.hash(); })};
    std::printf("%-8s %5d ", md5mb_path_name(), md5mb_lanes());
    for (int i = 0; i < 3; ++i) {
      if (path == 1)
        base[i] = r[i];
      std::printf("  %9.2f (%5.1fx)", r[i], r[i] / base[i]);
    }
    std::printf("\n");
  }
  for (const MD5_FILE_JOB &job : files.jobs)
    if (job.rc != 0) {
      std::fprintf(stderr, "md5speed: a file read failed\n");
      return 1;
    }
  md5mb_force_path(0);
  return 0;
}
