#include "lookahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "twinsweep/bigmem.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/handler.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/uring.h"

#include "prefetch.h"

namespace {

// Looking ahead in the walk. Per file the handler spends its time on lookups
// (a look, and where the head start needs its MD5 an open), and the walk runs
// on one thread. While it deals with one entry of a directory, a job of the
// run's pool already looks at (or opens) the next regular files from the
// directory the enumeration has open, exactly as the handler would; the handler
// takes the results in the walk's order. Entries the handler never asks for are
// closed when the directory is done. Where the handler only looks, this pays
// only while the head start leaves the workers idle (a tree of large files),
// and the two share the looks: the job takes them from the far end of the
// window, the handler makes those it reaches first itself, so that neither
// waits for the other (a look costs about what a wait does). One job serves
// the whole walk: waking a thread for each directory cost more than the job's
// looks there spared. Without a worker the walk looks at a window of entries
// at once, through its ring.

constexpr int AHEAD_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Entries looked at together.
constexpr std::size_t AHEAD_BATCH = 16;
// Entries looked at ahead of the handler where it opens nothing.
constexpr std::size_t LOOK_ONLY_WINDOW = 2 * AHEAD_BATCH;

struct AheadItem {
  const char *name = nullptr;        // in the enumeration's listing, which outlives the directory's look-ahead
  std::atomic<bool> bClaimed{false}; // where the handler only looks: whose look it is
  std::atomic<bool> bDone{false};
  int rcL = -1, errL = 0;
  bool bOpened = false, bTaken = false, bStatTaken = false;
  int fd = -1, errO = 0;
  int rcF = -1, errF = 0;
  // The results last: the fields above, which reset sets, share a cache line.
  struct stat lst {};
  struct stat st {};

  // The handler's look at the entry: fstatat without following a link.
  void look_at(int dfd) {
    rcL = ::fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW);
    errL = errno;
  }

  // As made, for another entry: the items of one directory are those of the last.
  void reset(const char *szName) {
    name = szName;
    bClaimed.store(false, std::memory_order_relaxed);
    bDone.store(false, std::memory_order_relaxed);
    rcL = -1;
    errL = 0;
    bOpened = bTaken = bStatTaken = false;
    fd = -1;
    errO = 0;
    rcF = -1;
    errF = 0;
  }
};

// How long the look-ahead job waits for more work before it gives its worker up:
// longer than the walk takes from one directory's entries to the next's.
constexpr std::chrono::microseconds IDLE_SPIN{200};

// One turn of a wait for another thread that is running: a pause, and after a
// thousand of them a yield (that thread may not be running).
void relax(unsigned spins) {
  if (spins >= 1000)
    std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
  else
    __builtin_ia32_pause();
#endif
}

// Waits for a look the job has in hand. It ends within microseconds: spinning
// costs the handler less than sleeping, and the job no call to wake it.
void await_look(const std::atomic<bool> &bDone) {
  for (unsigned spins = 0; !bDone.load(std::memory_order_acquire); ++spins)
    relax(spins);
}

