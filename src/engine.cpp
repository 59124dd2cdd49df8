// The I/O engine: the pool of workers, the ledger of descriptors and the one
// read path.
#include "twinsweep/engine.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "twinsweep/progress.h"
#include "twinsweep/runguard.h"
#include "twinsweep/uring.h"

namespace {

struct POOL {
  std::mutex mu;
  std::condition_variable work, done;
  std::deque<std::pair<JOBS *, std::function<void()>>> queue; // under mu
  std::vector<std::thread> threads;
  bool bStop = false;    // under mu
  bool bStarted = false; // the first use since the last stop made the workers
};

struct LEDGER {
  std::size_t budget = 0; // 0: the limit not read yet
  std::atomic<std::size_t> held{0}, peak{0};
};

// The engine is the process's, not a run's: its workers are the process's
// threads and its descriptors count against the process's limit. A run starts
// it at first use and stops it at its end (engine_stop). Never destroyed: a
// worker may outlive the static destructors of a process that exits.
struct ENGINE {
  POOL pool;
  LEDGER ledger;
  unsigned uThreads = 0;       // threads per stage (0: one per core)
  std::size_t uOpenBudget = 0; // descriptors per comparison thread (0: from the budget)
};

ENGINE &engine() {
  static ENGINE *const e = new ENGINE; // NOLINT(cppcoreguidelines-owning-memory): see above
  return *e;
}

} // namespace

// --- Threads ---------------------------------------------------------------------

namespace {

// Runs the queued job at it, outside the lock (held on entry and on return),
// and tells those waiting for its set.
void run_job(POOL &p, std::unique_lock<std::mutex> &lock,
             std::deque<std::pair<JOBS *, std::function<void()>>>::iterator it) {
  auto job = std::move(*it);
  p.queue.erase(it);
  lock.unlock();
  try {
    job.second();
  } catch (const std::bad_alloc &) {
    end_out_of_memory(); // a job cut short leaves its set unfinished: the run ends here
  }
  lock.lock();
  --job.first->pending;
  p.done.notify_all();
}

void worker(POOL &p) {
  block_interrupts_here();
  std::unique_lock<std::mutex> lock(p.mu);
  for (;;) {
    p.work.wait(lock, [&p] { return p.bStop || !p.queue.empty(); });
    if (p.queue.empty())
      return; // stopped, and every job queued has run
    run_job(p, lock, p.queue.begin());
  }
}

POOL &started_pool() {
  POOL &p = engine().pool;
  if (!p.bStarted) {
    p.bStarted = true;
    const unsigned n = reader_threads();
    // One core: the jobs run where they are asked for, with the same result.
    for (unsigned t = 0; n >= 2 && t < n; ++t) {
      try {
        p.threads.emplace_back(worker, std::ref(p));
      } catch (const std::system_error &) {
        break; // no thread to spare, or no memory for its stack: fewer workers
      }
    }
  }
  return p;
}

} // namespace

void engine_stop() {
  POOL &p = engine().pool;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.bStop = true;
  }
  p.work.notify_all();
  for (std::thread &t : p.threads)
    t.join();
  p.threads.clear();
  p.bStop = false;
  p.bStarted = false;
  // The next run reads the limit again and counts its own peak; what is held
  // stays counted, so that a descriptor left open shows.
  LEDGER &l = engine().ledger;
  l.budget = 0;
  l.peak.store(l.held.load());
}

void set_reader_threads(unsigned n) {
  engine().uThreads = n;
  engine_stop();
}

unsigned reader_threads() {
  // The cores this process may run on (taskset, a CPU set), not those the
  // machine has: workers beyond them only take turns. Asked once.
  static const unsigned uCores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  const unsigned n = engine().uThreads;
  return n ? n : uCores;
}

unsigned pool_workers() {
  POOL &p = started_pool();
  return static_cast<unsigned>(p.threads.size());
}

void pool_post(JOBS &jobs, std::function<void()> job, bool bUrgent) {
  POOL &p = started_pool();
  if (p.threads.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(p.mu);
    ++jobs.pending;
    if (bUrgent)
      p.queue.emplace_front(&jobs, std::move(job));
    else
      p.queue.emplace_back(&jobs, std::move(job));
  }
  p.work.notify_one();
}

void pool_wait(JOBS &jobs, std::size_t upTo) {
  POOL &p = engine().pool;
  std::unique_lock<std::mutex> lock(p.mu);
  while (jobs.pending > upTo) {
    // Only its own: another's job may be long (a reader of the head start) and
    // the caller is often the walk.
    const auto it = std::find_if(p.queue.begin(), p.queue.end(), [&jobs](const auto &j) { return j.first == &jobs; });
    if (it == p.queue.end())
      p.done.wait(lock);
    else
      run_job(p, lock, it);
  }
}

