// The I/O engine: worker threads, descriptors and reads. It is the process's:
// a run starts the workers at first use and, when it ends (engine_stop), waits
// for every job and joins every worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// --- Threads ---------------------------------------------------------------------
// One pool of workers for the whole run: the head start,
// the digests, the side-by-side comparison and the batch last look all run on it.
// It is sized once, at first use, from the cores (one core: no worker, every job
// runs on the thread that asks). A worker that cannot start leaves fewer: jobs
// share their work out as they go, so the result is the same.

// Threads a stage may use at once, the calling one included (tests set it to
// force paths; 0: one per core). Setting it lets the pool start anew, at its
// next use, with that many workers.
void set_reader_threads(unsigned n);
unsigned reader_threads();
// Waits for every job queued, joins the workers and lets the next use start
// anew: the end of a run (the engine is the process's; each run starts it).
void engine_stop();
// Workers running now (0 before the first use, and on one core).
unsigned pool_workers();

// Jobs posted together, to be waited for together. Owned by whoever posts them;
// it must outlive its jobs (wait for them before it goes).
struct JOBS {
  std::size_t pending = 0; // posted and not yet ended (under the pool's lock)
};

// Queues a job on the pool; an urgent one goes first. Without workers it runs
// at once, on the calling thread.
void pool_post(JOBS &jobs, std::function<void()> job, bool bUrgent = false);
// Waits until at most upTo of the jobs are left, running queued jobs of the
// same set on the calling thread meanwhile (never another's: it may be long).
void pool_wait(JOBS &jobs, std::size_t upTo = 0);

// Runs work on up to nThreads threads at once, the calling one included, and
// returns when every copy that started has ended: a copy that had not started
// when the caller's ended never starts. The work shares itself out as it goes.
void run_on_threads(unsigned nThreads, const std::function<void()> &work);

// --- Descriptors -----------------------------------------------------------------
// One budget, from the open-file limit (raised first as far as allowed, once per
// run), less what the run needs for itself, and the share of it each user may
// hold. Each descriptor has one owner at a time: the job or stage that opened it
// or was handed it, until it closes it or hands it on.
std::size_t fd_budget();
enum class FdUse {
  HEADSTART, // descriptors handed to the head start, not yet closed
  COMPARE,   // one comparison thread's side-by-side members (per thread)
  DIRS_KEPT, // directories the removals keep open
};
std::size_t fd_share(FdUse use, unsigned nThreads = 1);
// Most descriptors one comparison thread may hold at once (0: its share of the
// budget). Tests set it small to force the path for groups beyond it.
void set_open_budget(std::size_t n);
std::size_t open_budget(unsigned nThreads);

// The ledger: every descriptor the run opens for a file or directory it reads
// is counted when it is opened and when it is closed.
void fd_opened(std::size_t n = 1);
void fd_closed(std::size_t n = 1);
int fd_close(int fd); // ::close, counted
struct FD_COUNTS {
  std::size_t held, peak;
};
FD_COUNTS fd_counts();

// --- Reads -----------------------------------------------------------------------
// Reads n bytes at off, fewer only where the file ends; EINTR is retried here
// and nowhere else. Returns the count read, or -1 with errno set. The bytes are
// counted for the status line, once.
long read_at(int fd, unsigned char *buf, std::size_t n, std::int64_t off);

// Reads each of n files from offset 0, lens[k] bytes at most into bufs[k], with
// one call for them all where the calling thread has a ring, else one read_at
// each. got[k] receives the count read, or -errno. Counted as read_at counts.
void read_many(const int *fds, unsigned char *const *bufs, const std::size_t *lens, std::size_t n, long *got);

// Closes n descriptors (counted), with one call where the calling thread has a ring.
void close_many(const int *fds, std::size_t n);
