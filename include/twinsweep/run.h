// A run: the stages in order, on one run-state object handed to each.
#pragma once

#include <memory>

struct RUNSTATE;

// What one run holds besides the process-wide settings, filetab, dirtab and
// numfiles (state.h). Its destructor ends the run: it waits for every job,
// joins every worker, closes every descriptor the run still holds and empties
// the tables, so that a new run starts from nothing.
class Run {
public:
  Run();
  ~Run();
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;
  RUNSTATE &state() { return *state_; }

private:
  std::unique_ptr<RUNSTATE> state_;
};

// What the destructor of a run does: waits for its jobs, joins the workers,
// closes every descriptor it holds and empties its tables.
void release_run(RUNSTATE &run);

// The stages on the run, as main runs them: the script opened, the settings and
// the database read, the walk, the comparison, the resolution, the script put
// in place, the summary. Returns the exit status.
int run_stages(RUNSTATE &run);

// Flushes standard output. Returns 0, or 1 after a message when it could not be
// written completely.
int close_output();