struct AheadDir {
  std::string dir;            // as the walk writes it: empty, or ending in '/'
  int dfd = -1;               // a descriptor of its own for the directory
  AheadItem *items = nullptr; // the walk's, n of them
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};  // the next entry to look at
  std::atomic<std::size_t> limit{0}; // entries looked at stay below this
  std::size_t cursor = 0;            // the handler's place
  std::size_t window = 1;            // entries opened ahead of the handler
  std::atomic<std::size_t> top{0};   // looks only: the job has taken those below, or the handler has
  std::atomic<bool> bStop{false};    // the walk is done with the directory
  bool bOpen = true;                 // the handler opens the files: so does the look ahead
  bool bInline = false;              // no worker: the walk looks ahead itself, through its ring

  // Only once the job has left it: what the handler did not take is closed here.
  ~AheadDir() {
    for (std::size_t i = 0; i < n; ++i)
      if (items[i].bOpened && !items[i].bTaken && items[i].fd >= 0)
        fd_close(items[i].fd);
    fd_close(dfd);
  }

  // opened: the result of opening it already (a descriptor or -errno), or
  // URING_UNKNOWN to open it here.
  void look(AheadItem &it, int opened) const {
    if (!bOpen) { // the handler's look, and nothing more; it spins for it (await_look)
      it.look_at(dfd);
      it.bDone.store(true, std::memory_order_release);
      return;
    }
    // The enumeration listed the entry as a regular file: it is opened without
    // looking again (O_NOFOLLOW, O_NONBLOCK), and what the opened file is stands
    // for the look. When it cannot be opened, the handler's look is made here.
    it.bOpened = true;
    if (opened == URING_UNKNOWN) {
      it.fd = ::openat(dfd, it.name, AHEAD_OPEN_FLAGS);
      it.errO = errno;
      if (it.fd >= 0)
        fd_opened();
    } else {
      it.fd = opened >= 0 ? opened : -1;
      it.errO = opened >= 0 ? 0 : -opened;
    }
    if (it.fd >= 0) {
      it.rcF = ::fstat(it.fd, &it.st);
      it.errF = errno;
    }
    if (it.fd >= 0 && it.rcF == 0) {
      it.rcL = 0;
      it.lst = it.st;
    } else {
      fd_close(it.fd);
      it.fd = -1;
      it.bOpened = false;
      it.look_at(dfd);
    }
    it.bDone.store(true, std::memory_order_release);
    it.bDone.notify_all();
  }

  // Where the handler only looks: the entries below the limit that neither has
  // taken yet, from the highest down, until one the handler has taken. Returns
  // false when none is left.
  bool look_back() {
    const std::size_t e = std::min(n, limit.load(std::memory_order_relaxed));
    const std::size_t below = top.load(std::memory_order_relaxed);
    if (e <= below)
      return false;
    for (std::size_t i = e; i-- > below && !bStop.load(std::memory_order_relaxed);) {
      if (items[i].bClaimed.exchange(true, std::memory_order_acq_rel))
        break; // the handler has come this far: those below are its own
      look(items[i], URING_UNKNOWN);
    }
    top.store(e, std::memory_order_relaxed);
    return true;
  }

  // Looks at the next entries, a batch at most, those that lie below bound.
  // Returns false when none is left. The batch's opens go to the kernel in one
  // call where it offers a ring.
  bool look_next(std::size_t bound) {
    std::size_t j = next.load(std::memory_order_relaxed);
    std::size_t m = 0;
    do {
      if (j >= n || j >= bound)
        return false;
      m = std::min({AHEAD_BATCH, n - j, bound - j});
    } while (!next.compare_exchange_weak(j, j + m, std::memory_order_relaxed));
    int opened[AHEAD_BATCH];
    std::fill(opened, opened + m, URING_UNKNOWN);
    if (URING *ring = bOpen && m > 1 ? thread_uring() : nullptr) {
      const char *names[AHEAD_BATCH];
      for (std::size_t k = 0; k < m; ++k)
        names[k] = items[j + k].name;
      uring_open(ring, dfd, names, AHEAD_OPEN_FLAGS, m, opened);
      fd_opened(static_cast<std::size_t>(std::count_if(opened, opened + m, [](int fd) { return fd >= 0; })));
    }
    for (std::size_t k = 0; k < m; ++k)
      look(items[j + k], opened[k]);
    return true;
  }
};

} // namespace

// The walk's side of looking ahead; the run owns it.
class WalkAhead {
public:
  ~WalkAhead() { stop(); }

  // The walk is over: the job ends now rather than wait for a next directory.
  void stop() {
    end();
    bQuit_.store(true);
    pool_wait(jobs_);
    bQuit_.store(false);
  }

