// Hints about settings that read otherwise than they were most likely meant:
// they only speak on standard error, the values stay as read.
#pragma once

#include <string>
#include <vector>

// Where the Debian package puts the example settings, every key explained.
constexpr const char *EXAMPLE_SETTINGS = "/usr/share/doc/twinsweep/TWINSWEEP.CFG.example";

// A warning about a value, with the line it stands on, so that the warnings can
// be told in line order.
struct VALUE_NOTE {
  long lineno;
  std::string text;
};

// A value set on line lineno of szFile by key (nothing when lineno is 0): a
// comment written after it (" #") is part of it.
void note_comment(std::vector<VALUE_NOTE> &notes, const char *szFile, const char *key, long lineno,
                  const std::string &value);

// The elements of a list of paths or path fragments (DIRECTORIES, KILLONLY) in
// quotes, which are part of the name, or starting with '~', which is not
// expanded.
void note_path_slips(std::vector<VALUE_NOTE> &notes, const char *szFile, const char *key, long lineno,
                     const std::string &value);

// FILENAMES elements such as "*" or "*.*": there are no wildcards.
void note_wildcards(std::vector<VALUE_NOTE> &notes, const char *szFile, long lineno, const std::string &value);

// The name of an entry beside the missing settings file szFile that differs
// from it in case alone (twinsweep.cfg), the first in byte order; "" when none.
std::string settings_in_other_case(const char *szFile);
