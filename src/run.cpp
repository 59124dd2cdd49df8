// The run-state object, the stages in order, and the end of a run.
#include "twinsweep/run.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "twinsweep/content.h"
#include "twinsweep/counts.h"
#include "twinsweep/database.h"
#include "twinsweep/diag.h"
#include "twinsweep/digest.h"
#include "twinsweep/engine.h"
#include "twinsweep/filetab.h"
#include "twinsweep/findfile.h"
#include "twinsweep/md5mb.h"
#include "twinsweep/progress.h"
#include "twinsweep/resolve.h"
#include "twinsweep/runguard.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/summary.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/uring.h"
#include "twinsweep/walk.h"

#include "lookahead.h"
#include "prefetch.h"
#include "state.h"

namespace {

Run *current = nullptr;
// The run made by reset_state() or at first use (tests, benchmarks), never by
// main. Left to the end of the process, not to a static destructor: the other
// translation units' objects may be gone by then.
Run *owned = nullptr;

} // namespace

Run::Run() : state_(std::make_unique<RUNSTATE>()), prev_(current) {
  current = this;
  digest_new_seed();
}

Run::~Run() {
  release_run();
  current = prev_;
}

void release_run() {
  RUNSTATE &run = run_state();
  // The jobs first: they hold descriptors and read the tables.
  run.ahead.reset();
  run.prefetch.reset();
  engine_stop();
  if (run.script)
    discard_script(run.script);
  run.script = nullptr;
  uring_release(); // this thread's ring; the workers' went with them
  reset_findfile();
  reset_walk();
  reset_resolve();
  reset_progress();
  reset_counts();
}

std::vector<DIRREC> &dir_table() { return run_state().dirtab; }

RUNSTATE &run_state() {
  if (!current)
    owned = new Run; // NOLINT(cppcoreguidelines-owning-memory): see owned
  return *current->state_;
}

void reset_state() {
  delete owned;
  owned = nullptr;
  // The knobs tests set are the process's, as the engine is: a new run has none set.
  set_reader_threads(0);
  set_open_budget(0);
  set_uring_enabled(true);
  set_uring_failure(-1);
  md5mb_force_path(0);
  set_progress_counting(false);
  set_equal_digests(false);
  settings = SETTINGS{};
  reset_filetab();
  owned = new Run;
}

int run_stages() {
  RUNSTATE &run = run_state();
  if (open_script(&run.script) != 0)
    return 1;
  if (read_settings(SETTINGS_FILE) != 0) {
    discard_script(run.script);
    run.script = nullptr;
    return 1;
  }
  // Unattended mode names each removal on standard error and nowhere else: with
  // it closed, nothing is to be removed (known only now, from the settings).
  if (settings.bUnattended && error_stream_was_closed()) {
    discard_script(run.script);
    run.script = nullptr;
    return 2;
  }
  read_database(DATABASE_FILE);
  const std::uint32_t ulNewFiles = numfiles;
  scan_directories();
  assign_content_classes(ulNewFiles, database_has_fingerprints(ulNewFiles));
  resolve_duplicates(run.script, ulNewFiles);
  // Every stage ends early after an interrupt: a script it cut short is not put in place.
  const int iSignal = interrupted();
  int rcScript = 1;
  if (iSignal != 0)
    discard_script(run.script);
  else
    rcScript = close_script(run.script);
  run.script = nullptr;
  const int rcOutput = close_output();
  print_summary(ulNewFiles, rcScript == 0, iSignal);
  if (iSignal != 0)
    return 128 + iSignal;
  return rcScript != 0 || rcOutput != 0 || removals_stopped() ? 1 : 0;
}

int close_output() {
  // In kill-only mode the lines on standard output are the record of what went.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    warn("cannot write standard output: %s; its record of the run is incomplete\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
