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
#include <memory>
#include <mutex>

#include "twinsweep/database.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/md5mb.h"
#include "twinsweep/twinsweep.h"

#include "state.h"

namespace {

// Files up to this size are read whole in one call during the walk.
constexpr std::int64_t SMALL = static_cast<std::int64_t>(CHUNK);
// Jobs go to the pool in batches: a job for every file would cost more than the
// reading, and the MD5 lanes want many files at once.
constexpr std::size_t BATCH = 32;

struct Job {
  std::uint32_t index;
  int fd; // handed over by the walk: the batch's job closes it
  std::int64_t size;
};
struct Made {
  std::uint32_t index;
  Key key;
  Strong sha;
  char made;
};
// One job of the pool: its files, handed over with their descriptors, and what
// it made of them.
struct Batch {
  std::vector<Job> jobs;
  std::vector<Made> made;
  bool bMd5 = false;
};

// Digests a batch and closes its descriptors. Failures are left to the compare
// after the walk, which reports them.
void run(Batch &b) {
  // The buffers of the thread that runs it, kept from one batch to the next.
  thread_local Buffer data;
  thread_local std::vector<MD5_FILE_JOB> big;
  const std::vector<Job> &batch = b.jobs;
  std::size_t total = 0;
  for (const Job &j : batch)
    if (j.size <= SMALL)
      total += static_cast<std::size_t>(j.size) + 1;
  if (data.size() < total)
    data.resize(total);
  // The small files of the batch, read in one go.
  int fds[BATCH];
  unsigned char *bufs[BATCH];
  std::size_t wants[BATCH];
  long gots[BATCH];
  std::uint32_t smallIdx[BATCH];
  std::size_t nSmall = 0, at = 0;
  big.clear();
  for (const Job &j : batch) {
    if (j.size > SMALL) {
      MD5_FILE_JOB fj{};
      fj.fd = j.fd;
      fj.llSize = j.size;
      big.push_back(fj);
      continue;
    }
    // One byte more than the size finds a file that grew; a short read is its end.
    fds[nSmall] = j.fd;
    bufs[nSmall] = data.data() + at;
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
  if (b.bMd5 && n)
    md5_many(ptr, len, n, md5);
  for (std::size_t k = 0; k < n; ++k) {
    Made m{idx[k], {}, {}, MADE_STRONG};
    const bool bSha = sha256(ptr[k], len[k], m.sha) == 0;
    if (b.bMd5)
      std::memcpy(m.key.bytes, md5[k], sizeof m.key.bytes);
    else if (bSha)
      std::memcpy(m.key.bytes, m.sha.bytes, sizeof m.key.bytes);
    if (!bSha) {
      if (!b.bMd5)
        continue;
      m.made = MADE_KEY;
    }
    b.made.push_back(m);
  }
  if (!big.empty())
    md5_files(big.data(), big.size());
  std::size_t nb = 0;
  for (const Job &j : batch) {
    if (j.size > SMALL) {
      const MD5_FILE_JOB &fj = big[nb++];
      if (fj.rc == 0) {
        Made m{j.index, {}, {}, MADE_KEY};
        std::memcpy(m.key.bytes, fj.digest, sizeof m.key.bytes);
        b.made.push_back(m);
      }
    }
  }
  std::size_t nFds = 0;
  for (const Job &j : batch)
    fds[nFds++] = j.fd;
  close_many(fds, nFds);
}

} // namespace

// The walk's side of the head start; the run owns it.
class Prefetch {
public:
  ~Prefetch() { stop(); }

  void note(std::uint32_t index, int fd) {
    if (!active_ || index <= last_)
      start(index);
    last_ = index;
    const FILEREC &rec = filetab[index];
    if (!bOn_ || rec.llSize < 0 || (!bMd5_ && rec.llSize > SMALL)) {
      fd_close(fd);
      return;
    }
    pending_.push_back({index, fd, rec.llSize});
    if (pending_.size() >= batch_)
      flush();
  }

