// The status line. Updates come from the walk and from every reader thread:
// the thread that wins the lock draws, the others go on at once. The clock is
// looked at only every few events, and the line is drawn at most ten times a
// second, so that counting costs next to nothing.
#include "twinsweep/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include "twinsweep/summary.h"
#include "twinsweep/twinsweep.h"

#include "state.h"

namespace {

using Clock = std::chrono::steady_clock;

enum Phase : int { OFF, WALK, COMPARE };

constexpr std::uint64_t EVENTS_PER_LOOK = 32; // a power of two
constexpr auto INTERVAL = std::chrono::milliseconds(100);

std::atomic<int> phase{OFF};
std::atomic<bool> bForce{false}; // the first update of a phase is drawn at once
std::atomic<std::uint64_t> events{0};
std::atomic<std::uint64_t> dirs{0}, walkFiles{0};
std::atomic<std::uint64_t> totalFiles{0}, totalBytes{0}, doneFiles{0}, readBytes{0};
std::uint32_t ulWalkBase = 0; // records before the walk; the walk's thread only
std::atomic<bool> bDraw{false};

// Under mu:
std::mutex mu;
bool bShown = false;
// constinit: set at compile time, so nothing can throw before main.
constinit Clock::time_point lastDraw{};     // NOLINT(cert-err58-cpp)
constinit Clock::time_point compareStart{}; // NOLINT(cert-err58-cpp)
std::uint64_t readAtCompare = 0;

std::string counted(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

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

std::string time_left(std::uint64_t secs) {
  if (secs < 60)
    return std::to_string(secs) + " s left";
  if (secs < 3600)
    return std::to_string(secs / 60) + " min " + std::to_string(secs % 60) + " s left";
  return std::to_string(secs / 3600) + " h " + std::to_string(secs / 60 % 60) + " min left";
}

std::string compare_text(Clock::time_point now) {
  const std::uint64_t total = totalBytes.load(std::memory_order_relaxed);
  const std::uint64_t read = std::min(readBytes.load(std::memory_order_relaxed), total);
  const std::uint64_t percent = total ? read * 100 / total : 100;
  std::string text = "comparing: " + human_bytes(read) + " of " + human_bytes(total) + " (" + std::to_string(percent) +
                     "%), " + std::to_string(doneFiles.load(std::memory_order_relaxed)) + " of " +
                     std::to_string(totalFiles.load(std::memory_order_relaxed)) + " files";
  // A rate needs a second of reading to mean anything.
  const double secs = std::chrono::duration<double>(now - compareStart).count();
  const std::uint64_t readNow = readBytes.load(std::memory_order_relaxed);
  if (secs >= 1.0 && readNow > readAtCompare) {
    const double rate = static_cast<double>(readNow - readAtCompare) / secs;
    text += ", " + human_bytes(static_cast<std::uint64_t>(rate)) + "/s, " +
            time_left(static_cast<std::uint64_t>(std::llround(static_cast<double>(total - read) / rate)));
  }
  return text;
}

void draw_locked(Clock::time_point now) {
  if (!bDraw.load(std::memory_order_relaxed))
    return;
  std::string text = "twinsweep: ";
  if (phase.load() == WALK)
    text += "walking: " + counted(dirs.load(std::memory_order_relaxed), "directory", "directories") + ", " +
            counted(walkFiles.load(std::memory_order_relaxed), "file", "files");
  else
    text += compare_text(now);
  // A line as wide as the terminal would wrap and leave a line behind.
  struct winsize ws {};
  const std::size_t cols = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  if (text.size() > cols - 1)
    text.resize(cols - 1);
  put("\r" + text + "\x1b[K");
  bShown = true;
  lastDraw = now;
}

// An event of the given phase: now and then, a look at the clock and maybe a draw.
void tick(int from) {
  if (!bForce.load(std::memory_order_relaxed) &&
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
  if (!bDraw && !run_state().knobs.bCountProgress)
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
    compareStart = Clock::now();
    readAtCompare = readBytes.load();
    bForce = true;
    phase = COMPARE;
  }
}

void progress_read(std::uint64_t bytes) {
  // The head start's reads during the walk are not the comparison's work.
  if (phase.load(std::memory_order_relaxed) != COMPARE)
    return;
  readBytes.fetch_add(bytes, std::memory_order_relaxed);
  tick(COMPARE);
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

PROGRESS_COUNTS progress_counts() { return {readBytes.load(), totalBytes.load(), doneFiles.load(), totalFiles.load()}; }

void set_progress_counting(bool bOn) { run_state().knobs.bCountProgress = bOn; }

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
  compareStart = {};
  readAtCompare = 0;
}
