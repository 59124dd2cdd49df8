// Hints about settings that read otherwise than they were most likely meant.
#include "settings_hints.h"

#include <dirent.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "twinsweep/diag.h"
#include "twinsweep/strings.h"

namespace {

std::string on_line(const char *szFile, long lineno) {
  return std::string(szFile) + " line " + std::to_string(lineno) + ": ";
}

// Each element of a ';' list that is not empty, without blanks at its ends
// (those have a warning of their own).
template <typename F> void for_each_element(const std::string &value, F &&f) {
  // Tokens count from 1. An element of blanks only is empty once stripped and is skipped, so f may
  // call front() and back() without a check of its own.
  const int count = get_number_of_tokens(value, ";");
  for (int t = 1; t <= count; ++t) {
    const std::string element = strcpyb(get_token(value, ";", t, 0));
    if (!element.empty())
      f(element);
  }
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The path a shell would have made of "~" or "~/...", for the hint; "" when
// HOME says nothing usable or the element names another user's home (~name).
std::string expanded_home(const std::string &element) {
  const char *home = std::getenv("HOME");
  // The caller has already seen the leading '~'. A lone "~" has no second character to test;
  // "~/pics" passes, "~name" does not. A relative HOME is refused, as it would give no full path
  // to suggest.
  if (home == nullptr || home[0] != '/' || (element.size() > 1 && element[1] != '/'))
    return "";
  std::string path = home;
  // The rest of the element brings its own '/', so HOME "/home/u/" and "~/pics" give
  // "/home/u/pics". HOME "/" shrinks to nothing: "~/pics" becomes "/pics", and "~" alone leaves an
  // empty path, which is returned as "/".
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  path += element.substr(1);
  return path.empty() ? "/" : path;
}

} // namespace

void note_comment(std::vector<VALUE_NOTE> &notes, const char *szFile, const char *key, long lineno,
                  const std::string &value) {
  // The '#' counts only after a blank or a tab: "a #b" is noted, while "a#b" and a value that
  // begins with '#' are not.
  if (lineno == 0 || (value.find(" #") == std::string::npos && value.find("\t#") == std::string::npos))
    return;
  notes.push_back({lineno, on_line(szFile, lineno) + "the " + key + " value '" + shown(value) +
                               "' holds a comment, which is part of the value: '#' starts a comment only at the "
                               "start of a line; put the comment on a line of its own"});
}

void note_path_slips(std::vector<VALUE_NOTE> &notes, const char *szFile, const char *key, long lineno,
                     const std::string &value) {
  if (lineno == 0)
    return;
  const char *what = std::strcmp(key, "KILLONLY") == 0 ? "fragment" : "name";
  for_each_element(value, [&](const std::string &element) {
    const std::string head = on_line(szFile, lineno) + "the " + key + " element '" + shown(element) + "' ";
    // One quote at either end is enough, because the list is split at ';' even inside quotes:
    // "a;b" in quotes arrives as two elements with one quote each. A quoted element that also
    // holds '~' gets this note alone.
    if (is_quote(element.front()) || is_quote(element.back())) {
      notes.push_back({lineno, head + "is in quotes, which are part of the " + what +
                                   "; write it without them (a blank in a name needs none)"});
    } else if (element.front() == '~') {
      const std::string path = expanded_home(element);
      notes.push_back({lineno, head +
                                   "starts with '~', which is not expanded to a home directory; write the path "
                                   "out" +
                                   (path.empty() ? std::string() : ": " + shown(path))});
    }
  });
}

void note_wildcards(std::vector<VALUE_NOTE> &notes, const char *szFile, long lineno, const std::string &value) {
  if (lineno == 0)
    return;
  for_each_element(value, [&](const std::string &element) {
    // Noted only when the element consists of '*', '?' and '.' with at least one wildcard among
    // them: "*.*" is, "*.jpg" and "." are not.
    if (element.find_first_not_of("*?.") != std::string::npos || element.find_first_of("*?") == std::string::npos)
      return;
    notes.push_back({lineno, on_line(szFile, lineno) + "the FILENAMES element '" + shown(element) +
                                 "' matches no file: there are no wildcards, a file takes part when its extension "
                                 "occurs in FILENAMES; list the extensions, e.g. FILENAMES=jpg;png"});
  });
}

std::string settings_in_other_case(const char *szFile) {
  const std::string_view path = szFile;
  const std::size_t slash = path.rfind('/');
  // For a file directly under the root the slash itself is kept: "/A.CFG" is looked for in "/",
  // not in an empty name.
  const std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash == 0 ? 1 : slash));
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  DIR *d = ::opendir(dir.c_str());
  // A directory that cannot be read gives the same answer as one without a match: the result only
  // feeds a hint.
  if (d == nullptr)
    return "";
  std::string found;
  while (const struct dirent *entry = ::readdir(d)) {
    const std::string_view entryName = entry->d_name;
    // readdir returns entries in no fixed order, so the smallest name is kept to make the answer
    // repeatable. It is copied into found, since the entry's buffer may be overwritten by the next
    // call.
    if (entryName != name && ::strcasecmp(entry->d_name, name.c_str()) == 0 && (found.empty() || entryName < found))
      found = entryName;
  }
  ::closedir(d);
  return found;
}
