// The counters of a run.
#include "twinsweep/counts.h"

#include "twinsweep/progress.h"
#include "twinsweep/twinsweep.h"

namespace {

// Keeps the run's totals in one set of atomic counters, which the count functions raise,
// run_counts lends out read-only and reset_counts zeroes one by one.
COUNTS c;

} // namespace

const COUNTS &run_counts() { return c; }

void count_compare_group(std::uint64_t files, std::int64_t size) {
  c.ullCompared += files;
  // Three files of 1000 bytes add 3000 bytes of work; a negative size adds none, as the cast would
  // make it huge.
  progress_add_work(files, size > 0 ? files * static_cast<std::uint64_t>(size) : 0);
}

void count_deletion(std::int64_t size, std::uint32_t ulLinks) {
  ++c.ullDeletions;
  // A script's figure is what its files hold; unattended mode's, what was freed.
  if (size > 0 && (!settings.bUnattended || ulLinks <= 1))
    c.ullDeletedBytes += static_cast<std::uint64_t>(size);
}

void count_failed_removal() { ++c.ullFailedRemovals; }

void count_passed_over() { ++c.ullPassedOver; }
void count_refused_path() { ++c.ullRefused; }
void count_unreadable() { ++c.ullUnreadable; }

void reset_counts() {
  for (std::atomic<std::uint64_t> *n : {&c.ullCompared, &c.ullDeletions, &c.ullDeletedBytes, &c.ullFailedRemovals,
                                        &c.ullPassedOver, &c.ullRefused, &c.ullUnreadable})
    n->store(0);
}