  void begin(HDIR hdir, const char *szDir) {
    end();
    if (FindDirFd(hdir) < 0)
      return;
    // Without a worker, where the handler only looks, the walk looks ahead
    // itself: a window of looks in one ring call costs less than a call each
    // (the kernel makes them without a system call's way in and out for each;
    // with a second core its ring workers cost more than that). With workers, a
    // look handed to one that the head start keeps busy costs more than it spares.
    const bool bOpen = prefetch_wants(numfiles);
    const bool bInline = pool_workers() == 0;
    if (bInline ? bOpen || !thread_uring() : !bOpen && prefetch_busy())
      return;
    auto ad = std::make_unique<AheadDir>();
    ad->bOpen = bOpen;
    ad->bInline = bInline;
    ad->dir = szDir;
    names_.clear();
    for (std::size_t i = 0; i < FindCount(hdir); ++i) {
      if (FindIsDir(hdir, i))
        continue;
      // The extension is the text after the path's last dot: the name's own
      // where it has one.
      const char *name = FindName(hdir, i);
      const std::size_t cch = ad->dir.size() + std::strlen(name);
      if (cch >= CCH_PATH)
        continue;
      if (std::strchr(name, '.') ? takes_part(name) : takes_part(path_.assign(ad->dir).append(name).c_str()))
        names_.push_back(name);
    }
    if (names_.empty())
      return;
    // The items are made once and kept from one directory to the next.
    if (names_.size() > cap_) {
      const std::size_t cap = std::max(names_.size(), 2 * cap_);
      store_.reset();
      AheadItem *items = BigAllocator<AheadItem>().allocate(cap);
      std::uninitialized_default_construct_n(items, cap);
      store_ = std::unique_ptr<AheadItem[], FreeItems>(items, FreeItems{cap});
      cap_ = cap;
    }
    ad->n = names_.size();
    ad->items = store_.get();
    for (std::size_t i = 0; i < ad->n; ++i)
      ad->items[i].reset(names_[i]);
    // A look holds no descriptor, and being far ahead buys nothing: a file is
    // looked at shortly before the handler takes it.
    ad->window = bOpen ? fd_share(FdUse::LOOKAHEAD) : LOOK_ONLY_WINDOW;
    ad->limit.store(ad->window, std::memory_order_relaxed);
    // The descriptor is the look-ahead's from here, closed after its last job;
    // the handler uses it too, until walk_ahead_end.
    ad->dfd = FindTakeDirFd(hdir);
    mine_ = std::move(ad);
    last_ = nullptr;
    if (!bInline) {
      bSpin_.store(!bOpen, std::memory_order_relaxed);
      cur_.store(mine_.get());
      kick();
    }
  }

  // The directory is done: the job leaves it after the entry in hand, and what
  // the handler did not take is closed.
  void end() {
    if (!mine_)
      return;
    mine_->bStop.store(true, std::memory_order_relaxed);
    cur_.store(nullptr);
    // Once no job is inside, none can enter it again: cur_ no longer names it.
    for (unsigned spins = 0; inside_.load() != 0; ++spins)
      relax(spins);
    mine_.reset();
    last_ = nullptr;
  }

  int lstat(int dfd, const char *name, const char *path, struct stat *st) {
    last_ = take(path);
    if (!last_)
      return ::fstatat(dfd, name, st, AT_SYMLINK_NOFOLLOW);
    *st = last_->lst;
    errno = last_->errL;
    return last_->rcL;
  }

  int open(int dfd, const char *name, const char *path, int flags) {
    if (last_ && last_->bOpened && !last_->bTaken && flags == AHEAD_OPEN_FLAGS && path == lastPath_) {
      last_->bTaken = true; // the handler's from here
      errno = last_->errO;
      return last_->fd;
    }
    const int fd = ::openat(dfd, name, flags);
    if (fd >= 0)
      fd_opened();
    return fd;
  }

