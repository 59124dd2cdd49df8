// What guards a run from outside: one run at a time in a working directory, and
// an interrupt that ends the run at a point where nothing is left half done.
#pragma once

// Takes an exclusive lock on the working directory for the rest of the process.
// Returns 0; or 1 after a message when another twinsweep run holds it (nothing
// may happen then). Where the file system offers no locks, the run goes on after
// a warning.
int lock_working_directory();

// From now on SIGINT, SIGTERM and SIGHUP only note that the run is to stop; a
// second signal of the same kind ends the process at once, or when the step
// held (below) is over.
void catch_interrupts();

// Between these two, a second signal waits: a step that must not stop half way
// (a copy moved aside, and its removal named) completes first. Not nested; one
// thread at a time.
void hold_interrupts();
void release_interrupts();

// The signal that asked the run to stop, or 0. The stages look at it between
// files, directories and removals, and end early.
int interrupted();

// "SIGINT", "SIGTERM" or "SIGHUP" ("a signal" for any other).
const char *signal_name(int sig);
