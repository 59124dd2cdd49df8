// twinsweep: finds files with identical content and removes the redundant copies.
// Everything is steered by TWINSWEEP.CFG in the current directory; arguments are ignored.
#include "twinsweep/run.h"
#include "twinsweep/runguard.h"

int main() {
  catch_interrupts();
  if (lock_working_directory() != 0)
    return 1;
  Run run; // its end joins every thread and closes every descriptor of the run
  return run_stages();
}
