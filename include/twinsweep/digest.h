// Digests of whole files: MD5 (whose text the database needs) or a fast hash.
// A digest only sorts candidates apart; equal digests are never taken for
// equal bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "twinsweep/fileio.h"

// Digest of a whole file: MD5, or a fast 64-bit hash when no MD5 text is needed.
struct Key {
  unsigned char bytes[16];
  bool operator<(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }
  bool operator==(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};


// Digests the whole file open on fd, which must hold exactly size bytes.
// Returns 0, -1 on a read error (errno set), 1 when the size is not the one found.
int digest_fd(int fd, std::int64_t size, bool bMd5, Buffer &buf, Key &key);

// The MD5 text of 16 digest bytes (33 bytes with the terminating zero).
void md5_text(const unsigned char digest[16], char out[33]);
