#include "lookahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "twinsweep/bigmem.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/handler.h"
#include "twinsweep/switches.h"
#include "twinsweep/twinsweep.h"

#include "prefetch.h"

namespace {

// Looking ahead in the walk. Per file the handler spends its time on lookups
// (a look, and where the head start needs its MD5 an open), and the walk runs
// on one thread. The regular files of a directory are cut into batches, each a
// job of the run's pool that looks at (or opens) its entries exactly as the
// handler would; the batches within a window ahead of the handler are posted. Reaching an
// entry, the handler waits for its batch through the pool: a batch no worker
// has started yet it runs itself, so each batch is done by whoever comes to it
// first and the handler never waits for a queue. Entries the handler never
// asks for are closed when the directory is done. Without a worker there is
// nothing to overlap: the handler looks for itself.

// Entries looked at by one job: a job for each would cost more than its look.
constexpr std::size_t AHEAD_BATCH = 16;
// Entries looked at ahead of the handler where it only looks: a look holds no
// descriptor, and being far ahead buys nothing (a file is looked at shortly
// before the handler takes it, as it would look itself).
constexpr std::size_t LOOK_ONLY_WINDOW = 2 * AHEAD_BATCH;

struct AheadItem {
  const char *name = nullptr; // in the enumeration's listing, which outlives the directory's look-ahead
  int rcL = -1, errL = 0;
  bool bOpened = false, bTaken = false, bStatTaken = false;
  int fd = -1, errO = 0;
  int rcF = -1, errF = 0;
  struct stat lst {};
  struct stat st {};

  // The handler's look at the entry: fstatat without following a link.
  void look_at(int dfd) {
    rcL = ::fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW);
    errL = errno;
  }
};

struct AheadBatch {
  JOBS jobs;
  std::size_t from = 0, to = 0; // its entries
};

struct AheadDir {
  std::string dir;            // as the walk writes it: empty, or ending in '/'
  int dfd = -1;               // a descriptor of its own for the directory
  AheadItem *items = nullptr; // the walk's, n of them
  std::size_t n = 0;
  std::unique_ptr<AheadBatch[]> batches;
  std::size_t nBatches = 0, posted = 0; // batches posted so far, in order
  std::size_t window = 1;               // entries looked at stay below the handler's + 1 + this
  std::size_t cursor = 0;               // the handler's place
  std::size_t ready = 0;                // the batches below are done
  bool bOpen = true;                    // the handler opens the files: so does the look ahead
  std::atomic<bool> bDone{false};       // the walk is done with it: a batch not begun looks at nothing

  // Waits for every batch posted (one not begun runs here, and does nothing),
  // then closes what the handler did not take.
  ~AheadDir() {
    bDone.store(true, std::memory_order_relaxed);
    for (std::size_t b = 0; b < posted; ++b)
      pool_wait(batches[b].jobs);
    for (std::size_t i = 0; i < n; ++i)
      if (items[i].bOpened && !items[i].bTaken && items[i].fd >= 0)
        fd_close(items[i].fd);
    fd_close(dfd);
  }

  // A batch's job: its entries looked at, or opened with one call for them all
  // where the thread has a ring. The enumeration listed them as regular files:
  // each is opened without looking first, and what the opened file is stands
  // for the look. When it cannot be opened, the handler's look is made here.
  void run(const AheadBatch &b) {
    if (bDone.load(std::memory_order_relaxed))
      return;
    if (!bOpen) {
      for (std::size_t i = b.from; i < b.to; ++i)
        items[i].look_at(dfd);
      return;
    }
    const std::size_t m = b.to - b.from;
    int dirs[AHEAD_BATCH] = {}, fds[AHEAD_BATCH] = {};
    const char *names[AHEAD_BATCH] = {};
    for (std::size_t k = 0; k < m; ++k) {
      dirs[k] = dfd;
      names[k] = items[b.from + k].name;
    }
    open_scanned_many(dirs, names, m, fds);
    for (std::size_t k = 0; k < m; ++k) {
      AheadItem &it = items[b.from + k];
      it.fd = fds[k] >= 0 ? fds[k] : -1;
      it.errO = fds[k] >= 0 ? 0 : -fds[k];
      if (it.fd >= 0) {
        it.rcF = ::fstat(it.fd, &it.st);
        it.errF = errno;
      }
      if (it.fd >= 0 && it.rcF == 0) {
        it.bOpened = true;
        it.rcL = 0;
        it.lst = it.st;
      } else {
        fd_close(it.fd);
        it.fd = -1;
        it.look_at(dfd);
      }
    }
  }