  // Ends the head start: waits for its jobs, helping with them, and hands over
  // the digests made. Returns 0 when they do not fit this call (another first
  // index or another kind of digest).
  int finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have,
             std::vector<Strong> &strong) {
    if (!active_)
      return 0;
    flush();
    pool_wait(jobs_);
    const bool fits = base_ == ulNewFiles && bMd5_ == (bMd5 != 0);
    if (fits) {
      keys.assign(numfiles - ulNewFiles, Key{});
      have.assign(numfiles - ulNewFiles, MADE_NONE);
      strong.assign(numfiles - ulNewFiles, Strong{});
      for (const std::unique_ptr<Batch> &b : batches_)
        for (const Made &m : b->made)
          if (m.index >= ulNewFiles && m.index < numfiles) {
            keys[m.index - ulNewFiles] = m.key;
            strong[m.index - ulNewFiles] = m.sha;
            have[m.index - ulNewFiles] = m.made;
          }
    }
    reset();
    return fits ? 1 : 0;
  }

  // Ends the head start at once: the descriptors not yet handed to a job are
  // closed; the jobs close theirs.
  void stop() {
    for (const Job &j : pending_)
      fd_close(j.fd);
    pending_.clear();
    pool_wait(jobs_);
    reset();
  }

private:
  void start(std::uint32_t base) {
    stop();
    active_ = true;
    base_ = base;
    last_ = base;
    bMd5_ = database_has_fingerprints(base) != 0;
    // Without a worker the walk would do it all itself: no head start then.
    bOn_ = pool_workers() > 0;
    maxReaders_ = std::max(1u, pool_workers() - (pool_workers() > 1 ? 1 : 0));
    // Descriptors handed over and not yet closed stay within the head start's
    // share: the batch being filled and the batches out.
    const std::size_t share = fd_share(FdUse::HEADSTART);
    batch_ = std::clamp<std::size_t>(share / 2, 1, BATCH);
    maxOut_ = std::max<std::size_t>(1, (share - batch_) / batch_);
  }

  void reset() {
    active_ = false;
    batches_.clear();
  }

  void flush() {
    if (pending_.empty())
      return;
    batches_.push_back(std::make_unique<Batch>());
    Batch *b = batches_.back().get();
    b->jobs.swap(pending_);
    b->bMd5 = bMd5_;
    std::unique_lock<std::mutex> lock(mu_);
    // The readers are behind: the walk reads a batch itself rather than hold
    // more descriptors, or waits for one to be done.
    while (out_ >= maxOut_) {
      if (queue_.empty()) {
        room_.wait(lock);
        continue;
      }
      Batch *own = queue_.front();
      queue_.pop_front();
      lock.unlock();
      run(*own);
      lock.lock();
      --out_;
    }
    queue_.push_back(b);
    ++out_;
    if (readers_ < maxReaders_) {
      ++readers_;
      lock.unlock();
      pool_post(jobs_, [this] { read_queue(); });
    }
  }

  // A reader: a job of the pool that digests the queued batches until none is left.
  void read_queue() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!queue_.empty()) {
      Batch *b = queue_.front();
      queue_.pop_front();
      lock.unlock();
      run(*b);
      lock.lock();
      --out_;
      room_.notify_one();
    }
    --readers_;
  }

  bool active_ = false;
  bool bOn_ = false;
  bool bMd5_ = false;
  std::uint32_t base_ = 0, last_ = 0;
  std::size_t batch_ = BATCH, maxOut_ = 1;
  std::vector<Job> pending_;                    // the walk's batch not yet handed to a job
  std::vector<std::unique_ptr<Batch>> batches_; // every batch handed out, and what it made
  // The batches handed out and not yet read, and the readers reading them. The
  // walk keeps a core for itself: the readers are one fewer than the workers.
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Batch *> queue_;             // under mu_
  std::size_t out_ = 0;                   // queued or being read (under mu_)
  unsigned readers_ = 0, maxReaders_ = 1; // under mu_
  JOBS jobs_;
};

void PrefetchDeleter::operator()(Prefetch *p) const { delete p; }

namespace {

Prefetch &prefetch() {
  auto &p = run_state().prefetch;
  if (!p)
    p.reset(new Prefetch);
  return *p;
}

} // namespace

void prefetch_take(std::uint32_t index, int fd) { prefetch().note(index, fd); }

int prefetch_finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have,
                    std::vector<Strong> &strong) {
  return prefetch().finish(ulNewFiles, bMd5, keys, have, strong);
}
