// The head start taken during the walk. Small files cost per file, not per
// byte, and the walk keeps one core busy with lookups. So while the walk goes
// on, reader threads digest every small file (and every file when MD5 texts are
// needed) with the descriptor the handler opened: one read each, since that
// costs less than opening the file again after the walk; the reads and closes
// of a batch go to the kernel together where it offers a ring. A small file's
// SHA-256 is taken too, so that copies need not be read again to be confirmed.
// That work is only a head start: anything it could not do is done after the walk.
#include "prefetch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "twinsweep/database.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/md5mb.h"
#include "twinsweep/twinsweep.h"

namespace {

// Files up to this size are read whole in one call during the walk.
constexpr std::int64_t SMALL = static_cast<std::int64_t>(CHUNK);
// Descriptors the walk may hand over and the readers not yet have closed.
constexpr std::size_t QUEUED_FDS_MAX = 1024;
// Jobs go to the readers in batches: waking a reader for every file would cost
// more than the reading, and the MD5 lanes want many files at once.
constexpr std::size_t BATCH = 32;

class Prefetch {
public:
  ~Prefetch() { stop(); }

  void note(std::uint32_t index, int fd) {
    if (!active_ || index <= last_)
      start(index);
    last_ = index;
    const FILEREC &rec = filetab[index];
    if (threads_.empty() || rec.llSize < 0 || (!bMd5_ && rec.llSize > SMALL)) {
      ::close(fd);
      return;
    }
    push({index, fd, rec.llSize});
  }