  // Posts the batches not posted yet whose entries all lie below limit.
  void post_below(std::size_t limit) {
    std::size_t end = posted;
    while (end < nBatches && batches[end].to <= limit)
      ++end;
    // The handler needs them before the head start's batches queued already:
    // at the front of the queue, the nearest first.
    for (std::size_t i = end; i-- > posted;) {
      AheadBatch &b = batches[i];
      pool_post(
          b.jobs, [this, &b] { run(b); }, true);
    }
    posted = std::max(posted, end);
  }
};

} // namespace

// The walk's side of looking ahead; the run owns it.
class WalkAhead {
public:
  void begin(HDIR hdir, const char *szDir) {
    end();
    if (switches.bNoLookAhead || FindDirFd(hdir) < 0 || pool_workers() == 0)
      return;
    // Where the handler only looks, a look handed to a worker that the head
    // start keeps busy costs more than it spares.
    const bool bOpen = prefetch_wants(numfiles);
    if (!bOpen && prefetch_busy())
      return;
    auto ad = std::make_unique<AheadDir>();
    ad->bOpen = bOpen;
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
    // The items are kept from one directory to the next.
    if (items_.size() < names_.size())
      items_.resize(std::max(names_.size(), 2 * items_.size()));
    ad->n = names_.size();
    ad->items = items_.data();
    for (std::size_t i = 0; i < ad->n; ++i) {
      ad->items[i] = AheadItem{};
      ad->items[i].name = names_[i];
    }
    // Opened entries hold descriptors: within the look-ahead's share.
    ad->window = bOpen ? fd_share(FdUse::LOOKAHEAD) : LOOK_ONLY_WINDOW;
    const std::size_t per = std::min(AHEAD_BATCH, ad->window);
    ad->nBatches = (ad->n + per - 1) / per;
    ad->batches = std::make_unique<AheadBatch[]>(ad->nBatches);
    for (std::size_t b = 0; b < ad->nBatches; ++b) {
      ad->batches[b].from = b * per;
      ad->batches[b].to = std::min(ad->n, (b + 1) * per);
    }
    // The descriptor is the look-ahead's from here, closed after its last job;
    // the handler uses it too, until walk_ahead_end.
    ad->dfd = FindTakeDirFd(hdir);
    ad->post_below(ad->window);
    mine_ = std::move(ad);
    last_ = nullptr;
  }

  // The directory is done: its batches are waited for, and what the handler
  // did not take is closed.
  void end() {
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

  int open(int dfd, const char *name, const char *path) {
    if (last_ && last_->bOpened && !last_->bTaken && path == lastPath_) {
      last_->bTaken = true; // the handler's from here
      errno = last_->errO;
      return last_->fd;
    }
    return open_scanned(dfd, name);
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
  // The entry of the directory looked ahead in that path names, once its batch
  // is done; nullptr when it is none of them.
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
    std::size_t b = ad.ready > 0 ? ad.ready - 1 : 0; // the cursor only moves on
    while (ad.batches[b].to <= k)
      ++b;
    ad.post_below(k + 1 + ad.window);
    if (b >= ad.ready) {
      pool_wait(ad.batches[b].jobs);
      ad.ready = b + 1;
    }
    lastPath_ = path;
    return &ad.items[k];
  }

  BigVector<AheadItem> items_;      // the directory's, kept for their room
  std::vector<const char *> names_; // begin's, kept for their room
  std::string path_;
  std::unique_ptr<AheadDir> mine_; // the directory the walk reports, while it does
  AheadItem *last_ = nullptr;      // the entry the handler is dealing with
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
void walk_ahead_stop() { walk_ahead().end(); }
int ahead_lstat(int dfd, const char *szName, const char *szPath, struct stat *st) {
  return walk_ahead().lstat(dfd, szName, szPath, st);
}
int ahead_open(int dfd, const char *szName, const char *szPath) { return walk_ahead().open(dfd, szName, szPath); }
int ahead_fstat(int fd, struct stat *st) { return walk_ahead().fstat(fd, st); }
