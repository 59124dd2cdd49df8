#include "twinsweep/uring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

std::atomic<bool> bEnabled{true};

// Requests in flight at once; batches are at most this long.
constexpr unsigned ENTRIES = 64;

} // namespace

struct URING {
  int fd = -1;
  bool bTried = false;
  void *sqMap = MAP_FAILED, *cqMap = MAP_FAILED, *sqeMap = MAP_FAILED;
  std::size_t sqLen = 0, cqLen = 0, sqeLen = 0;
  unsigned *sqTail = nullptr, *sqMask = nullptr, *sqArray = nullptr;
  unsigned *cqHead = nullptr, *cqTail = nullptr, *cqMask = nullptr;
  io_uring_sqe *sqes = nullptr;
  io_uring_cqe *cqes = nullptr;

  ~URING() { release(); }

  void release() {
    if (sqeMap != MAP_FAILED)
      ::munmap(sqeMap, sqeLen);
    if (cqMap != MAP_FAILED && cqMap != sqMap)
      ::munmap(cqMap, cqLen);
    if (sqMap != MAP_FAILED)
      ::munmap(sqMap, sqLen);
    sqMap = cqMap = sqeMap = MAP_FAILED;
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }

  bool setup() {
    io_uring_params p{};
    const long rc = ::syscall(__NR_io_uring_setup, ENTRIES, &p);
    if (rc < 0)
      return false;
    fd = static_cast<int>(rc);
    sqLen = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cqLen = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool bSingle = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (bSingle)
      sqLen = cqLen = std::max(sqLen, cqLen);
    sqMap = ::mmap(nullptr, sqLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    if (sqMap == MAP_FAILED)
      return false;
    cqMap = bSingle ? sqMap
                    : ::mmap(nullptr, cqLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
    sqeLen = p.sq_entries * sizeof(io_uring_sqe);
    sqeMap = ::mmap(nullptr, sqeLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (cqMap == MAP_FAILED || sqeMap == MAP_FAILED || p.sq_entries < ENTRIES || p.cq_entries < ENTRIES)
      return false;
    auto *sq = static_cast<unsigned char *>(sqMap);
    auto *cq = static_cast<unsigned char *>(cqMap);
    sqTail = reinterpret_cast<unsigned *>(sq + p.sq_off.tail);
    sqMask = reinterpret_cast<unsigned *>(sq + p.sq_off.ring_mask);
    sqArray = reinterpret_cast<unsigned *>(sq + p.sq_off.array);
    cqHead = reinterpret_cast<unsigned *>(cq + p.cq_off.head);
    cqTail = reinterpret_cast<unsigned *>(cq + p.cq_off.tail);
    cqMask = reinterpret_cast<unsigned *>(cq + p.cq_off.ring_mask);
    cqes = reinterpret_cast<io_uring_cqe *>(cq + p.cq_off.cqes);
    sqes = static_cast<io_uring_sqe *>(sqeMap);
    return supports_ops();
  }

  // Whether the kernel knows the operations used here (rings came before them).
  bool supports_ops() const {
    constexpr std::size_t OPS = 256;
    std::array<unsigned char, sizeof(io_uring_probe) + OPS * sizeof(io_uring_probe_op)> probe{};
    if (::syscall(__NR_io_uring_register, fd, IORING_REGISTER_PROBE, probe.data(), OPS) < 0)
      return false;
    io_uring_probe head{};
    std::memcpy(&head, probe.data(), sizeof head);
    for (const unsigned op : {IORING_OP_READ, IORING_OP_OPENAT, IORING_OP_CLOSE}) {
      io_uring_probe_op entry{};
      if (op > head.last_op || op >= OPS)
        return false;
      std::memcpy(&entry, probe.data() + sizeof(io_uring_probe) + op * sizeof entry, sizeof entry);
      if ((entry.flags & IO_URING_OP_SUPPORTED) == 0)
        return false;
    }
    return true;
  }

  io_uring_sqe *next_sqe() {
    const unsigned tail = *sqTail;
    const unsigned idx = tail & *sqMask;
    io_uring_sqe *e = &sqes[idx];
    std::memset(e, 0, sizeof *e);
    sqArray[idx] = idx;
    __atomic_store_n(sqTail, tail + 1, __ATOMIC_RELEASE);
    return e;
  }

  // Submits the n requests queued and waits for them; done(user_data, res) for
  // each completion. Returns false when the ring failed.
  template <class Fn> bool run(unsigned n, Fn done) {
    unsigned toSubmit = n, seen = 0;
    while (seen < n) {
      const long rc = ::syscall(__NR_io_uring_enter, fd, toSubmit, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (rc < 0 && errno != EINTR)
        return false;
      if (rc > 0)
        toSubmit -= std::min<unsigned>(toSubmit, static_cast<unsigned>(rc));
      unsigned head = *cqHead;
      const unsigned tail = __atomic_load_n(cqTail, __ATOMIC_ACQUIRE);
      for (; head != tail; ++head, ++seen)
        done(cqes[head & *cqMask].user_data, cqes[head & *cqMask].res);
      __atomic_store_n(cqHead, head, __ATOMIC_RELEASE);
    }
    return true;
  }
};

namespace {

thread_local URING ring;

// Makes n requests in rounds of at most ENTRIES: fill(sqe, k) describes request
// k, done(k, res) receives its result. Returns false when the ring failed; it is
// then given up.
template <class Fill, class Done> bool batch(URING *r, std::size_t n, Fill fill, Done done) {
  for (std::size_t at = 0; at < n; at += ENTRIES) {
    const auto m = static_cast<unsigned>(std::min<std::size_t>(ENTRIES, n - at));
    for (unsigned k = 0; k < m; ++k) {
      io_uring_sqe *e = r->next_sqe();
      fill(*e, at + k);
      e->user_data = at + k;
    }
    if (!r->run(m, done)) {
      r->release();
      return false;
    }
  }
  return true;
}

} // namespace

URING *thread_uring() {
  if (!ring.bTried && bEnabled.load(std::memory_order_relaxed)) {
    ring.bTried = true;
    if (!ring.setup())
      ring.release();
  }
  return ring.fd >= 0 ? &ring : nullptr;
}

int uring_read(URING *r, const int *fds, unsigned char *const *bufs, const std::size_t *lens, std::size_t n,
               long *got) {
  const bool bOk = batch(
      r, n,
      [&](io_uring_sqe &e, std::size_t k) {
        e.opcode = IORING_OP_READ;
        e.fd = fds[k];
        e.addr = reinterpret_cast<std::uint64_t>(bufs[k]);
        e.len = static_cast<std::uint32_t>(std::min<std::size_t>(lens[k], UINT32_MAX));
        e.off = 0;
      },
      [got](std::uint64_t k, int res) { got[k] = res; });
  return bOk ? 0 : -1;
}

void uring_open(URING *r, int dfd, const char *const *names, int flags, std::size_t n, int *fds) {
  std::fill(fds, fds + n, URING_UNKNOWN);
  batch(
      r, n,
      [&](io_uring_sqe &e, std::size_t k) {
        e.opcode = IORING_OP_OPENAT;
        e.fd = dfd;
        e.addr = reinterpret_cast<std::uint64_t>(names[k]);
        e.open_flags = static_cast<std::uint32_t>(flags);
      },
      [fds](std::uint64_t k, int res) { fds[k] = res; });
}

void uring_close(URING *r, const int *fds, std::size_t n) {
  // When the ring fails, which closes happened is not known: a descriptor closed
  // twice could close another thread's file. The rest stay open.
  batch(
      r, n,
      [&](io_uring_sqe &e, std::size_t k) {
        e.opcode = IORING_OP_CLOSE;
        e.fd = fds[k];
      },
      [](std::uint64_t, int) {});
}

void set_uring_enabled(bool b) { bEnabled.store(b, std::memory_order_relaxed); }

void uring_release() {
  ring.release();
  ring.bTried = false;
}
