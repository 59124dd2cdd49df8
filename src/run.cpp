// The reset of process-wide state, and the end of a run.
#include "twinsweep/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "twinsweep/diag.h"
#include "twinsweep/filetab.h"
#include "twinsweep/findfile.h"
#include "twinsweep/progress.h"
#include "twinsweep/resolve.h"
#include "twinsweep/settings.h"
#include "twinsweep/summary.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/uring.h"
#include "twinsweep/walk.h"

#include "lookahead.h"
#include "prefetch.h"

void reset_state() {
  // The helper threads first: they hold descriptors and read the table.
  lookahead_stop();
  prefetch_stop();
  uring_release(); // this thread's; the helpers' end with them
  settings = SETTINGS{};
  reset_filetab();
  reset_findfile();
  reset_walk();
  reset_resolve();
  reset_summary();
  reset_progress();
}

int close_output() {
  // In kill-only mode the lines on standard output are the record of what went.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    warn("cannot write standard output: %s; its record of the run is incomplete\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
