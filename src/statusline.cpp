// The status line's text: fields fitted to a width, the recent rate, sizes in words.
#include "twinsweep/statusline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace {

// The weight of an interval falls to 1/e over this many seconds.
constexpr double TIME_CONSTANT = 3.0;

std::string counted(std::uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Fields of a line, each a bit; a line shows those in its mask.
enum : unsigned {
  NAME = 1,
  LABEL = 2,
  DIRS = 4,
  BYTES = 8,
  FILES = 16,
  RATE_FIELD = 32,
  LEFT = 64,
};

// The fullest line that fits: fields go in the order given until it does. When
// even the last one left does not fit, nothing: a cut figure would mislead.
template <typename Make, std::size_t N>
std::string fitted(const Make &make, const unsigned (&dropOrder)[N], std::size_t width) {
  const std::size_t room = width > 1 ? width - 1 : 0;
  unsigned mask = ~0u;
  std::string line = make(mask);
  for (std::size_t i = 0; i < N && line.size() > room; ++i) {
    mask &= ~dropOrder[i];
    line = make(mask);
  }
  return line.size() <= room ? line : std::string();
}

} // namespace

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024)
    return counted(bytes, "byte", "bytes");
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  // 1048575 bytes read as 1.0 MiB, not as 1024.0 KiB.
  while (value >= 1023.95 && u + 1 < std::size(units)) {
    value /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[u]);
  return text;
}

void rate_note(RATE *rate, double tSec, std::uint64_t ullBytes) {
  if (rate->tFirst < 0) {
    rate->tFirst = rate->tLast = tSec;
    rate->ullLast = ullBytes;
    return;
  }
  const double dt = tSec - rate->tLast;
  // Notes closer together than this say more of the clock than of the reading.
  if (dt < 0.1 || ullBytes < rate->ullLast)
    return;
  const double now = static_cast<double>(ullBytes - rate->ullLast) / dt;
  const double alpha = 1.0 - std::exp(-dt / TIME_CONSTANT);
  rate->dSum += alpha * (now - rate->dSum);
  rate->dWeight += alpha * (1.0 - rate->dWeight);
  rate->tLast = tSec;
  rate->ullLast = ullBytes;
}

double rate_per_sec(const RATE &rate) {
  // The sum starts at 0: divided by the weight it holds, the first seconds are
  // not taken for a slow start.
  if (rate.tFirst < 0 || rate.tLast - rate.tFirst < 1.0 || rate.dWeight <= 0)
    return 0;
  return std::max(0.0, rate.dSum / rate.dWeight);
}

std::string time_left(std::uint64_t secs) {
  if (secs < 60)
    return std::to_string(secs) + " s left";
  if (secs < 3600)
    return std::to_string(secs / 60) + " min " + std::to_string(secs % 60) + " s left";
  return std::to_string(secs / 3600) + " h " + std::to_string(secs / 60 % 60) + " min left";
}

std::string walk_line(std::uint64_t dirs, std::uint64_t files, std::size_t width) {
  const auto make = [&](unsigned mask) {
    std::string line = (mask & NAME) ? "twinsweep: " : "";
    if (mask & LABEL)
      line += "walking: ";
    if (mask & DIRS)
      line += counted(dirs, "directory", "directories") + ", ";
    return line + counted(files, "file", "files");
  };
  static const unsigned order[] = {DIRS, LABEL, NAME};
  return fitted(make, order, width);
}

std::string compare_line(std::uint64_t read, std::uint64_t total, std::uint64_t doneFiles, std::uint64_t totalFiles,
                         double dPerSec, std::size_t width) {
  read = std::min(read, total);
  const std::string percent = std::to_string(total ? read * 100 / total : 100) + "%";
  // Whole seconds, at least 1 while bytes are left: "0 s left" would be wrong.
  const double dLeft = dPerSec > 0 ? static_cast<double>(total - read) / dPerSec : 0;
  const std::uint64_t secsLeft =
      read < total ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::min(std::ceil(dLeft), 1e9))) : 0;
  const auto make = [&](unsigned mask) {
    std::string line = (mask & NAME) ? "twinsweep: " : "";
    if (mask & LABEL)
      line += "comparing: ";
    line += (mask & BYTES) ? human_bytes(read) + " of " + human_bytes(total) + " (" + percent + ")" : percent;
    if (mask & FILES)
      line += ", " + std::to_string(doneFiles) + " of " + std::to_string(totalFiles) + " files";
    if (dPerSec > 0 && (mask & RATE_FIELD))
      line += ", " + human_bytes(static_cast<std::uint64_t>(dPerSec)) + "/s";
    if (dPerSec > 0 && (mask & LEFT))
      line += ", " + time_left(secsLeft);
    return line;
  };
  static const unsigned order[] = {RATE_FIELD, FILES, BYTES, LABEL, NAME, LEFT};
  return fitted(make, order, width);
}
