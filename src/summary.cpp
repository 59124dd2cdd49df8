// The summary lines of a run, from its counters.
#include "twinsweep/summary.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "twinsweep/counts.h"
#include "twinsweep/diag.h"
#include "twinsweep/progress.h"
#include "twinsweep/runguard.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/statusline.h"
#include "twinsweep/twinsweep.h"

namespace {

// Only exactly 1 takes the singular, so zero reads "0 files".
std::string counted(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

// Below 1024 human_bytes already gives the exact count, so it stands alone; from there on the
// rounded size follows the exact one: 1536 reads "1536 bytes (1.5 KiB)".
std::string bytes_text(std::uint64_t bytes) {
  if (bytes < 1024)
    return human_bytes(bytes);
  return std::to_string(bytes) + " bytes (" + human_bytes(bytes) + ")";
}

// An iSignal of 0 means no interruption, and bScriptComplete counts only when the run is not
// unattended. Each counter is loaded separately, so the figures agree with one another only once
// nothing is still counting.
void print_summary(std::uint32_t ulNewFiles, int bScriptComplete, int iSignal) {
  progress_end();
  if (removals_stopped()) // standard error failed: this may not be seen either
    warn("summary: a removal could not be named on standard error; no removal started after it\n");
  if (iSignal != 0)
    warn("summary: interrupted by %s before the run ended; %s\n", signal_name(iSignal),
         settings.bUnattended ? "no removal started after it, and each one made is named above"
                              : "twinsweep.cmd holds no deletions");
  // numfiles counts the database records too: 10 entries with 3 records leave 7 scanned.
  // ulNewFiles must not exceed it, or the unsigned result is huge.
  const std::uint64_t scanned = numfiles - ulNewFiles;
  const COUNTS &c = run_counts();
  warn("summary: %s, %s scanned, %" PRIu64 " compared\n",
       counted(ulNewFiles, "database record", "database records").c_str(), counted(scanned, "file", "files").c_str(),
       c.ullCompared.load());
  const std::uint64_t n = c.ullDeletions.load();
  // The same two counters serve all three wordings: files really removed when unattended,
  // otherwise deletions for the script, whether or not it was completed.
  std::string what;
  if (settings.bUnattended)
    what = counted(n, "file", "files") + " removed, " + bytes_text(c.ullDeletedBytes.load()) + " freed, " +
           counted(c.ullFailedRemovals.load(), "removal", "removals") + " failed";
  else if (bScriptComplete)
    what = counted(n, "deletion", "deletions") + " written to " + SCRIPT_FILE + ", " +
           bytes_text(c.ullDeletedBytes.load());
  else
    what = counted(n, "deletion", "deletions") + " meant for " + SCRIPT_FILE + " (none written), " +
           bytes_text(c.ullDeletedBytes.load());
  warn("summary: %s; %s passed over, %s refused, %s unreadable\n", what.c_str(),
       counted(c.ullPassedOver.load(), "pair", "pairs").c_str(), counted(c.ullRefused.load(), "path", "paths").c_str(),
       counted(c.ullUnreadable.load(), "file", "files").c_str());
}
