// The summary of a run. The counters are atomic: files are read, and found
// unreadable, on several threads at once.
#include "twinsweep/summary.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "twinsweep/diag.h"
#include "twinsweep/progress.h"
#include "twinsweep/runguard.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/twinsweep.h"

namespace {

std::atomic<std::uint64_t> ullCompared{0};
std::atomic<std::uint64_t> ullDeletions{0};
std::atomic<std::uint64_t> ullDeletedBytes{0};
std::atomic<std::uint64_t> ullPassedOver{0};
std::atomic<std::uint64_t> ullRefused{0};
std::atomic<std::uint64_t> ullUnreadable{0};

std::string counted(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

void count_compare_group(std::uint64_t files, std::int64_t size) {
  ullCompared += files;
  progress_add_work(files, size > 0 ? files * static_cast<std::uint64_t>(size) : 0);
}

void count_deletion(std::int64_t size) {
  ++ullDeletions;
  if (size > 0)
    ullDeletedBytes += static_cast<std::uint64_t>(size);
}

void count_passed_over() { ++ullPassedOver; }
void count_refused_path() { ++ullRefused; }
void count_unreadable() { ++ullUnreadable; }

void reset_summary() {
  ullCompared = 0;
  ullDeletions = 0;
  ullDeletedBytes = 0;
  ullPassedOver = 0;
  ullRefused = 0;
  ullUnreadable = 0;
}

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024)
    return counted(bytes, "byte", "bytes");
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  // 1048575 bytes read as 1.0 MiB, not as 1024.0 KiB.
  while (value >= 1023.95 && u + 1 < std::size(units)) {
    value /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[u]);
  return text;
}

std::string bytes_text(std::uint64_t bytes) {
  if (bytes < 1024)
    return human_bytes(bytes);
  return std::to_string(bytes) + " bytes (" + human_bytes(bytes) + ")";
}

void print_summary(std::uint32_t ulNewFiles, int bScriptComplete, int iSignal) {
  progress_end();
  if (iSignal != 0)
    warn("summary: interrupted by %s before the run ended; %s\n", signal_name(iSignal),
         settings.bUnattended ? "no removal started after it, and each one made is named above"
                              : "twinsweep.cmd holds no deletions");
  const std::uint64_t scanned = numfiles - ulNewFiles;
  warn("summary: %s, %s scanned, %" PRIu64 " compared\n",
       counted(ulNewFiles, "database record", "database records").c_str(), counted(scanned, "file", "files").c_str(),
       ullCompared.load());
  const std::uint64_t n = ullDeletions.load();
  std::string what;
  if (settings.bUnattended)
    what = counted(n, "file", "files") + " removed";
  else if (bScriptComplete)
    what = counted(n, "deletion", "deletions") + " written to " + SCRIPT_FILE;
  else
    what = counted(n, "deletion", "deletions") + " meant for " + SCRIPT_FILE + " (none written)";
  warn("summary: %s, %s; %s passed over, %s refused, %s unreadable\n", what.c_str(),
       bytes_text(ullDeletedBytes.load()).c_str(), counted(ullPassedOver.load(), "pair", "pairs").c_str(),
       counted(ullRefused.load(), "path", "paths").c_str(), counted(ullUnreadable.load(), "file", "files").c_str());
}
