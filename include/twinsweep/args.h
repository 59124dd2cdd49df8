// The command line. twinsweep is steered by TWINSWEEP.CFG alone, but a person
// who types --help or an option expects that, not a run of the settings that
// happen to lie in the current directory (which may remove files).
#pragma once

// Looks at the arguments before anything else is done. Returns -1 when there
// are none: the run goes on. Otherwise the exit status, with nothing created,
// read or removed: 0 after the usage (--help, -h) or the version (--version) on
// standard output; 2 after one line on standard error for any other argument;
// 1 when standard output could not be written.
int handle_arguments(int argc, char **argv);
