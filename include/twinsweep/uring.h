// Batches of reads, opens and closes in one system call, through an io_uring
// (liburing) of the calling thread. A small file costs per call, not per byte:
// reading and closing 32 files this way takes two calls instead of 64.
#pragma once

#include <climits>
#include <cstddef>

struct URING;

// The calling thread's ring, made on first use; nullptr when the kernel offers
// none (too old, or forbidden) or rings are switched off. Callers then make the
// calls one by one.
URING *thread_uring();

// Reads each of n files from offset 0: lens[k] bytes at most into bufs[k]. got[k]
// receives the count read, -errno, or URING_UNKNOWN for a read never made.
// Returns 0, or -1 when the ring failed: the reads it had taken were waited for
// first, and the ring is not offered again on this thread.
int uring_read(URING *ring, const int *fds, unsigned char *const *bufs, const std::size_t *lens, std::size_t n,
               long *got);

// Opens each of n names, each from a directory of its own (dfds[k]; AT_FDCWD:
// a path), as openat with flags would: fds[k] receives the descriptor, -errno,
// or URING_UNKNOWN when the ring failed before saying (the ring is then not
// offered again on this thread).
constexpr int URING_UNKNOWN = INT_MIN;
void uring_open(URING *ring, const int *dfds, const char *const *names, int flags, std::size_t n, int *fds);

// Closes n descriptors: through the ring, and those it never took one by one.
void uring_close(URING *ring, const int *fds, std::size_t n);

// Switches rings on or off for the threads that have none yet (tests force the
// one-by-one calls).
void set_uring_enabled(bool bEnabled);
// Whether threads make rings: not when tests or the benchmark switch turned them off.
bool uring_enabled();
// Makes the ring's call after afterCalls more fail once its requests are in
// flight (-1: never), so that tests see a failed ring drained.
void set_uring_failure(int afterCalls);

// Closes the calling thread's ring (threads that end close theirs).
void uring_release();
