// What guards a run from outside: one run at a time in a working directory, and
// an interrupt that ends the run at a point where nothing is left half done.
#pragma once

// Takes an exclusive lock on the working directory for the rest of the process.
// Returns 0; or 1 after a message when another twinsweep run holds it (nothing
// may happen then). Where the file system offers no locks, the run goes on after
// a warning.
int lock_working_directory();

// From now on SIGINT, SIGTERM and SIGHUP only note that the run is to stop; a
// second signal of the same kind ends the process at once, as the signal would,
// after removing the work names set below, or when the step held (below) is over.
void catch_interrupts();
// The threads of the pool call it: the signals are taken by the main thread
// alone, which sets the work names.
void block_interrupts_here();

// The run's own files that have a name only while they are written (the
// script's work file, the header on its way in place): a process ended at once
// (a second signal, out of memory) removes them. name nullptr: none.
enum WorkSlot { WORK_HEADER, WORK_SCRIPT, WORK_SLOTS };
void set_work_name(int slot, const char *name);

// First thing in main: descriptors 0 to 2, when closed, are opened on
// /dev/null, so that no file of the run takes one of them.
void open_standard_streams();
// Whether standard error was closed when the process started.
bool error_stream_was_closed();

// A removal could not be named on standard error, the record of what unattended
// mode removed: none starts after it.
void stop_removals();
bool removals_stopped();

// Out of memory: one line on standard error, the work names removed, exit
// status 1 at once, from any thread; nothing else runs after it.
[[noreturn]] void end_out_of_memory();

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
