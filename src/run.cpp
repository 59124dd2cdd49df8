// The run, the stages in order, and the end of a run.
#include "twinsweep/run.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "twinsweep/content.h"
#include "twinsweep/counts.h"
#include "twinsweep/database.h"
#include "twinsweep/devices.h"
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

#include "prefetch.h"
#include "state.h"

namespace {

// The run reset_state() made (tests): left to the end of the process, not to a
// static destructor, since the other translation units' objects may be gone by then.
Run *testRun = nullptr;

} // namespace

Run::Run() : state_(std::make_unique<RUNSTATE>()) { digest_new_seed(); }

Run::~Run() { release_run(*state_); }

void release_run(RUNSTATE &run) {
  // The jobs first: they hold descriptors and read the tables.
  reset_prefetch();
  engine_stop();
  if (run.script)
    discard_script(run.script, run.sScriptWork);
  run.script = nullptr;
  uring_release(); // this thread's ring; the workers' went with them
  reset_findfile();
  reset_walk();
  reset_resolve();
  run.resolution.reset();
  run.lastLook.reset();
  reset_devices();
  reset_progress();
  reset_counts();
}

RUNSTATE &reset_state() {
  delete testRun; // NOLINT(cppcoreguidelines-owning-memory): see testRun
  testRun = nullptr;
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
  testRun = new Run; // NOLINT(cppcoreguidelines-owning-memory): see testRun
  return testRun->state();
}

int run_stages(RUNSTATE &run) {
  if (open_script(&run.script, run.sScriptWork) != 0)
    return 1;
  if (read_settings(SETTINGS_FILE) != 0) {
    discard_script(run.script, run.sScriptWork);
    run.script = nullptr;
    return 1;
  }
  // Unattended mode names each removal on standard error and nowhere else: with
  // it closed, nothing is to be removed (known only now, from the settings).
  if (settings.bUnattended && error_stream_was_closed()) {
    discard_script(run.script, run.sScriptWork);
    run.script = nullptr;
    return 2;
  }
  read_database(DATABASE_FILE);
  const std::uint32_t ulNewFiles = numfiles;
  scan_directories();
  assign_content_classes(ulNewFiles, database_has_fingerprints(ulNewFiles));
  resolve_duplicates(run, run.script, ulNewFiles);
  // Every stage ends early after an interrupt: a script it cut short is not put in place.
  const int iSignal = interrupted();
  int rcScript = 1;
  if (iSignal != 0)
    discard_script(run.script, run.sScriptWork);
  else
    rcScript = close_script(run.script, run.sScriptWork);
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
