// The file handler: every entry the walk reports comes here; files whose
// extension is listed and that open as regular files are recorded, with their
// identity, size and times.
#pragma once

#include <cstdint>
#include <string>

void ProcessFileName(const char *szFileN);

// The directory whose entries the walk reports: its descriptor (-1 when none),
// its path as the walk writes it (empty or ending in '/'), and its dirtab index.
// The handler opens entries from it, never by their whole path again. The walk
// tells it each time it enters one, and {-1, "", 0} when it leaves.
struct WALKDIR {
  int fd;
  const char *szPath;
  std::uint32_t ulDir;
};
void handler_enter_dir(const WALKDIR &wd);

// The names of the files the walk is about to report from that directory, in
// order, each ended by '\0'. Where there are workers, one of them looks at the
// later ones while the walk reports the earlier ones.
void handler_will_report(std::string names);

// 1 when the extension of a path (the text after its last ".") is listed in
// FILENAMES: only such files take part.
int takes_part(const char *szPath);
