// Throughput of twinsweep's MD5 on 16 KB blocks, in the units of
// `openssl speed -evp md5 -bytes 16384` (1000s of bytes per second). Like
// openssl speed, it divides by the CPU time used, so that other load on the
// machine does not count against it.
// Usage: md5speed [seconds]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "twinsweep/md5.h"

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::vector<unsigned char> block(16384);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>(i * 131 + 7);
  unsigned char digest[16] = {};
  unsigned long long blocks = 0;
  auto cpu_seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double start = cpu_seconds();
  double elapsed = 0;
  do {
    // One digest per block, as openssl speed measures it.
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
  return 0;
}
