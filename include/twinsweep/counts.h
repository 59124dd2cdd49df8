// What a run did, counted where it happens, on any thread: plain counters that
// the summary reads. Counting changes nothing the run decides. They are the
// process's, as the status line's are: every stage and the engine's jobs count,
// and a process makes one run at a time (emptied when it ends).
#pragma once

#include <atomic>
#include <cstdint>

struct COUNTS {
  std::atomic<std::uint64_t> ullCompared{0}, ullDeletions{0}, ullDeletedBytes{0}, ullFailedRemovals{0},
      ullPassedOver{0}, ullRefused{0}, ullUnreadable{0};
};
const COUNTS &run_counts();

// A size group that is read: its files and their size.
void count_compare_group(std::uint64_t files, std::int64_t size);
// A deletion written to the script, or a file removed in unattended mode; the
// bytes it held as found (none when unknown) and its hard links as found. A
// removed file frees its bytes only when it was its last link: its other links
// keep them.
void count_deletion(std::int64_t size, std::uint32_t ulLinks);
// A removal that failed (unattended mode).
void count_failed_removal();
// A pair passed over by the last check before a deletion, with a message.
void count_passed_over();
// A path skipped or not searched because it cannot be held (too long, a NUL byte).
void count_refused_path();
// A scanned file that could not be opened, stat'ed or read.
void count_unreadable();

void reset_counts();
