// The head start taken during the walk: while the walk goes on, jobs of the
// pool read the files that may be copies and digest them, a batch each, so that
// reading overlaps the lookups of the walk, on a warm cache and a cold one.
// - Where the database holds fingerprints, every scanned file needs its MD5
//   text: the handler opens each file and hands the descriptor over.
// - Elsewhere the walk opens nothing. A small file is read once a second file of
//   its size has been found (the first of a size waits for it): a file whose
//   size no other shares is never opened. Its XXH3 digest, with the run's seed,
//   only sorts its size group apart; the bytes decide after the walk.
// The reads, opens and closes of a batch go to the kernel together where it
// offers a ring. That work is only a head start: anything it could not do is
// done after the walk, which reports the failures.
#include "prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "twinsweep/bigmem.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/md5mb.h"
#include "twinsweep/switches.h"
#include "twinsweep/twinsweep.h"

#include "perthread.h"

namespace {

// Files up to this size are read whole in one call during the walk.
constexpr std::int64_t SMALL = static_cast<std::int64_t>(CHUNK);
// Jobs go to the pool in batches: a job for every file would cost more than the
// reading (a batch of 32 small files cost about as much in wakes of the pool as
// its reads), and the MD5 lanes want many files at once: more files than lanes,
// so that a lane whose file ends takes the next one.
constexpr std::size_t BATCH = 128;
constexpr std::size_t MD5_BATCH = 128;
constexpr std::size_t BATCH_MAX = std::max(BATCH, MD5_BATCH); // the largest batch, for the arrays sized by it

struct Job {
  std::uint32_t index;
  int fd; // handed over by the walk (closed by the batch), or -1: opened by the batch
  std::int64_t size;
  bool bInDir; // opened by its name from the batch's directory, else by its path
};
struct Made {
  std::uint32_t index;
  Key key;
  char made;
};
// One job of the pool: its files, and what it made of them.
struct Batch {
  std::vector<Job> jobs;
  std::vector<Made> made;
  bool bMd5 = false;
  int dirFd = -1; // the batch's own descriptor of the walk's directory, closed when it is done
};

// Opens the batch's files the walk did not open, with one call for them all
// where the thread has a ring: those of its directory by name, the others by
// path. A file that cannot be opened is left to the compare.
void open_batch(Batch &b) {
  int dirs[BATCH_MAX], fds[BATCH_MAX];
  const char *names[BATCH_MAX];
  std::size_t where[BATCH_MAX];
  std::size_t n = 0;
  for (std::size_t k = 0; k < b.jobs.size(); ++k) {
    const Job &j = b.jobs[k];
    if (j.fd >= 0)
      continue;
    const bool bInDir = j.bInDir && b.dirFd >= 0;
    dirs[n] = bInDir ? b.dirFd : AT_FDCWD;
    names[n] = bInDir ? base_name(filetab[j.index]) : filetab[j.index].szFilename;
    where[n++] = k;
  }
  open_scanned_many(dirs, names, n, fds);
  for (std::size_t m = 0; m < n; ++m)
    b.jobs[where[m]].fd = fds[m] >= 0 ? fds[m] : -1;
}

// Digests a batch and closes its descriptors. Failures are left to the compare
// after the walk, which reports them.
void run(Batch &b) {
  // The buffers of the thread that runs it, kept from one batch to the next.
  struct Buffers {
    Buffer data;
    std::vector<MD5_FILE_JOB> big;
  };
  Buffers &mine = per_thread<Buffers>();
  Buffer &data = mine.data;
  std::vector<MD5_FILE_JOB> &big = mine.big;
  open_batch(b);
  const std::vector<Job> &batch = b.jobs;
  std::size_t total = 0;
  for (const Job &j : batch)
    if (j.fd >= 0 && j.size <= SMALL)
      total += static_cast<std::size_t>(j.size) + 1;
  if (data.size() < total)
    data.resize(total);
  // The small files of the batch, read in one go.
  int fds[BATCH_MAX];
  unsigned char *bufs[BATCH_MAX];
  std::size_t wants[BATCH_MAX];
  long gots[BATCH_MAX];
  std::uint32_t smallIdx[BATCH_MAX];
  std::size_t nSmall = 0, at = 0;
  big.clear();
  for (const Job &j : batch) {
    if (j.fd < 0)
      continue;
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
  const unsigned char *ptr[BATCH_MAX];
  std::size_t len[BATCH_MAX];
  std::uint32_t idx[BATCH_MAX];
  std::size_t n = 0;
  for (std::size_t k = 0; k < nSmall; ++k) {
    if (gots[k] != static_cast<long>(wants[k]) - 1)
      continue;
    ptr[n] = bufs[k];
    len[n] = wants[k] - 1;
    idx[n] = smallIdx[k];
    ++n;
  }
  unsigned char md5[BATCH_MAX][16];
  if (b.bMd5 && n)
    md5_many(ptr, len, n, md5);
  for (std::size_t k = 0; k < n; ++k) {
    Made m{idx[k], {}, MADE_KEY};
    if (b.bMd5)
      std::memcpy(m.key.bytes, md5[k], sizeof m.key.bytes);
    else
      xxh_of(ptr[k], len[k], m.key);
    b.made.push_back(m);
  }
  if (!big.empty())
    md5_files(big.data(), big.size());
  std::size_t nb = 0;
  for (const Job &j : batch) {
    if (j.fd >= 0 && j.size > SMALL) {
      const MD5_FILE_JOB &fj = big[nb++];
      if (fj.rc == 0) {
        Made m{j.index, {}, MADE_KEY};
        std::memcpy(m.key.bytes, fj.digest, sizeof m.key.bytes);
        b.made.push_back(m);
      }
    }
  }
  std::size_t nFds = 0;
  for (const Job &j : batch)
    if (j.fd >= 0)
      fds[nFds++] = j.fd;
  close_many(fds, nFds);
  fd_close(b.dirFd);
  b.dirFd = -1;
}

} // namespace

// The walk's side of the head start; the run owns it.
class Prefetch {
public:
  ~Prefetch() { stop(); }

