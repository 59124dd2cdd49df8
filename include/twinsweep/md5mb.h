// Multi-buffer MD5: many independent messages hashed side by side, one per SIMD
// lane, by AVX-512, AVX2 or scalar code chosen at run time from what the CPU
// has. Each lane pads its own message and takes the next one as soon as it is
// done, so lanes stay busy on messages of mixed sizes. Every digest equals that
// of MD5Init, MD5Update, MD5Final (md5.h). Safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Digests of n messages: message i is the len[i] bytes at data[i] (which may be
// null when len[i] is 0); its digest goes to digest[i].
void md5_many(const unsigned char *const *data, const std::size_t *len, std::size_t n, unsigned char (*digest)[16]);

// Size of one read in md5_files: a file of up to this many bytes is read with a
// single pread; a longer one in reads of this size.
constexpr std::size_t MD5MB_READ_CHUNK = 64 * 1024;

struct MD5_FILE_JOB {
  int fd;                   // in: open for reading (left open)
  std::int64_t llSize;      // in: the size the file is expected to have
  unsigned char digest[16]; // out: the digest when rc is 0, else zeros
  int rc;                   // out: 0 done; -1 a read failed (err = its errno); 1 the file did not
                            //      hold exactly llSize bytes (it grew or shrank)
  int err;                  // out: errno of the failed read (EINVAL for a negative llSize), else 0
};

// Digests the files open on the jobs' descriptors, each read with pread from
// offset 0 into a buffer of its lane. The read that should reach the end asks for
// one byte more than the expected size, so a file that grew is seen without
// another call; a short read is taken as the end. EINTR is retried. The lanes'
// buffers (md5mb_lanes() x (MD5MB_READ_CHUNK + 64) bytes) are kept per thread
// from one call to the next.
void md5_files(MD5_FILE_JOB *jobs, std::size_t n);

// The code that hashes: 0 automatic (the best the CPU has), 1 scalar, 2 AVX2,
// 3 AVX-512; any other value counts as 0. A path that the CPU or the build lacks
// gives the best one below it that is there (AVX-512 -> AVX2 -> scalar). Returns
// the path in force after the call. A knob of the current run (a new run has
// none set); for tests and benchmarks.
int md5mb_force_path(int path);
// Name of the path in force: "scalar", "avx2" or "avx512".
const char *md5mb_path_name();
// Number of messages the path in force hashes side by side.
int md5mb_lanes();
