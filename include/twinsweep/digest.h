// Digests of whole files: MD5 (whose text the database needs) or XXH3-128 with
// a seed drawn for each run. A digest only sorts candidates apart: equal
// digests are never taken for equal bytes, the bytes decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "twinsweep/bigmem.h"
#include "twinsweep/fileio.h"

// Digest of a whole file: MD5, or XXH3-128 when no MD5 text is needed.
struct Key {
  unsigned char bytes[16];
  bool operator<(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }
  bool operator==(const Key &o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};
// Digests by record (index - the first scanned record).
using Keys = BigVector<Key>;

// Digests the whole file open on fd, which must hold exactly size bytes.
// Returns 0, -1 on a read error (errno set), 1 when the size is not the one found.
int digest_fd(int fd, std::int64_t size, bool bMd5, Buffer &buf, Key &key);

// The XXH3-128 digest of n bytes with the run's seed, as digest_fd makes it of a file.
void xxh_of(const unsigned char *p, std::size_t n, Key &key);

// Draws the seed of the XXH3 digests: each run has its own, so that nobody can
// prepare files whose digests collide. Before any digest of the run is made.
void digest_new_seed();

// The MD5 text of 16 digest bytes (33 bytes with the terminating zero).
void md5_text(const unsigned char digest[16], char out[33]);

// Tests: every digest of the current run sorts as equal to every other, as if
// all files collided, so that only the bytes can tell them apart.
void set_equal_digests(bool bOn);
bool equal_digests();
