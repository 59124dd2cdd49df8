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

struct RUNSTATE {
  std::unique_ptr<WalkAhead, AheadDeleter> ahead;
  std::unique_ptr<Prefetch, PrefetchDeleter> prefetch;
  std::vector<DIRREC> dirtab;                                // the directories the walk read files from
  std::unique_ptr<FindRun, FindRunDeleter> find;             // the walk's start directory, the run's own outputs
  std::unique_ptr<Resolution, ResolutionDeleter> resolution; // which files went, which pairs were passed over
  std::unique_ptr<LastLook, LastLookDeleter> lastLook;       // directories kept open between deletions
  std::unique_ptr<Devices, DevicesDeleter> devices;          // the file system of each device met
  FILE *script = nullptr;  // the script being written, until it is put in place or discarded
  std::string sScriptWork; // its work name; empty while it has none (O_TMPFILE) or none is open
};

// The current run: made by main, by reset_state() in tests, or at first use.
RUNSTATE &run_state();

// A module's part of the current run, made at its first use (T complete there).
template <class T, class D> T &part_of_run(std::unique_ptr<T, D> &part) {
  if (!part)
    part.reset(new T); // NOLINT(cppcoreguidelines-owning-memory): the run owns it
  return *part;
}
