// The status line. Updates come from the walk and from every reader thread:
// the thread that wins the lock draws, the others go on at once. No thread of
// its own: the work draws it. The clock is looked at only every few events (and
// after every large read), and the line is drawn at most ten times a second, so
// that counting costs next to nothing. Upper layers read its counts; it calls
// nothing above it.
#include "twinsweep/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "twinsweep/statusline.h"
#include "twinsweep/twinsweep.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Phase : int { OFF, WALK, COMPARE };

constexpr std::uint64_t EVENTS_PER_LOOK = 32; // a power of two
constexpr std::uint64_t LOOK_BYTES = 1 << 20; // a read this large looks at the clock itself
constexpr auto INTERVAL = std::chrono::milliseconds(100);

std::atomic<int> phase{OFF};
std::atomic<bool> bForce{false}; // the first update of a phase is drawn at once
std::atomic<std::uint64_t> events{0};
std::atomic<std::uint64_t> dirs{0}, walkFiles{0};
std::atomic<std::uint64_t> totalFiles{0}, totalBytes{0}, doneFiles{0}, readBytes{0};
std::uint32_t ulWalkBase = 0; // records before the walk; the walk's thread only
std::atomic<bool> bDraw{false};
std::atomic<bool> bCountProgress{false}; // tests: counts kept without a terminal

// Under mu:
std::mutex mu;
bool bShown = false;
// constinit: set at compile time, so nothing can throw before main.
constinit Clock::time_point lastDraw{};   // NOLINT(cert-err58-cpp)
constinit Clock::time_point phaseStart{}; // NOLINT(cert-err58-cpp)
RATE rate;

void put(const std::string &text) {
  if (!bDraw.load(std::memory_order_relaxed))
    return;
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nothing to do: the line only tells how far the run is.
  }
}

void erase_locked() {
  if (bShown)
    put("\r\x1b[K");
  bShown = false;
}

// The terminal's width now: a window resized between two draws is met at the next.
std::size_t columns() {
  struct winsize ws {};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}

void draw_locked(Clock::time_point now) {
  if (!bDraw.load(std::memory_order_relaxed))
    return;
  std::string text;
  if (phase.load() == WALK) {
    text = walk_line(dirs.load(std::memory_order_relaxed), walkFiles.load(std::memory_order_relaxed), columns());
  } else {
    const std::uint64_t read = readBytes.load(std::memory_order_relaxed);
    rate_note(&rate, std::chrono::duration<double>(now - phaseStart).count(), read);
    text = compare_line(read, totalBytes.load(std::memory_order_relaxed), doneFiles.load(std::memory_order_relaxed),
                        totalFiles.load(std::memory_order_relaxed), rate_per_sec(rate), columns());
  }
  put("\r" + text + "\x1b[K");
  bShown = true;
  lastDraw = now;
}

// An event of the given phase: now and then, a look at the clock and maybe a draw.
void tick(int from, bool bLook = false) {
  if (!bLook && !bForce.load(std::memory_order_relaxed) &&
      (events.fetch_add(1, std::memory_order_relaxed) & (EVENTS_PER_LOOK - 1)) != 0)
    return;
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock() || phase.load() != from)
    return;
  const Clock::time_point now = Clock::now();
  if (!bForce.exchange(false) && now - lastDraw < INTERVAL)
    return;
  draw_locked(now);
}

} // namespace

void progress_begin() {
  bDraw = ::isatty(STDERR_FILENO) == 1;
  if (!bDraw && !bCountProgress)
    return;
  ulWalkBase = numfiles;
  bForce = true;
  phase = WALK;
}

void progress_dir() {
  if (phase.load(std::memory_order_relaxed) != WALK)
    return;
  ++dirs;
  tick(WALK);
}

void progress_entry() {
  if (phase.load(std::memory_order_relaxed) != WALK)
    return;
  walkFiles.store(numfiles - ulWalkBase, std::memory_order_relaxed);
  tick(WALK);
}

void progress_add_work(std::uint64_t files, std::uint64_t bytes) {
  const int now = phase.load();
  if (now == OFF)
    return;
  totalFiles += files;
  totalBytes += bytes;
  if (now == WALK) {
    std::lock_guard<std::mutex> lock(mu);
    phaseStart = Clock::now();
    rate = RATE{};
    rate_note(&rate, 0, readBytes.load());
    bForce = true;
    phase = COMPARE;
  }
}

void progress_read(std::uint64_t bytes) {
  // The head start's reads during the walk are not the comparison's work.
  if (phase.load(std::memory_order_relaxed) != COMPARE)
    return;
  readBytes.fetch_add(bytes, std::memory_order_relaxed);
  tick(COMPARE, bytes >= LOOK_BYTES);
}

void progress_files_done(std::uint64_t files) {
  if (phase.load(std::memory_order_relaxed) != COMPARE)
    return;
  // The last group done ends the line: what follows reads little.
  if (doneFiles.fetch_add(files) + files >= totalFiles.load())
    progress_end();
  else
    tick(COMPARE);
}

void progress_end() {
  std::lock_guard<std::mutex> lock(mu);
  phase = OFF;
  erase_locked();
}

void progress_erase() {
  if (phase.load(std::memory_order_relaxed) == OFF)
    return;
  std::lock_guard<std::mutex> lock(mu);
  erase_locked();
}

void progress_pause() {
  mu.lock();
  erase_locked();
}

void progress_resume() { mu.unlock(); }

PROGRESS_COUNTS progress_counts() {
  return {readBytes.load(), totalBytes.load(), doneFiles.load(), totalFiles.load(), dirs.load(), walkFiles.load()};
}

void set_progress_counting(bool bOn) { bCountProgress = bOn; }

void reset_progress() {
  progress_end();
  bForce = false;
  events = 0;
  dirs = 0;
  walkFiles = 0;
  totalFiles = 0;
  totalBytes = 0;
  doneFiles = 0;
  readBytes = 0;
  ulWalkBase = 0;
  bDraw = false;
  std::lock_guard<std::mutex> lock(mu);
  lastDraw = {};
  phaseStart = {};
  rate = RATE{};
}
