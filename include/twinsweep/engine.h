// The I/O engine: the one way bytes of a file reach a digest or a comparison.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads n bytes at off, fewer only where the file ends; EINTR is retried here
// and nowhere else. Returns the count read, or -1 with errno set. The bytes are
// counted for the status line, once.
long read_at(int fd, unsigned char *buf, std::size_t n, std::int64_t off);

// Reads each of n files from offset 0, lens[k] bytes at most into bufs[k], with
// one call for them all where the calling thread has a ring, else one read_at
// each. got[k] receives the count read, or -errno. Counted as read_at counts.
void read_many(const int *fds, unsigned char *const *bufs, const std::size_t *lens, std::size_t n, long *got);

// Closes n descriptors, with one call where the calling thread has a ring.
void close_many(const int *fds, std::size_t n);
