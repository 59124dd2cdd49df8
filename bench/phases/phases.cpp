// Times the stages of one twinsweep run in the current directory (as main runs
// them) and prints them on standard error. A profiling aid for bench/run.
#include <chrono>
#include <cstdio>

#include "twinsweep/content.h"
#include "twinsweep/database.h"
#include "twinsweep/digest.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/handler.h"
#include "twinsweep/resolve.h"
#include "twinsweep/run.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/walk.h"

int main() {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  auto ms = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  FILE *script = nullptr;
  if (open_script(&script) != 0 || read_settings(SETTINGS_FILE) != 0)
    return 1;
  read_database(DATABASE_FILE);
  const std::uint32_t ulNewFiles = numfiles;
  auto t1 = clock::now();
  scan_directories();
  auto t2 = clock::now();
  assign_content_classes(ulNewFiles, database_has_fingerprints(ulNewFiles));
  auto t3 = clock::now();
  resolve_duplicates(script, ulNewFiles);
  int rc = close_script(script);
  auto t4 = clock::now();
  std::fprintf(stderr, "phases ms: settings+db %.1f  walk %.1f  content %.1f  resolve %.1f  total %.1f\n", ms(t0, t1),
               ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t0, t4));
  return rc;
}
