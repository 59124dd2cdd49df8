// Batches of reads, opens and closes through liburing. A ring is given up for
// its thread when a call on it fails; before it is released every request the
// kernel took is reaped (or cancelled and reaped): its buffer and descriptor are
// the caller's again only then.
#include "twinsweep/uring.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "twinsweep/switches.h"

#include "perthread.h"

namespace {

// Tests switch rings off, or make one fail; the process's, like its threads' rings.
std::atomic<bool> bRings{true};
std::atomic<int> iRingFailAfter{-1}; // a ring's call after this many fails (-1: never)

// Requests in flight at once; batches are at most this long.
constexpr unsigned ENTRIES = 64;

} // namespace

struct URING {
  io_uring ring{};
  bool bUp = false;
  bool bTried = false;
  unsigned inFlight = 0; // taken by the kernel, not yet reaped

  ~URING() { release(); }

  bool setup() {
    if (io_uring_queue_init(ENTRIES, &ring, 0) != 0)
      return false;
    bUp = true;
    // Rings came before the operations used here: only a kernel that knows them all will do.
    const std::unique_ptr<io_uring_probe, decltype(&io_uring_free_probe)> probe(io_uring_get_probe_ring(&ring),
                                                                                io_uring_free_probe);
    const bool bOps = probe && io_uring_opcode_supported(probe.get(), IORING_OP_READ) &&
                      io_uring_opcode_supported(probe.get(), IORING_OP_OPENAT) &&
                      io_uring_opcode_supported(probe.get(), IORING_OP_CLOSE);
    if (!bOps)
      release();
    return bOps;
  }

  // Reaps the completions there are (waiting for one at least when bWait);
  // done(user_data, res) for each. Returns 0 or -errno of the wait.
  template <class Fn> int reap(bool bWait, Fn done) {
    io_uring_cqe *cqe = nullptr;
    int rc = bWait ? io_uring_wait_cqe(&ring, &cqe) : io_uring_peek_cqe(&ring, &cqe);
    while (rc == 0 && cqe) {
      done(io_uring_cqe_get_data64(cqe), cqe->res);
      io_uring_cqe_seen(&ring, cqe);
      --inFlight;
      cqe = nullptr;
      rc = io_uring_peek_cqe(&ring, &cqe);
    }
    return rc == -EAGAIN ? 0 : rc;
  }

  // Waits for every request in flight; cancels them when waiting fails. Returns
  // false when some could not be reaped: the ring must then stay mapped.
  template <class Fn> bool drain(Fn done) {
    bool bCancelled = false;
    while (inFlight > 0) {
      const int rc = reap(true, done);
      if (rc == 0 || rc == -EINTR)
        continue;
      if (bCancelled)
        return false;
      bCancelled = true;
      io_uring_sqe *e = io_uring_get_sqe(&ring);
      if (!e)
        return false;
      io_uring_prep_cancel64(e, 0, IORING_ASYNC_CANCEL_ANY);
      io_uring_sqe_set_data64(e, UINT64_MAX);
      if (io_uring_submit(&ring) != 1)
        return false;
      ++inFlight;
    }
    return true;
  }

  void release() {
    if (!bUp)
      return;
    bUp = false;
    // Requests the kernel still holds write into buffers and use descriptors
    // that are not the ring's: a ring that cannot be drained is left mapped.
    if (drain([](std::uint64_t, int) {}))
      io_uring_queue_exit(&ring);
  }

  // Submits the n requests prepared and waits for them; done(user_data, res)
  // for each completion. Returns false when the ring failed: then every
  // request the kernel took has been reaped (its result given to done), and the
  // others were never made.
  template <class Fn> bool run(unsigned n, Fn done) {
    const unsigned before = inFlight;
    const int sub = io_uring_submit(&ring);
    if (sub > 0)
      inFlight += static_cast<unsigned>(sub);
    bool bFailed = sub < 0 || static_cast<unsigned>(sub) != n;
    std::atomic<int> &failAfter = iRingFailAfter;
    if (!bFailed && failAfter.load(std::memory_order_relaxed) >= 0 &&
        failAfter.fetch_sub(1, std::memory_order_relaxed) == 0)
      bFailed = true;
    while (!bFailed && inFlight > before) {
      const int rc = reap(true, done);
      bFailed = rc != 0 && rc != -EINTR;
    }
    if (bFailed)
      drain(done); // requests prepared but never taken go with the ring
    return !bFailed;
  }
};

namespace {

URING &my_ring() { return per_thread<URING>(); }

// Makes n requests in rounds of at most ENTRIES: fill(sqe, k) describes request
// k, done(k, res) receives its result. Returns false when the ring failed; it is
// then given up, and the requests after the failure were never made.
template <class Fill, class Done> bool batch(URING *r, std::size_t n, Fill fill, Done done) {
  auto own = [&done](std::uint64_t k, int res) {
    if (k != UINT64_MAX) // not the cancellation's own completion
      done(k, res);
  };
  for (std::size_t at = 0; at < n; at += ENTRIES) {
    const auto m = static_cast<unsigned>(std::min<std::size_t>(ENTRIES, n - at));
    for (unsigned k = 0; k < m; ++k) {
      io_uring_sqe *e = io_uring_get_sqe(&r->ring);
      fill(e, at + k);
      io_uring_sqe_set_data64(e, at + k);
    }
    if (!r->run(m, own)) {
      r->release();
      return false;
    }
  }
  return true;
}

} // namespace

URING *thread_uring() {
  URING &ring = my_ring();
  if (!ring.bTried && uring_enabled()) {
    ring.bTried = true;
    ring.setup();
  }
  return ring.bUp ? &ring : nullptr;
}

int uring_read(URING *r, const int *fds, unsigned char *const *bufs, const std::size_t *lens, std::size_t n,
               long *got) {
  std::fill(got, got + n, static_cast<long>(URING_UNKNOWN));
  const bool bOk = batch(
      r, n,
      [&](io_uring_sqe *e, std::size_t k) {
        io_uring_prep_read(e, fds[k], bufs[k], static_cast<unsigned>(std::min<std::size_t>(lens[k], UINT32_MAX)), 0);
      },
      [got](std::uint64_t k, int res) { got[k] = res; });
  return bOk ? 0 : -1;
}

void uring_open(URING *r, const int *dfds, const char *const *names, int flags, std::size_t n, int *fds) {
  std::fill(fds, fds + n, URING_UNKNOWN);
  batch(
      r, n, [&](io_uring_sqe *e, std::size_t k) { io_uring_prep_openat(e, dfds[k], names[k], flags, 0); },
      [fds](std::uint64_t k, int res) { fds[k] = res; });
}

void uring_close(URING *r, const int *fds, std::size_t n) {
  std::unique_ptr<bool[]> closed(new bool[n]());
  batch(
      r, n, [&](io_uring_sqe *e, std::size_t k) { io_uring_prep_close(e, fds[k]); },
      [&closed](std::uint64_t k, int) { closed[k] = true; });
  // Every close the kernel took has been reaped: the others were never made.
  for (std::size_t k = 0; k < n; ++k)
    if (!closed[k])
      ::close(fds[k]);
}

void set_uring_enabled(bool b) { bRings.store(b, std::memory_order_relaxed); }

bool uring_enabled() { return bRings.load(std::memory_order_relaxed) && !switches.bNoRings; }

void set_uring_failure(int afterCalls) { iRingFailAfter.store(afterCalls); }

void uring_release() {
  URING &ring = my_ring();
  ring.release();
  ring.bTried = false;
}
