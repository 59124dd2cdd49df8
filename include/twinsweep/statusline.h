// The status line's text, made from values given: its fields fitted to a
// terminal's width, and the recent rate of reading. No clock and no state of
// the run here (progress.cpp has them), so that every case can be given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "2.9 KiB", or "512 bytes" below one KiB.
std::string human_bytes(std::uint64_t bytes);

// The rate of reading over the last seconds: each interval between two notes
// weighs by how recent it is (an exponential weight, a few seconds' time
// constant), so that a rate that changes shows within seconds, not after a
// run's worth of the old rate.
struct RATE {
  double tFirst = -1;        // the first note, in seconds (-1: none yet)
  double tLast = 0;          // the last note that weighed
  std::uint64_t ullLast = 0; // bytes read at it
  double dSum = 0;           // the weighted rate, not yet divided by dWeight
  double dWeight = 0;        // how much of the weight the intervals so far hold (0 to 1)
};
// Bytes read so far (a count that only grows) at time tSec, from any clock
// that only goes forward.
void rate_note(RATE *rate, double tSec, std::uint64_t ullBytes);
// Bytes a second, or 0 while the notes span less than a second.
double rate_per_sec(const RATE &rate);

// "8 s left", "2 min 5 s left", "1 h 3 min left".
std::string time_left(std::uint64_t secs);

// The line while the walk goes on, and while the comparison reads, at most
// width - 1 characters (a line as wide as the terminal wraps on some). Fields
// that do not fit go, the least useful first: while walking the directory count,
// then the label ("walking: "), then the name ("twinsweep: "); while comparing
// the rate, the file counts, the bytes, the label, the name, then the time left.
// The percent always stays. dPerSec: 0 when unknown (no rate, no time left).
std::string walk_line(std::uint64_t dirs, std::uint64_t files, std::size_t width);
std::string compare_line(std::uint64_t read, std::uint64_t total, std::uint64_t doneFiles, std::uint64_t totalFiles,
                         double dPerSec, std::size_t width);
