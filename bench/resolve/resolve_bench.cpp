// Time of the duplicate resolution on full 300000-record tables built in memory,
// without files: the last check before each deletion is a no-op and the script
// goes to /dev/null. Prints one line per table shape: the best of several runs,
// in processor time (the machine may be shared) and in wall time.
// Usage: resolve_bench [runs [shape number]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>

#include "twinsweep/resolve.h"
#include "twinsweep/twinsweep.h"

namespace {

int go_ahead(std::uint32_t, std::uint32_t) { return 0; }

void set(std::uint32_t r, const char *dir, std::uint32_t cls, const char *check, FILEID id) {
  FILEREC &rec = filetab[r];
  std::snprintf(rec.szFilename, sizeof rec.szFilename, "/data/%s/file%06u.jpg", dir, r);
  std::snprintf(rec.szCheck, sizeof rec.szCheck, "%s", check);
  rec.ulClass = cls;
  rec.id = id;
  rec.llSize = 1;
}

std::string text(std::uint32_t content) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", content);
  return buf;
}

struct Shape {
  const char *name;
  const char *killOnly;
  std::function<std::uint32_t()> fill; // fills filetab, returns ulNewFiles
};

// Scanned records with random contents among `contents`, after `db` database
// records; every file distinct unless `ids` is smaller than the record count.
std::uint32_t random_table(std::uint32_t db, std::uint32_t contents, std::uint32_t ids, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::uint32_t r = 0; r < MAXFILES; ++r) {
    if (r < db) {
      const std::uint32_t c = 1 + rng() % contents;
      set(r, "archive", 0, text(c).c_str(), FILEID{1, 2, 1000000 + r});
    } else {
      const std::uint32_t file = rng() % ids;
      const std::uint32_t c = 1 + file % contents;
      set(r, rng() % 2 ? "old" : "new", c, text(c).c_str(), FILEID{1, 1, file});
    }
  }
  numfiles = MAXFILES;
  return db;
}

} // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  if (!std::freopen("/dev/null", "w", stdout))
    return 1;
  const Shape shapes[] = {
      {"random contents, 30000 db records", "", [] { return random_table(30000, 100000, MAXFILES, 1); }},
      {"random contents, 30000 db records, kill-only", "old", [] { return random_table(30000, 100000, MAXFILES, 1); }},
      {"one content, 300000 copies", "", [] { return random_table(0, 1, MAXFILES, 2); }},
      {"one content, 300000 copies, kill-only", "old", [] { return random_table(0, 1, MAXFILES, 2); }},
      {"one file, 300000 hard links", "", [] { return random_table(0, 1, 1, 3); }},
      {"one file, 300000 hard links, kill-only", "/", [] { return random_table(0, 1, 1, 3); }},
      {"each file found twice", "", [] { return random_table(0, 50000, MAXFILES / 2, 4); }},
      {"each file found twice, kill-only", "/", [] { return random_table(0, 50000, MAXFILES / 2, 4); }},
      {"150000 db records and 150000 copies of one content, kill-only", "old",
       [] { return random_table(MAXFILES / 2, 1, MAXFILES, 5); }},
  };
  double worst = 0;
  int number = 0;
  for (const Shape &shape : shapes) {
    if (only >= 0 && number++ != only)
      continue;
    double best = 1e9, bestWall = 1e9;
    for (int n = 0; n < runs; ++n) {
      reset_state();
      std::snprintf(settings.szKillOnlyDir, sizeof settings.szKillOnlyDir, "%s", shape.killOnly);
      const std::uint32_t ulNewFiles = shape.fill();
      pfnRecheck = go_ahead;
      FILE *script = std::fopen("/dev/null", "w");
      const auto start = std::chrono::steady_clock::now();
      const std::clock_t cpuStart = std::clock();
      resolve_duplicates(script, ulNewFiles);
      const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fclose(script);
      best = cpu < best ? cpu : best;
      bestWall = wall < bestWall ? wall : bestWall;
    }
    worst = best > worst ? best : worst;
    std::fprintf(stderr, "%-64s %7.3f s cpu %7.3f s wall\n", shape.name, best, bestWall);
  }
  std::fprintf(stderr, "slowest: %.3f s cpu\n", worst);
  return 0;
}
