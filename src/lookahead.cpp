#include "lookahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "twinsweep/fileio.h"
#include "twinsweep/handler.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/uring.h"

namespace {

// Looking ahead in the walk. Per file the handler spends its time on lookups
// (open, stat), and the walk runs on one thread. While it deals with one entry
// of a directory, a helper thread already opens the next regular files from the
// directory the enumeration has open, exactly as the handler would; the handler
// takes the results in the walk's order. Entries the handler never asks for are
// closed when the directory is done.

constexpr int AHEAD_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Entries opened ahead of the handler: up to 128, within a quarter of the
// descriptor budget (the head start and the comparison share the rest).
std::size_t ahead_window() { return std::clamp<std::size_t>(fd_budget() / 4, 1, 128); }
// Entries looked at together.
constexpr std::size_t AHEAD_BATCH = 16;

struct AheadItem {
  std::string name;
  std::atomic<bool> bDone{false};
  int rcL = -1, errL = 0;
  struct stat lst {};
  bool bOpened = false, bTaken = false, bStatTaken = false;
  int fd = -1, errO = 0;
  int rcF = -1, errF = 0;
  struct stat st {};
};

struct AheadDir {
  std::string dir; // as the walk writes it: empty, or ending in '/'
  int dfd = -1;    // a descriptor of its own for the directory
  std::unique_ptr<AheadItem[]> items;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};  // the next entry to look at
  std::atomic<std::size_t> limit{0}; // entries looked at stay below this
  std::size_t cursor = 0;            // the handler's place
  std::size_t window = 1;            // entries opened ahead of the handler

  ~AheadDir() {
    for (std::size_t i = 0; i < n; ++i)
      if (items[i].bOpened && !items[i].bTaken && items[i].fd >= 0)
        ::close(items[i].fd);
    if (dfd >= 0)
      ::close(dfd);
  }

  // opened: the result of opening it already (a descriptor or -errno), or
  // URING_UNKNOWN to open it here.
  void look(AheadItem &it, int opened) const {
    // The enumeration listed the entry as a regular file: it is opened without
    // looking again (O_NOFOLLOW, O_NONBLOCK), and what the opened file is stands
    // for the look. When it cannot be opened, the handler's look is made here.
    it.bOpened = true;
    if (opened == URING_UNKNOWN) {
      it.fd = ::openat(dfd, it.name.c_str(), AHEAD_OPEN_FLAGS);
      it.errO = errno;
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
      if (it.fd >= 0)
        ::close(it.fd);
      it.fd = -1;
      it.bOpened = false;
      it.rcL = ::fstatat(dfd, it.name.c_str(), &it.lst, AT_SYMLINK_NOFOLLOW);
      it.errL = errno;
    }
    it.bDone.store(true, std::memory_order_release);
    it.bDone.notify_all();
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
    if (URING *ring = m > 1 ? thread_uring() : nullptr) {
      const char *names[AHEAD_BATCH];
      for (std::size_t k = 0; k < m; ++k)
        names[k] = items[j + k].name.c_str();
      uring_open(ring, dfd, names, AHEAD_OPEN_FLAGS, m, opened);
    }
    for (std::size_t k = 0; k < m; ++k)
      look(items[j + k], opened[k]);
    return true;
  }
};

class WalkAhead {
public:
  ~WalkAhead() { stop(); }

