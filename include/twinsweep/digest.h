// Digests of whole files: MD5 (whose text the database needs) or SHA-256. A
// key only sorts candidates apart; equal keys are never taken for equal bytes.
// Only a whole SHA-256 (Strong) may stand for equal bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "twinsweep/fileio.h"

// Digest of a whole file: MD5, or the first 16 bytes of its SHA-256 when no MD5
// text is needed.
struct Key {
  unsigned char bytes[16];
  bool operator<(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }
  bool operator==(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};

// SHA-256 of a whole file: equal ones stand for equal bytes.
struct Strong {
  unsigned char bytes[32];
  bool operator<(const Strong &o) const { return std::memcmp(bytes, o.bytes, 32) < 0; }
  bool operator==(const Strong &o) const { return std::memcmp(bytes, o.bytes, 32) == 0; }
};

// SHA-256 of n bytes at p. Returns 0, or -1 when the library failed.
int sha256(const unsigned char *p, std::size_t n, Strong &out);

// Digests the whole file open on fd, which must hold exactly size bytes.
// Returns 0, -1 on a read error (errno set), 1 when the size is not the one found.
int digest_fd(int fd, std::int64_t size, bool bMd5, Buffer &buf, Key &key);

// The MD5 text of 16 digest bytes (33 bytes with the terminating zero).
void md5_text(const unsigned char digest[16], char out[33]);
