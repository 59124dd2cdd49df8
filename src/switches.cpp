// Benchmark switches, read once from the environment.
#include "twinsweep/switches.h"

#include <cstdlib>
#include <cstring>

SWITCHES switches;

namespace {

// Unset, empty and exactly "0" are off; any other value is on, even "no" or "00".
bool set(const char *name) {
  const char *v = std::getenv(name);
  return v && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

} // namespace

// Must run before thread_uring is first called: a ring already up stays in use.
void read_switches() {
  switches.bNoHeadStart = set("TWINSWEEP_NO_HEADSTART");
  switches.bNoRings = set("TWINSWEEP_NO_RINGS");
  switches.bNoHugePages = set("TWINSWEEP_NO_HUGEPAGES");
  switches.bNoSharedLooks = set("TWINSWEEP_NO_SHAREDLOOKS");
  switches.bNoMd5Mb = set("TWINSWEEP_NO_MD5MB");
}