  int fstat(int fd, struct stat *st) {
    if (last_ && last_->bTaken && !last_->bStatTaken && fd >= 0 && fd == last_->fd) {
      last_->bStatTaken = true;
      *st = last_->st;
      errno = last_->errF;
      return last_->rcF;
    }
    return ::fstat(fd, st);
  }

private:
  // Tells the job there is more to look at (a directory begun, its limit moved
  // on), and asks the pool for one unless it runs already.
  void kick() {
    posted_.fetch_add(1);
    if (!bRunning_.load() && !bRunning_.exchange(true))
      pool_post(
          jobs_, [this] { help(); }, true);
  }

  // Looks ahead in the directory the walk reports, if any, up to its limit; the
  // walk cannot end the directory meanwhile (end waits until none is inside).
  void look_in_current() {
    inside_.fetch_add(1);
    if (AheadDir *ad = cur_.load())
      while (!ad->bStop.load(std::memory_order_relaxed) &&
             (ad->bOpen ? ad->look_next(ad->limit.load(std::memory_order_relaxed)) : ad->look_back())) {
      }
    inside_.fetch_sub(1);
  }

  // The job of the pool that looks ahead: at the entries up to the limit, as long
  // as the walk moves it on, from one directory to the next. Waking a thread
  // costs more than a directory's looks: it spins a while for more work before
  // it gives its worker up, unless the head start's readers want the cores
  // (where the handler opens every file).
  void help() {
    for (;;) {
      const unsigned seen = posted_.load();
      look_in_current();
      // Reading alone while it waits: the walk's lines stay where the walk is.
      const auto since = std::chrono::steady_clock::now();
      bool bMore = false;
      for (unsigned spins = 1; !bQuit_.load(std::memory_order_relaxed); ++spins) {
        if ((bMore = posted_.load(std::memory_order_relaxed) != seen))
          break;
        if (spins % 64 == 0 &&
            (!bSpin_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() - since >= IDLE_SPIN))
          break;
        relax(0);
      }
      if (bMore)
        continue;
      bRunning_.store(false);
      // The walk may have posted more after the last look and before the flag
      // went down, and seen the flag up: then this job goes on, rather than none.
      if (bQuit_.load() || posted_.load() == seen || bRunning_.exchange(true))
        return;
    }
  }

  AheadItem *take(const char *path) {
    lastPath_ = nullptr;
    if (!mine_)
      return nullptr;
    AheadDir &ad = *mine_;
    if (std::strncmp(path, ad.dir.c_str(), ad.dir.size()) != 0)
      return nullptr;
    const char *name = path + ad.dir.size();
    if (std::strchr(name, '/'))
      return nullptr;
    while (ad.cursor < ad.n && std::strcmp(ad.items[ad.cursor].name, name) < 0)
      ++ad.cursor;
    if (ad.cursor == ad.n || std::strcmp(ad.items[ad.cursor].name, name) != 0)
      return nullptr;
    const std::size_t k = ad.cursor++;
    if (!ad.bOpen)
      return take_look(ad, k, path);
    // Look at those up to this one; while the helper has this one in hand, look
    // at the next ones rather than wait: a wait costs more system calls than a look.
    while (ad.look_next(k + 1)) {
    }
    const std::size_t limit = k + 1 + ad.window;
    while (!ad.items[k].bDone.load(std::memory_order_acquire) && ad.look_next(limit)) {
    }
    ad.items[k].bDone.wait(false, std::memory_order_acquire);
    if (limit >= ad.limit.load(std::memory_order_relaxed) + ad.window / 4) {
      ad.limit.store(limit, std::memory_order_relaxed);
      kick();
    }
    lastPath_ = path;
    return &ad.items[k];
  }

  // Where the handler only looks: entry k is the handler's to look at unless the
  // job has taken it; the job's look is waited for (it is under way already).
  AheadItem *take_look(AheadDir &ad, std::size_t k, const char *path) {
    AheadItem &it = ad.items[k];
    if (ad.bInline) {
      if (!it.bDone.load(std::memory_order_relaxed))
        look_window(ad, k);
      lastPath_ = path;
      return &it;
    }
    if (!it.bClaimed.exchange(true, std::memory_order_acq_rel)) {
      it.look_at(ad.dfd);
    } else {
      await_look(it.bDone);
    }
    const std::size_t limit = k + 1 + ad.window;
    if (limit >= ad.limit.load(std::memory_order_relaxed) + ad.window / 4) {
      ad.limit.store(limit, std::memory_order_relaxed);
      kick();
    }
    lastPath_ = path;
    return &it;
  }

