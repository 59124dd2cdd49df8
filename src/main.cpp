// twinsweep: finds files with identical content and removes the redundant copies.
// Everything is steered by TWINSWEEP.CFG in the current directory; the only
// arguments are --help and --version (src/args.cpp).
#include <new>

#include "twinsweep/args.h"
#include "twinsweep/run.h"
#include "twinsweep/runguard.h"
#include "twinsweep/switches.h"

int main(int argc, char **argv) {
  read_switches(); // before anything they steer is made
  open_standard_streams();
  // Out of memory, the run ends where the allocation failed, on any thread:
  // no exception to unwind (itself an allocation that can fail).
  std::set_new_handler([] { end_out_of_memory(); });
  if (const int rc = handle_arguments(argc, argv); rc >= 0)
    return rc;
  catch_interrupts();
  if (lock_working_directory() != 0)
    return 1;
  try {
    Run run; // its end joins every thread and closes every descriptor of the run
    return run_stages(run.state());
  } catch (const std::bad_alloc &) { // a large buffer's mapping that failed
    end_out_of_memory();             // the run is over: its end has removed the script's work file
  }
}
