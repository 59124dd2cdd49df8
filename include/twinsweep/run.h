// A run: the stages in order, on one run-state object.
#pragma once

#include <memory>

struct RUNSTATE;

// Everything one run needs besides the process-wide settings, filetab and
// numfiles: the I/O engine (workers, descriptors), the tables of the stages, the
// counters, the script being written and the test knobs. The one made last is
// the current run until it is destroyed; its destructor waits for every job,
// joins every worker and closes every descriptor the run still holds, so that a
// new run starts from nothing.
class Run {
public:
  Run();
  ~Run();
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

private:
  std::unique_ptr<RUNSTATE> state_;
  Run *prev_ = nullptr;
  friend RUNSTATE &run_state();
};

// What the destructor of the current run does: waits for its jobs, joins its
// workers, closes every descriptor it holds and empties its tables.
void release_run();

// The stages on the current run, as main runs them: the script opened, the
// settings and the database read, the walk, the comparison, the resolution, the
// script put in place, the summary. Returns the exit status.
int run_stages();

// Flushes standard output. Returns 0, or 1 after a message when it could not be
// written completely.
int close_output();
