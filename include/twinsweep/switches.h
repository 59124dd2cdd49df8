// Switches that turn one speed mechanism off each, for benchmarks: read from
// the environment once, before the run starts. Results never depend on them,
// only the time a run takes.
#pragma once

struct SWITCHES {
  bool bNoHeadStart = false;   // TWINSWEEP_NO_HEADSTART: nothing is read during the walk
  bool bNoRings = false;       // TWINSWEEP_NO_RINGS: opens, reads and closes one call each
  bool bNoHugePages = false;   // TWINSWEEP_NO_HUGEPAGES: large buffers in small pages
  bool bNoSharedLooks = false; // TWINSWEEP_NO_SHAREDLOOKS: the walk looks at every file itself
  bool bNoMd5Mb = false;       // TWINSWEEP_NO_MD5MB: MD5 one file at a time, the scalar code
};

// Process-wide; all off (every mechanism on) until read_switches.
extern SWITCHES switches;

// Reads the switches from the environment: a variable set to anything but
// empty or "0" turns its mechanism off.
void read_switches();