  void begin(HDIR hdir, const char *szDir) {
    end();
    if (reader_threads() < 2 || FindDirFd(hdir) < 0)
      return;
    auto ad = std::make_shared<AheadDir>();
    ad->dir = szDir;
    std::vector<const char *> names;
    std::string path;
    for (std::size_t i = 0; i < FindCount(hdir); ++i) {
      if (FindIsDir(hdir, i))
        continue;
      path.assign(ad->dir).append(FindName(hdir, i));
      if (path.size() < CCH_PATH && takes_part(path.c_str()))
        names.push_back(FindName(hdir, i));
    }
    if (names.empty())
      return;
    ad->n = names.size();
    ad->items = std::make_unique<AheadItem[]>(ad->n);
    for (std::size_t i = 0; i < ad->n; ++i)
      ad->items[i].name = names[i];
    if (window_ == 0) // the limit holds for the whole run: read it once
      window_ = ahead_window();
    ad->window = window_;
    ad->limit.store(ad->window, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!helper_.joinable()) {
        // Without a thread to spare the walk goes on alone, with the same result.
        try {
          helper_ = std::thread([this] { help(); });
        } catch (const std::exception &) {
          return;
        }
      }
      // The descriptor is ours from here, closed after the last look; the handler
      // uses it too, until walk_ahead_end.
      ad->dfd = FindTakeDirFd(hdir);
      current_ = ad;
    }
    cv_.notify_one();
    mine_ = std::move(ad);
    last_ = nullptr;
  }

  void end() {
    if (!mine_)
      return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      current_.reset();
    }
    mine_.reset(); // the last holder closes what the handler did not take
    last_ = nullptr;
  }

  // Ends the helper thread too.
  void stop() {
    end();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (helper_.joinable())
      helper_.join();
    stop_ = false;
    window_ = 0;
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
      last_->bTaken = true;
      errno = last_->errO;
      return last_->fd;
    }
    return ::openat(dfd, name, flags);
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
    while (ad.cursor < ad.n && std::strcmp(ad.items[ad.cursor].name.c_str(), name) < 0)
      ++ad.cursor;
    if (ad.cursor == ad.n || ad.items[ad.cursor].name != name)
      return nullptr;
    const std::size_t k = ad.cursor++;
    // Look at those up to this one; while the helper has this one in hand, look
    // at the next ones rather than wait: a wait costs more system calls than a look.
    while (ad.look_next(k + 1)) {
    }
    const std::size_t limit = k + 1 + ad.window;
    while (!ad.items[k].bDone.load(std::memory_order_acquire) && ad.look_next(limit)) {
    }
    ad.items[k].bDone.wait(false, std::memory_order_acquire);
    if (limit >= ad.limit.load(std::memory_order_relaxed) + ad.window / 4) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ad.limit.store(limit, std::memory_order_relaxed);
      }
      cv_.notify_one();
    }
    lastPath_ = path;
    return &ad.items[k];
  }

  void help() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] {
        return stop_ || (current_ && current_->next.load(std::memory_order_relaxed) <
                                         std::min(current_->n, current_->limit.load(std::memory_order_relaxed)));
      });
      if (stop_)
        return;
      std::shared_ptr<AheadDir> ad = current_;
      lock.unlock();
      while (ad->look_next(ad->limit.load(std::memory_order_relaxed))) {
      }
      ad.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<AheadDir> current_; // what the helper works on (under mu_)
  bool stop_ = false;
  std::thread helper_;
  std::size_t window_ = 0;         // entries opened ahead, from the descriptor budget; 0: not yet known
  std::shared_ptr<AheadDir> mine_; // the walk's side
  AheadItem *last_ = nullptr;      // the entry the handler is dealing with
  const char *lastPath_ = nullptr;
};

WalkAhead &walk_ahead() {
  static WalkAhead instance;
  return instance;
}

} // namespace

void walk_ahead_begin(HDIR hdir, const char *szDir) { walk_ahead().begin(hdir, szDir); }
void walk_ahead_end() { walk_ahead().end(); }
int ahead_lstat(int dfd, const char *szName, const char *szPath, struct stat *st) {
  return walk_ahead().lstat(dfd, szName, szPath, st);
}
int ahead_open(int dfd, const char *szName, const char *szPath, int flags) {
  return walk_ahead().open(dfd, szName, szPath, flags);
}
int ahead_fstat(int fd, struct stat *st) { return walk_ahead().fstat(fd, st); }

void lookahead_stop() { walk_ahead().stop(); }
