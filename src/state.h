// The state of one run, besides the process-wide settings, filetab and numfiles.
// A Run (run.h) owns one; only src/ includes this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "twinsweep/engine.h"
#include "twinsweep/twinsweep.h"

class WalkAhead;
class Prefetch;
struct AheadDeleter {
  void operator()(WalkAhead *p) const; // lookahead.cpp
};
struct PrefetchDeleter {
  void operator()(Prefetch *p) const; // prefetch.cpp
};
struct FindRun;
struct FindRunDeleter {
  void operator()(FindRun *p) const; // findfile.cpp
};
struct Resolution;
struct ResolutionDeleter {
  void operator()(Resolution *p) const; // pairs.cpp
};
struct LastLook;
struct LastLookDeleter {
  void operator()(LastLook *p) const; // removal.cpp
};
struct Devices;
struct DevicesDeleter {
  void operator()(Devices *p) const; // devices.cpp
};

// What tests and benchmarks set to force a path; a new run has none set.
struct KNOBS {
  unsigned uThreads = 0;               // threads per stage (0: one per core)
  std::size_t uOpenBudget = 0;         // descriptors per comparison thread (0: from the budget)
  bool bRings = true;                  // io_uring where the kernel offers it
  std::atomic<int> iRingFailAfter{-1}; // a ring's call after this many fails (-1: never)
  std::atomic<int> iMd5Path{0};        // multi-buffer MD5 code (0: the best the CPU has)
  bool bCountProgress = false;         // the status line's counts without a terminal
  bool bEqualDigests = false;          // every digest sorts as equal: the bytes alone decide
};

struct POOL {
  std::mutex mu;
  std::condition_variable work, done;
  std::deque<std::pair<JOBS *, std::function<void()>>> queue; // under mu
  std::vector<std::thread> threads;
  bool bStop = false;    // under mu
  bool bStarted = false; // the run's first use made the workers
};

struct LEDGER {
  std::size_t budget = 0; // 0: the limit not read yet
  std::atomic<std::size_t> held{0}, peak{0};
};

// What a run counts for its summary: files are read, and found unreadable, on
// several threads at once.
struct COUNTS {
  std::atomic<std::uint64_t> ullCompared{0}, ullDeletions{0}, ullDeletedBytes{0}, ullFailedRemovals{0},
      ullPassedOver{0}, ullRefused{0}, ullUnreadable{0};
};

struct RUNSTATE {
  KNOBS knobs;
  LEDGER ledger;
  POOL pool;
  std::unique_ptr<WalkAhead, AheadDeleter> ahead;
  std::unique_ptr<Prefetch, PrefetchDeleter> prefetch;
  COUNTS counts;
  std::vector<DIRREC> dirtab;                                // the directories the walk read files from
  std::unique_ptr<FindRun, FindRunDeleter> find;             // the walk's start directory, the run's own outputs
  std::unique_ptr<Resolution, ResolutionDeleter> resolution; // which files went, which pairs were passed over
  std::unique_ptr<LastLook, LastLookDeleter> lastLook;       // directories kept open between deletions
  std::unique_ptr<Devices, DevicesDeleter> devices;          // the file system of each device met
  FILE *script = nullptr;    // the script being written, until it is put in place or discarded
  std::string sScriptWork;   // its work name; empty while it has none (O_TMPFILE) or none is open
  std::uint64_t ullSeed = 0; // the seed of the run's XXH3 digests, drawn when the run is made
};

// The current run: made by main, by reset_state() in tests, or at first use.
RUNSTATE &run_state();

// A module's part of the current run, made at its first use (T complete there).
template <class T, class D> T &part_of_run(std::unique_ptr<T, D> &part) {
  if (!part)
    part.reset(new T); // NOLINT(cppcoreguidelines-owning-memory): the run owns it
  return *part;
}

// Ends the pool's workers after the jobs queued (the run's end, or a new size).
void pool_stop();
