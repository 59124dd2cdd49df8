// What a run holds besides the process-wide settings, filetab, dirtab and
// numfiles: the resolution's tables, the directories the removals keep open, and
// the script being written. A Run (run.h) owns one and hands it to the stages;
// only src/ includes this.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

struct Resolution;
struct ResolutionDeleter {
  void operator()(Resolution *p) const; // pairs.cpp
};
struct LastLook;
struct LastLookDeleter {
  void operator()(LastLook *p) const; // removal.cpp
};

struct RUNSTATE {
  std::unique_ptr<Resolution, ResolutionDeleter> resolution; // which files went, which pairs were passed over
  std::unique_ptr<LastLook, LastLookDeleter> lastLook;       // directories kept open between deletions
  FILE *script = nullptr;  // the script being written, until it is put in place or discarded
  std::string sScriptWork; // its work name; empty while it has none (O_TMPFILE) or none is open
};

// A stage's part of the run it was handed, made at its first use (T complete there).
template <class T, class D> T &part_of_run(std::unique_ptr<T, D> &part) {
  if (!part)
    part.reset(new T); // NOLINT(cppcoreguidelines-owning-memory): the run owns it
  return *part;
}