  bool wants(std::uint32_t index) {
    if (!active_ || index < next_)
      start(index);
    return bOn_ && bMd5_;
  }

  void take(std::uint32_t index, int fd) {
    if (!active_ || index < next_)
      start(index);
    next_ = index + 1;
    const FILEREC &rec = filetab[index];
    if (!bOn_ || rec.llSize < 0) {
      fd_close(fd);
      return;
    }
    add({index, fd, rec.llSize, false});
  }

  void found(std::uint32_t index, int dfd) {
    if (!active_ || index < next_)
      start(index);
    next_ = index + 1;
    const FILEREC &rec = filetab[index];
    if (!bOn_ || bMd5_ || rec.llSize < 0 || rec.llSize > SMALL)
      return;
    std::uint32_t &first = firstOf_[static_cast<std::size_t>(rec.llSize)];
    if (first == NONE) {
      first = index + 1; // waits for a second file of its size
      return;
    }
    const std::uint32_t was = first;
    first = HANDED;
    add({index, -1, rec.llSize, rec.ulDir != 0}, dfd, rec.ulDir);
    if (was != HANDED) { // from this batch's directory where it is the same
      const std::uint32_t earlier = was - 1;
      add({earlier, -1, rec.llSize, filetab[earlier].ulDir != 0});
    }
  }