void run_on_threads(unsigned nThreads, const std::function<void()> &work) {
  if (nThreads <= 1) { // no worker started for it: a small tree needs none
    work();
    return;
  }
  JOBS jobs;
  std::atomic<bool> bClosed{false};
  const unsigned copies = std::min(nThreads, pool_workers() + 1);
  for (unsigned t = 1; t < copies; ++t)
    pool_post(jobs, [&] {
      if (!bClosed.load(std::memory_order_acquire))
        work();
    });
  try {
    work();
  } catch (...) {
    // The copies on the workers use the caller's objects: they end first.
    bClosed.store(true, std::memory_order_release);
    pool_wait(jobs);
    throw;
  }
  bClosed.store(true, std::memory_order_release);
  pool_wait(jobs);
}

// --- Descriptors -----------------------------------------------------------------

namespace {

// What the run holds besides the files it reads: standard streams, the script,
// the lock, the directories of the walk. Under a small limit the part of it
// that is spare is left to the files.
constexpr std::size_t FDS_RESERVED = 16, FDS_RESERVED_LEAST = 8, FDS_SMALL_LIMIT = 256;

// Side-by-side reading and the head start hold many descriptors: the soft limit
// is raised as far as allowed (up to 65536). Returns the limit in force.
std::size_t raise_fd_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
    return 1024;
  if (rl.rlim_cur < rl.rlim_max && rl.rlim_cur < 65536) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<std::size_t>(rl.rlim_cur);
}

} // namespace

std::size_t fd_budget() {
  LEDGER &l = engine().ledger;
  if (l.budget == 0) { // the limit holds for the whole run: read once
    const std::size_t limit = raise_fd_limit();
    // Each thread's ring is a descriptor too: the workers' and the caller's.
    const std::size_t rings = uring_enabled() ? reader_threads() + 1 : 0;
    const std::size_t held = (limit >= FDS_SMALL_LIMIT ? FDS_RESERVED : FDS_RESERVED_LEAST) + rings;
    // Never 0: one file at a time is how a run goes on at the least.
    l.budget = limit > held + 1 ? limit - held : 1;
  }
  return l.budget;
}

std::size_t fd_share(FdUse use, unsigned nThreads) {
  const std::size_t budget = fd_budget();
  switch (use) {
  case FdUse::HEADSTART: // a quarter: most are left to side-by-side reading after the walk
    return std::min<std::size_t>(1024, std::max<std::size_t>(1, budget / 4));
  case FdUse::COMPARE:
    return std::clamp<std::size_t>(budget / std::max(1u, nThreads), 1, 256);
  case FdUse::DIRS_KEPT: // an eighth; one at the least, as one removal at a time needs
    return std::clamp<std::size_t>(budget / 8, 1, 4096);
  }
  return 1;
}

void set_open_budget(std::size_t n) { engine().uOpenBudget = n; }

std::size_t open_budget(unsigned nThreads) {
  if (const std::size_t n = engine().uOpenBudget)
    return n;
  return fd_share(FdUse::COMPARE, nThreads);
}

void fd_opened(std::size_t n) {
  LEDGER &l = engine().ledger;
  const std::size_t now = l.held.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = l.peak.load(std::memory_order_relaxed);
  while (now > peak && !l.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void fd_closed(std::size_t n) { engine().ledger.held.fetch_sub(n, std::memory_order_relaxed); }

int fd_close(int fd) {
  if (fd < 0)
    return 0;
  fd_closed();
  return ::close(fd);
}

FD_COUNTS fd_counts() {
  const LEDGER &l = engine().ledger;
  return {l.held.load(), l.peak.load()};
}

// --- Reads -----------------------------------------------------------------------

long read_at(int fd, unsigned char *buf, std::size_t n, std::int64_t off) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      progress_read(done);
      return -1;
    }
    if (r == 0)
      break;
    done += static_cast<std::size_t>(r);
  }
  progress_read(done);
  return static_cast<long>(done);
}

void read_many(const int *fds, unsigned char *const *bufs, const std::size_t *lens, std::size_t n, long *got) {
  std::fill(got, got + n, static_cast<long>(URING_UNKNOWN));
  if (URING *ring = thread_uring()) {
    uring_read(ring, fds, bufs, lens, n, got); // on failure: the reads it never made are left unknown
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (got[k] > 0)
        bytes += static_cast<std::uint64_t>(got[k]);
    progress_read(bytes);
  }
  for (std::size_t k = 0; k < n; ++k)
    if (got[k] == URING_UNKNOWN) {
      const long r = read_at(fds[k], bufs[k], lens[k], 0);
      got[k] = r < 0 ? -errno : r;
    }
}

void close_many(const int *fds, std::size_t n) {
  fd_closed(n);
  if (URING *ring = thread_uring()) {
    uring_close(ring, fds, n);
    return;
  }
  for (std::size_t k = 0; k < n; ++k)
    ::close(fds[k]);
}
