// A status line on standard error, rewritten in place while the run walks and
// reads, when standard error is a terminal; nothing at all otherwise. It tells
// how far the run is and changes nothing it does.
#pragma once

#include <cstdint>

// The walk begins: decides whether a line is drawn at all, and draws the first.
void progress_begin();
// The walk has read a directory (whether or not it holds anything); it reported an entry.
void progress_dir();
void progress_entry();
// Work for the comparison, added before it begins: files and the bytes they hold.
void progress_add_work(std::uint64_t files, std::uint64_t bytes);
// Bytes read from a file; files whose comparison is done. Any thread.
void progress_read(std::uint64_t bytes);
void progress_files_done(std::uint64_t files);
// Erases the line for good.
void progress_end();
// Erases the line until the next update: a line on standard output follows, on
// the same terminal perhaps. From the walk's thread.
void progress_erase();

// Erases the line and keeps it from being drawn until progress_resume(), so
// that a message stands on a line of its own.
void progress_pause();
void progress_resume();

// What the line counts: the bytes the comparison read, the bytes of the files
// it compares, its files done and all of them; the directories the walk read
// (an empty one too) and the files it recorded.
struct PROGRESS_COUNTS {
  std::uint64_t readBytes, totalBytes, doneFiles, totalFiles, dirs, walkFiles;
};
PROGRESS_COUNTS progress_counts();
// Counts as for a terminal whatever standard error is, and draws nothing (tests).
void set_progress_counting(bool bOn);

void reset_progress();