  // Ends the head start: waits for its jobs, helping with them, and hands over
  // the digests made. Returns 0 when they do not fit this call (another first
  // index or another kind of digest).
  int finish(std::uint32_t ulNewFiles, int bMd5, Keys &keys, std::vector<char> &have) {
    if (!active_ || !bOn_) {
      stop();
      return 0;
    }
    flush();
    pool_wait(jobs_);
    const bool fits = base_ == ulNewFiles && bMd5_ == (bMd5 != 0);
    if (fits) {
      keys.assign(numfiles - ulNewFiles, Key{});
      have.assign(numfiles - ulNewFiles, MADE_NONE);
      for (const std::unique_ptr<Batch> &b : batches_)
        for (const Made &m : b->made)
          if (m.index >= ulNewFiles && m.index < numfiles) {
            keys[m.index - ulNewFiles] = m.key;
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
    fd_close(pendingDirFd_);
    pendingDirFd_ = -1;
    pool_wait(jobs_);
    reset();
  }

private:
  static constexpr std::uint32_t NONE = 0, HANDED = UINT32_MAX;
  static constexpr std::size_t MIN_BUDGET = 16;

  void start(std::uint32_t base) {
    stop();
    active_ = true;
    base_ = base;
    next_ = base;
    bMd5_ = database_has_fingerprints(base) != 0;
    // Without a worker the walk would do it all itself: no head start then. Nor
    // under a small budget of descriptors: those it holds could leave the walk
    // none for its next directory. The files are all read after the walk.
    bOn_ = !switches.bNoHeadStart && pool_workers() > 0 && fd_budget() >= MIN_BUDGET;
    if (bOn_ && !bMd5_) {
      try {
        firstOf_.assign(static_cast<std::size_t>(SMALL) + 1, NONE);
      } catch (const std::bad_alloc &) {
        bOn_ = false; // no memory for it: no head start
      }
    }
    // Descriptors handed over and not yet closed stay within the head start's
    // share: the batch being filled and the batches out.
    const std::size_t share = fd_share(FdUse::HEADSTART);
    batch_ = std::clamp<std::size_t>(share / 2, 1, bMd5_ ? MD5_BATCH : BATCH);
    maxOut_ = std::max<std::size_t>(1, (share - batch_) / batch_);
  }

  void reset() {
    active_ = false;
    batches_.clear();
    firstOf_.clear();
  }

  // Adds a job to the batch being filled. A file of the walk's directory dfd
  // (ulDir) is opened by its name: the batch keeps a descriptor of that
  // directory of its own, one directory per batch.
  void add(Job job, int dfd = -1, std::uint32_t ulDir = 0) {
    if (dfd >= 0 && job.bInDir && ulDir != pendingDir_) {
      flush();
      pendingDirFd_ = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
      if (pendingDirFd_ >= 0)
        fd_opened();
      pendingDir_ = ulDir;
    }
    // A file of another directory, or one whose directory could not be kept open, by its path.
    if (job.bInDir && (pendingDirFd_ < 0 || filetab[job.index].ulDir != pendingDir_))
      job.bInDir = false;
    pending_.push_back(job);
    if (pending_.size() >= batch_)
      flush();
  }

  void flush() {
    if (pending_.empty())
      return;
    batches_.push_back(std::make_unique<Batch>());
    Batch *b = batches_.back().get();
    b->jobs.swap(pending_);
    b->bMd5 = bMd5_;
    // The directory's descriptor goes with the batch; the next batch of the
    // same directory takes one of its own.
    b->dirFd = pendingDirFd_;
    pendingDirFd_ = -1;
    pendingDir_ = 0;
    // The readers are behind: rather than hold more descriptors, the walk reads
    // the oldest batch not begun itself, or waits for one to be done.
    pool_wait(jobs_, maxOut_ - 1);
    pool_post(jobs_, [b] { run(*b); });
  }

  bool active_ = false;
  bool bOn_ = false;
  bool bMd5_ = false;
  std::uint32_t base_ = 0, next_ = 0;
  std::size_t batch_ = BATCH, maxOut_ = 1;
  // By size: 1 + the first small file of it, NONE or HANDED. In huge pages:
  // its small pages would be faulted in one by one, a few sizes each.
  std::vector<std::uint32_t, BigAllocator<std::uint32_t>> firstOf_;
  std::vector<Job> pending_;                    // the walk's batch not yet handed to a job
  int pendingDirFd_ = -1;                       // its directory's descriptor, its own
  std::uint32_t pendingDir_ = 0;                // that directory (dirtab index; 0: none)
  std::vector<std::unique_ptr<Batch>> batches_; // every batch handed out, and what it made
  JOBS jobs_;                                   // the batches being read (maxOut_ at most)
};

namespace {

// The walk's head start, one at a time; ended with the run.
Prefetch *head = nullptr;

Prefetch &prefetch() {
  if (!head)
    head = new Prefetch; // NOLINT(cppcoreguidelines-owning-memory): reset_prefetch deletes it
  return *head;
}

} // namespace

bool prefetch_wants(std::uint32_t index) { return prefetch().wants(index); }

void prefetch_take(std::uint32_t index, int fd) { prefetch().take(index, fd); }

void prefetch_found(std::uint32_t index, int dfd) { prefetch().found(index, dfd); }

int prefetch_finish(std::uint32_t ulNewFiles, int bMd5, Keys &keys, std::vector<char> &have) {
  return prefetch().finish(ulNewFiles, bMd5, keys, have);
}

void reset_prefetch() {
  delete head; // NOLINT(cppcoreguidelines-owning-memory)
  head = nullptr;
}