  // Without a worker: looks at entry k and those after it in the window with one
  // ring call; those the ring did not look at or failed to, one by one.
  static void look_window(AheadDir &ad, std::size_t k) {
    const std::size_t m = std::min(ad.window, ad.n - k);
    const char *names[LOOK_ONLY_WINDOW];
    struct stat sts[LOOK_ONLY_WINDOW];
    int rcs[LOOK_ONLY_WINDOW];
    for (std::size_t j = 0; j < m; ++j)
      names[j] = ad.items[k + j].name;
    std::fill(rcs, rcs + m, URING_UNKNOWN);
    if (URING *ring = thread_uring()) // gone when it failed
      uring_lstat(ring, ad.dfd, names, m, sts, rcs);
    for (std::size_t j = 0; j < m; ++j) {
      AheadItem &it = ad.items[k + j];
      if (rcs[j] == 0) {
        it.rcL = 0;
        it.errL = 0;
        it.lst = sts[j];
      } else { // or the ring's own failure: a process that may start no thread gets EAGAIN
        it.look_at(ad.dfd);
      }
      it.bDone.store(true, std::memory_order_relaxed);
    }
  }

  // The items of the directory looked ahead in, in huge pages (bigmem.h).
  struct FreeItems {
    std::size_t n;
    void operator()(AheadItem *p) const {
      std::destroy_n(p, n);
      BigAllocator<AheadItem>().deallocate(p, n);
    }
  };
  std::unique_ptr<AheadItem[], FreeItems> store_{nullptr, FreeItems{0}};
  std::size_t cap_ = 0;
  std::vector<const char *> names_; // begin's, kept for their room
  std::string path_;
  std::unique_ptr<AheadDir> mine_; // the directory the walk reports, while it does
  // The job's side: the directory it may look in (the walk's, until walk_ahead_end),
  // the jobs inside it, the walk's kicks, whether a job runs, and the end of the walk.
  std::atomic<AheadDir *> cur_{nullptr};
  std::atomic<int> inside_{0};
  std::atomic<unsigned> posted_{0}; // counts the walk's kicks
  std::atomic<bool> bRunning_{false};
  std::atomic<bool> bQuit_{false};
  std::atomic<bool> bSpin_{true}; // the last directory begun was one where the handler only looks
  JOBS jobs_;
  AheadItem *last_ = nullptr; // the entry the handler is dealing with
  const char *lastPath_ = nullptr;
};

namespace {

// The walk's, one walk at a time on one thread; ended with the run.
WalkAhead *ahead = nullptr;

WalkAhead &walk_ahead() {
  if (!ahead)
    ahead = new WalkAhead; // NOLINT(cppcoreguidelines-owning-memory): reset_lookahead deletes it
  return *ahead;
}

} // namespace

void reset_lookahead() {
  delete ahead; // NOLINT(cppcoreguidelines-owning-memory)
  ahead = nullptr;
}

void walk_ahead_begin(HDIR hdir, const char *szDir) { walk_ahead().begin(hdir, szDir); }
void walk_ahead_end() { walk_ahead().end(); }
void walk_ahead_stop() { walk_ahead().stop(); }
int ahead_lstat(int dfd, const char *szName, const char *szPath, struct stat *st) {
  return walk_ahead().lstat(dfd, szName, szPath, st);
}
int ahead_open(int dfd, const char *szName, const char *szPath, int flags) {
  return walk_ahead().open(dfd, szName, szPath, flags);
}
int ahead_fstat(int fd, struct stat *st) { return walk_ahead().fstat(fd, st); }