  // Ends the head start: waits for the queue to empty, helping with it, and hands
  // over the digests made. Returns 0 when they do not fit this call (another
  // first index or another kind of digest).
  int finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have,
             std::vector<Strong> &strong) {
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
      have.assign(numfiles - ulNewFiles, MADE_NONE);
      strong.assign(numfiles - ulNewFiles, Strong{});
      for (const Slot &slot : slots_)
        for (const Made &m : slot.made)
          if (m.index >= ulNewFiles && m.index < numfiles) {
            keys[m.index - ulNewFiles] = m.key;
            strong[m.index - ulNewFiles] = m.sha;
            have[m.index - ulNewFiles] = m.made;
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
    int fd; // handed over by the walk
    std::int64_t size;
  };
  struct Made {
    std::uint32_t index;
    Key key;
    Strong sha;
    char made;
  };
  struct Slot {
    std::vector<Made> made;
    Buffer data;
    std::vector<MD5_FILE_JOB> big;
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
    // The walk keeps one core (and the last slot); with a single reader
    // everything waits for the walk.
    slots_.assign(n, {});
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
      ::close(j.fd);
    pending_.clear();
    slots_.clear();
  }

  void push(const Job &job) {
    // The readers are behind: the walk reads a batch itself rather than close a
    // descriptor it would have to open again.
    while (pending_.size() + queued_fds() >= maxQueuedFds_) {
      flush();
      help();
    }
    pending_.push_back(job);
    if (pending_.size() >= BATCH)
      flush();
  }

  std::size_t queued_fds() {
    std::lock_guard<std::mutex> lock(mu_);
    return queuedFds_;
  }

  void flush() {
    if (pending_.empty())
      return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Job &j : pending_)
        queue_.push_back(j);
      queuedFds_ += pending_.size();
    }
    pending_.clear();
    cv_.notify_all();
  }

  // Takes up to a batch from the queue (under mu_).
  void take(std::vector<Job> &batch) {
    batch.clear();
    while (!queue_.empty() && batch.size() < BATCH) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
  }

  void done(std::size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queuedFds_ -= n;
    }
    room_.notify_all();
  }

  // The walk's share: one batch, or a wait for the readers to close some.
  void help() {
    std::vector<Job> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (queue_.empty())
        room_.wait(lock, [this] { return !queue_.empty() || queuedFds_ < maxQueuedFds_; });
      take(batch);
    }
    if (batch.empty())
      return;
    run(batch, slots_.back());
    done(batch.size());
  }

  void work(std::size_t slot) {
    std::vector<Job> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
          return;
        take(batch);
      }
      run(batch, slots_[slot]);
      done(batch.size());
    }
  }

  // Digests a batch and closes its descriptors. Failures are left to the compare
  // after the walk, which reports them.
  void run(const std::vector<Job> &batch, Slot &s) {
    std::size_t total = 0;
    for (const Job &j : batch)
      if (j.size <= SMALL)
        total += static_cast<std::size_t>(j.size) + 1;
    if (s.data.size() < total)
      s.data.resize(total);
    // The small files of the batch, read in one go.
    int fds[BATCH];
    unsigned char *bufs[BATCH];
    std::size_t wants[BATCH];
    long gots[BATCH];
    std::uint32_t smallIdx[BATCH];
    std::size_t nSmall = 0, at = 0;
    s.big.clear();
    for (const Job &j : batch) {
      if (j.size > SMALL) {
        MD5_FILE_JOB fj{};
        fj.fd = j.fd;
        fj.llSize = j.size;
        s.big.push_back(fj);
        continue;
      }
      // One byte more than the size finds a file that grew; a short read is its end.
      fds[nSmall] = j.fd;
      bufs[nSmall] = s.data.data() + at;
      wants[nSmall] = static_cast<std::size_t>(j.size) + 1;
      smallIdx[nSmall] = j.index;
      at += wants[nSmall++];
    }
    read_many(fds, bufs, wants, nSmall, gots);
    const unsigned char *ptr[BATCH];
    std::size_t len[BATCH];
    std::uint32_t idx[BATCH];
    std::size_t n = 0;
    for (std::size_t k = 0; k < nSmall; ++k) {
      if (gots[k] != static_cast<long>(wants[k]) - 1)
        continue;
      ptr[n] = bufs[k];
      len[n] = wants[k] - 1;
      idx[n] = smallIdx[k];
      ++n;
    }
    unsigned char md5[BATCH][16];
    if (bMd5_ && n)
      md5_many(ptr, len, n, md5);
    for (std::size_t k = 0; k < n; ++k) {
      Made m{idx[k], {}, {}, MADE_STRONG};
      const bool bSha = sha256(ptr[k], len[k], m.sha) == 0;
      if (bMd5_)
        std::memcpy(m.key.bytes, md5[k], sizeof m.key.bytes);
      else if (bSha)
        std::memcpy(m.key.bytes, m.sha.bytes, sizeof m.key.bytes);
      if (!bSha) {
        if (!bMd5_)
          continue;
        m.made = MADE_KEY;
      }
      s.made.push_back(m);
    }
    if (!s.big.empty())
      md5_files(s.big.data(), s.big.size());
    std::size_t b = 0;
    for (const Job &j : batch) {
      if (j.size > SMALL) {
        const MD5_FILE_JOB &fj = s.big[b++];
        if (fj.rc == 0) {
          Made m{j.index, {}, {}, MADE_KEY};
          std::memcpy(m.key.bytes, fj.digest, sizeof m.key.bytes);
          s.made.push_back(m);
        }
      }
    }
    std::size_t nFds = 0;
    for (const Job &j : batch)
      fds[nFds++] = j.fd;
    close_many(fds, nFds);
  }

  bool active_ = false;
  bool bMd5_ = false;
  std::uint32_t base_ = 0, last_ = 0;
  std::vector<std::thread> threads_;
  std::vector<Slot> slots_; // one per reader, the last for the walk
  std::mutex mu_;
  std::condition_variable cv_, room_;
  std::deque<Job> queue_;
  std::size_t queuedFds_ = 0; // handed descriptors queued or being read (under mu_)
  std::vector<Job> pending_;  // the walk's batch not yet queued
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

int prefetch_finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have,
                    std::vector<Strong> &strong) {
  return prefetch().finish(ulNewFiles, bMd5, keys, have, strong);
}

void prefetch_stop() { prefetch().stop(); }
