// twinsweep: finds files with identical content and removes the redundant copies.
// Everything is steered by TWINSWEEP.CFG in the current directory; arguments are ignored.
#include "twinsweep/content.h"
#include "twinsweep/database.h"
#include "twinsweep/resolve.h"
#include "twinsweep/run.h"
#include "twinsweep/runguard.h"
#include "twinsweep/script.h"
#include "twinsweep/settings.h"
#include "twinsweep/summary.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/walk.h"

int main() {
  catch_interrupts();
  if (lock_working_directory() != 0)
    return 1;
  FILE *script = nullptr;
  if (open_script(&script) != 0)
    return 1;
  if (read_settings(SETTINGS_FILE) != 0) {
    discard_script(script);
    return 1;
  }
  read_database(DATABASE_FILE);
  const std::uint32_t ulNewFiles = numfiles;
  scan_directories();
  assign_content_classes(ulNewFiles, database_has_fingerprints(ulNewFiles));
  resolve_duplicates(script, ulNewFiles);
  // Every stage ends early after an interrupt: a script it cut short is not put in place.
  const int iSignal = interrupted();
  int rcScript = 1;
  if (iSignal != 0)
    discard_script(script);
  else
    rcScript = close_script(script);
  const int rcOutput = close_output();
  print_summary(ulNewFiles, rcScript == 0, iSignal);
  if (iSignal != 0)
    return 128 + iSignal;
  return rcScript != 0 || rcOutput != 0 ? 1 : 0;
}
