// The head start taken during the walk. Small files cost per file, not per
// byte, and the walk keeps one core busy with lookups. So while the walk goes
// on, reader threads digest each small file as soon as a second scanned file of
// its size turns up (and every file when MD5 texts are needed), using the
// descriptor the handler opened. That work is only a head start: anything it
// could not do is done after the walk.
#include "prefetch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "twinsweep/database.h"
#include "twinsweep/fileio.h"
#include "twinsweep/twinsweep.h"

namespace {

// Files up to this size are digested during the walk once their size is shared.
constexpr std::int64_t SMALL = static_cast<std::int64_t>(CHUNK);
// Descriptors the walk may hand over and the readers not yet have closed.
constexpr std::size_t QUEUED_FDS_MAX = 1024;
// Jobs go to the readers in batches: waking a reader for every file would cost
// more than the reading.
constexpr std::size_t BATCH = 32;

class Prefetch {
public:
  ~Prefetch() { stop(); }

  void note(std::uint32_t index, int fd) {
    if (!active_ || index <= last_)
      start(index);
    last_ = index;
    const FILEREC &rec = filetab[index];
    if (threads_.empty() || rec.llSize < 0) {
      ::close(fd);
      return;
    }
    if (bMd5_) {
      push(index, fd, rec);
      return;
    }
    if (rec.llSize == 0 || rec.llSize > SMALL) {
      ::close(fd);
      return;
    }
    auto [it, fresh] = firstOfSize_.try_emplace(rec.llSize, index);
    if (fresh) { // alone by size so far: it may never need reading
      ::close(fd);
      return;
    }
    if (it->second != UINT32_MAX) {
      push(it->second, -1, filetab[it->second]);
      it->second = UINT32_MAX;
    }
    push(index, fd, rec);
  }

  // Ends the head start: waits for the queue to empty, helping with it, and hands
  // over the digests made. Returns 0 when they do not fit this call (another
  // first index or another kind of digest).
  int finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have) {
    if (!active_)
      return 0;
    flush();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    work(threads_.size());
    for (std::thread &t : threads_)
      t.join();
    threads_.clear();
    const bool fits = base_ == ulNewFiles && bMd5_ == (bMd5 != 0);
    if (fits) {
      keys.assign(numfiles - ulNewFiles, Key{});
      have.assign(numfiles - ulNewFiles, 0);
      for (const auto &part : results_)
        for (const auto &[idx, key] : part)
          if (idx >= ulNewFiles && idx < numfiles) {
            keys[idx - ulNewFiles] = key;
            have[idx - ulNewFiles] = 1;
          }
    }
    reset();
    return fits ? 1 : 0;
  }

  // Ends the head start at once: queued descriptors are closed, readers end.
  void stop() {
    if (!threads_.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
        for (Job &j : queue_)
          if (j.fd >= 0)
            ::close(j.fd);
        queue_.clear();
      }
      cv_.notify_all();
      for (std::thread &t : threads_)
        t.join();
      threads_.clear();
    }
    reset();
  }

private:
  struct Job {
    std::uint32_t index;
    int fd; // handed over by the walk, or -1: open by path
    FileRef ref;
  };

  void start(std::uint32_t base) {
    stop();
    // Leave most descriptors to side-by-side reading after the walk.
    maxQueuedFds_ = std::min(QUEUED_FDS_MAX, std::max<std::size_t>(2, fd_budget() / 4));
    active_ = true;
    base_ = base;
    last_ = base;
    bMd5_ = database_has_fingerprints(base) != 0;
    unsigned n = reader_threads();
    // The walk keeps one core; with a single reader everything waits for the walk.
    results_.assign(n, {});
    closing_ = false;
    // Without a thread to spare the head start is smaller, never the result.
    try {
      for (unsigned t = 0; t + 1 < n; ++t)
        threads_.emplace_back([this, t] { work(t); });
    } catch (const std::exception &) {
    }
  }

  void reset() {
    active_ = false;
    queue_.clear();
    queuedFds_ = 0;
    for (Job &j : pending_)
      if (j.fd >= 0)
        ::close(j.fd);
    pending_.clear();
    pendingFds_ = 0;
    firstOfSize_.clear();
    results_.clear();
  }

  // Jobs go to the readers in batches: waking a reader for every file would cost
  // more than the reading.
  void push(std::uint32_t index, int fd, const FILEREC &rec) {
    if (fd >= 0 && pendingFds_ + queuedFds_.load(std::memory_order_relaxed) >= maxQueuedFds_) {
      ::close(fd); // the readers are behind: they open it again themselves
      fd = -1;
    }
    if (fd >= 0)
      ++pendingFds_;
    pending_.push_back({index, fd, ref_of(rec)});
    if (pending_.size() >= BATCH)
      flush();
  }

  void flush() {
    if (pending_.empty())
      return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Job &j : pending_)
        queue_.push_back(std::move(j));
      queuedFds_ += pendingFds_;
    }
    pending_.clear();
    pendingFds_ = 0;
    cv_.notify_all();
  }

  void work(std::size_t slot) {
    Buffer buf(CHUNK);
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
          return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      const bool handed = job.fd >= 0;
      int fd = job.fd;
      const char *why = nullptr;
      if (fd < 0)
        fd = open_unchanged(job.ref, &why);
      Key key{};
      // Failures are left to the compare after the walk, which reports them.
      if (fd >= 0 && digest_fd(fd, job.ref.llSize, bMd5_, buf, key) == 0)
        results_[slot].push_back({job.index, key});
      if (fd >= 0)
        ::close(fd);
      if (handed)
        queuedFds_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  bool active_ = false;
  bool bMd5_ = false;
  std::uint32_t base_ = 0, last_ = 0;
  std::unordered_map<std::int64_t, std::uint32_t> firstOfSize_; // UINT32_MAX: queued
  std::vector<std::thread> threads_;
  std::vector<std::vector<std::pair<std::uint32_t, Key>>> results_; // one part per reader
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::atomic<std::size_t> queuedFds_{0}; // handed descriptors the readers hold
  std::vector<Job> pending_;              // the walk's batch not yet queued
  std::size_t pendingFds_ = 0;
  std::size_t maxQueuedFds_ = 256;
  bool closing_ = false;
};

// Made on first use: a failure to construct it then reaches the caller, not the
// start-up of the program.
Prefetch &prefetch() {
  static Prefetch instance;
  return instance;
}

} // namespace

void prefetch_take(std::uint32_t index, int fd) { prefetch().note(index, fd); }

int prefetch_finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have) {
  return prefetch().finish(ulNewFiles, bMd5, keys, have);
}

void prefetch_stop() { prefetch().stop(); }
