// Settings loader: one key=value per line, keys matched by their beginning.
#include "twinsweep/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

#include "settings_hints.h"

SETTINGS settings;

int read_line(FILE *stream, std::string &line, std::size_t cbMax) {
  line.clear();
  int c = 0;
  bool any = false, cut = false;
  while ((c = getc_unlocked(stream)) != EOF) {
    any = true;
    if (c == '\n')
      break;
    if (line.size() < cbMax)
      line.push_back(static_cast<char>(c));
    else
      cut = true; // read past, never held: a line can be larger than memory
  }
  if (!any)
    return 0;
  if (c == '\n' && !cut && !line.empty() && line.back() == '\r')
    line.pop_back();
  return cut ? 2 : 1;
}

void lower_ascii(char *text) {
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z')
      *text = static_cast<char>(*text - 'A' + 'a');
}

namespace {

bool starts_with_yes(const std::string &value) { return value.rfind("YES", 0) == 0 || value.rfind("yes", 0) == 0; }

// A list too long for its field stops the run: a cut KILLONLY list could widen
// what is deleted, a cut directory list scans somewhere else.
int set_list(char (&field)[CCH_LIST], const std::string &value, const char *key, long lineno, const char *szFile) {
  if (set_field(field, value) == 0)
    return 0;
  if (value.find('\0') != std::string::npos)
    std::fprintf(stderr, "twinsweep: %s line %ld: the %s value contains a NUL byte; run stopped\n", szFile, lineno,
                 key);
  else
    std::fprintf(stderr, "twinsweep: %s line %ld: the %s value is longer than %zu bytes; run stopped\n", szFile, lineno,
                 key, CCH_LIST - 1);
  return 1;
}

// --- Diagnostics ---------------------------------------------------------------
// They only speak on standard error; what is read and stored stays as above.

constexpr const char *KEY_WORDS[] = {"DIRECTORIES", "FILENAMES", "KILLONLY", "RECURSIVE", "UNATTENDED"};
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// A file of garbage would otherwise bury every other message.
constexpr long MAX_IGNORED_REPORTED = 10;

const char *key_word_of(const std::string &key) {
  for (const char *word : KEY_WORDS)
    if (key.rfind(word, 0) == 0)
      return word;
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Edits (insertions, deletions, substitutions, swaps of neighbours) between a
// and b; short texts only.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The key word an upper-case key that sets none was most likely meant to be:
// one it begins like (DIRECTORY, KILL, FILE) or one a slip or two away from it
// (UNATENDED, RECURSVE); nullptr when none is.
const char *close_key_word(std::string_view key) {
  while (!key.empty() && key.back() == ' ')
    key.remove_suffix(1);
  if (key.size() < 3 || key.size() > 40)
    return nullptr;
  const char *best = nullptr;
  std::size_t bestDistance = 3;
  for (const char *word : KEY_WORDS) {
    const std::string_view w = word;
    std::size_t common = 0;
    while (common < key.size() && common < w.size() && key[common] == w[common])
      ++common;
    // The words start with different letters: a shared start names one of them.
    if (common >= 4 || (common == key.size() && common >= 3))
      return word;
    if (key.size() >= 5) {
      const std::size_t distance = edit_distance(key, w);
      if (distance < bestDistance) {
        best = word;
        bestDistance = distance;
      }
    }
  }
  return best;
}

// Nothing worth a warning: blanks only, or a comment with blanks in front of it;
// a byte-order mark in front of such a first line changes nothing either.
bool looks_empty_or_comment(std::string_view line, long lineno) {
  if (lineno == 1 && line.substr(0, UTF8_BOM.size()) == UTF8_BOM)
    line.remove_prefix(UTF8_BOM.size());
  std::size_t i = 0;
  while (i < line.size() && (is_blank(line[i]) || line[i] == '\r'))
    ++i;
  return i == line.size() || line[i] == '#';
}

// Why an ignored line would have set a key, when a byte-order mark, what stands
// in front of the key or its case is all that is in the way; "" otherwise.
std::string near_miss(std::string_view line, long lineno) {
  std::vector<const char *> reasons;
  if (lineno == 1 && line.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    line.remove_prefix(UTF8_BOM.size());
    reasons.push_back("the file starts with a UTF-8 byte-order mark; save it without one");
  }
  std::size_t blanks = 0;
  while (blanks < line.size() && is_blank(line[blanks]))
    ++blanks;
  if (blanks > 0) {
    line.remove_prefix(blanks);
    reasons.push_back("the key must start the line, with nothing in front of it");
  }
  std::string key = get_token(line, "=", 1, 0);
  const char *word = key_word_of(key);
  if (!word) {
    std::string upper = key;
    for (char &c : upper)
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    word = key_word_of(upper);
    if (!word)
      word = close_key_word(upper);
    if (upper != key)
      reasons.push_back("keys are case-sensitive");
  }
  if (!word)
    return "";
  std::string hint = std::string(" (did you mean ") + word + "?";
  for (std::size_t i = 0; i < reasons.size(); ++i)
    hint += std::string(i == 0 ? " " : "; ") + reasons[i];
  return hint + ")";
}

// The directory a settings file is looked for in, for a message.
std::string directory_of(const char *szFile) {
  std::string path = szFile;
  const std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  if (dir.empty() || dir[0] != '/') {
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE)
        return dir.empty() ? "the current directory" : dir;
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    dir = dir.empty() ? cwd : cwd + "/" + dir;
  }
  return dir;
}

// With a database, a run that scans nothing still loads and checks it: that is
// a use, not a mistake, so "nothing to scan" is not said then.
bool database_beside(const char *szFile) {
  std::string path = szFile;
  const std::size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + DATABASE_FILE;
  return ::access(path.c_str(), F_OK) == 0;
}

// A flag value meant as "on" that the yes rule reads as off: Yes, true, 1, on, y.
bool reads_as_on(const std::string &value) {
  std::string lower = value;
  lower_ascii(lower.data());
  return lower.rfind("yes", 0) == 0 || lower == "y" || lower == "true" || lower == "on" || lower == "1" ||
         lower == "enable" || lower == "enabled";
}

// Where a key was last set, and to what: what the run goes by.
struct LASTSET {
  long lineno = 0;
  std::string value;
};

void note_flag(std::vector<VALUE_NOTE> &notes, const char *szFile, const char *key, const LASTSET &set) {
  if (set.lineno != 0 && !starts_with_yes(set.value) && reads_as_on(set.value))
    notes.push_back({set.lineno, std::string(szFile) + " line " + std::to_string(set.lineno) + ": " + key + "=" +
                                     shown(set.value) + " turns " + key +
                                     " off: a flag is on only when its value begins with yes or YES"});
}

// List elements with a blank at either end: the blank is part of the element (a
// directory "pics " is not "pics"), and only the last element is trimmed.
void note_blanks(std::vector<VALUE_NOTE> &notes, const char *szFile, const char *key, const LASTSET &set,
                 bool bBlankOnlyIgnored) {
  const int count = get_number_of_tokens(set.value, ";");
  for (int t = 1; t <= count; ++t) {
    const std::string element = get_token(set.value, ";", t, 0);
    const bool bFront = !element.empty() && element.front() == ' ';
    const bool bBack = !element.empty() && element.back() == ' ';
    if ((!bFront && !bBack) || (bBlankOnlyIgnored && strcpyb(element).empty()))
      continue;
    const char *where = bFront && bBack ? "at both ends" : bFront ? "at its start" : "at its end";
    notes.push_back({set.lineno, std::string(szFile) + " line " + std::to_string(set.lineno) + ": the " + key +
                                     " element '" + shown(element) + "' has a blank " + where +
                                     ", which is part of it; write no blanks around ';'"});
  }
}

} // namespace

int read_settings(const char *szFile) {
  FILE *cfg = nullptr;
  const int errOpen = open_regular(szFile, &cfg);
  if (cfg) {
    std::string line;
    long lineno = 0;
    LASTSET directories, files, killOnly, recursive, unattended;
    long ignored = 0, lastIgnored = 0;
    int rc = 0;
    int got = 0;
    while (rc == 0 && (got = read_line(cfg, line)) != 0) {
      ++lineno;
      if (!line.empty() && line[0] == '#')
        continue;
      std::string key = get_token(line, "=", 1, 0);
      std::string value = get_token(line, "=", 2, 0);
      // Of a line cut short only the fields that end before the cut are known.
      if (got == 2 && std::count(line.begin(), line.end(), '=') < 2 &&
          std::any_of(std::begin(KEY_WORDS), std::end(KEY_WORDS),
                      [&key](const char *word) { return key.rfind(word, 0) == 0; })) {
        std::fprintf(stderr, "twinsweep: %s line %ld is longer than %zu bytes; run stopped\n", szFile, lineno,
                     CCH_LINE_MAX);
        rc = 1;
      } else if (key.rfind("DIRECTORIES", 0) == 0) {
        rc = set_list(settings.szDirectories, value, "DIRECTORIES", lineno, szFile);
        directories = {lineno, value};
      } else if (key.rfind("FILENAMES", 0) == 0) {
        rc = set_list(settings.szFiles, value, "FILENAMES", lineno, szFile);
        lower_ascii(settings.szFiles);
        files = {lineno, value};
      } else if (key.rfind("KILLONLY", 0) == 0) {
        rc = set_list(settings.szKillOnlyDir, value, "KILLONLY", lineno, szFile);
        killOnly = {lineno, value};
      } else if (key.rfind("RECURSIVE", 0) == 0) {
        settings.bRecursive = starts_with_yes(value);
        recursive = {lineno, value};
      } else if (key.rfind("UNATTENDED", 0) == 0) {
        settings.bUnattended = starts_with_yes(value);
        unattended = {lineno, value};
      } else if (!looks_empty_or_comment(line, lineno)) {
        if (++ignored <= MAX_IGNORED_REPORTED)
          std::fprintf(stderr, "twinsweep: %s line %ld ignored: no key at its start%s\n", szFile, lineno,
                       near_miss(line, lineno).c_str());
        lastIgnored = lineno;
      }
    }
    if (rc == 0 && std::ferror(cfg))
      std::fprintf(stderr, "twinsweep: cannot read %s: %s; nothing after line %ld was read\n", szFile,
                   std::strerror(errno), lineno);
    if (ignored > MAX_IGNORED_REPORTED)
      std::fprintf(stderr, "twinsweep: %s: %ld more lines ignored, the last of them line %ld\n", szFile,
                   ignored - MAX_IGNORED_REPORTED, lastIgnored);
    std::fclose(cfg);
    if (rc != 0)
      return rc;
    if (settings.szDirectories[0] == '\0' && !database_beside(szFile)) {
      if (directories.lineno == 0)
        std::fprintf(stderr, "twinsweep: %s sets no DIRECTORIES; nothing to scan\n", szFile);
      else
        std::fprintf(stderr, "twinsweep: %s line %ld: DIRECTORIES is empty; nothing to scan\n", szFile,
                     directories.lineno);
    }
    std::vector<VALUE_NOTE> notes;
    // With nothing to scan that was said already.
    if (settings.szDirectories[0] != '\0' && settings.szFiles[0] == '\0') {
      const std::string what =
          files.lineno == 0 ? std::string(szFile) + " sets no FILENAMES"
                            : std::string(szFile) + " line " + std::to_string(files.lineno) + ": FILENAMES is empty";
      notes.push_back({files.lineno, what + "; no file takes part but those whose path ends in '.'"});
    }
    note_blanks(notes, szFile, "DIRECTORIES", directories, false);
    note_blanks(notes, szFile, "KILLONLY", killOnly, true);
    note_path_slips(notes, szFile, "DIRECTORIES", directories.lineno, directories.value);
    note_path_slips(notes, szFile, "KILLONLY", killOnly.lineno, killOnly.value);
    note_wildcards(notes, szFile, files.lineno, files.value);
    note_comment(notes, szFile, "DIRECTORIES", directories.lineno, directories.value);
    note_comment(notes, szFile, "FILENAMES", files.lineno, files.value);
    note_comment(notes, szFile, "KILLONLY", killOnly.lineno, killOnly.value);
    note_comment(notes, szFile, "RECURSIVE", recursive.lineno, recursive.value);
    note_comment(notes, szFile, "UNATTENDED", unattended.lineno, unattended.value);
    // Elements that are blanks only are ignored: with nothing else, nothing can match.
    if (settings.szKillOnlyDir[0] != '\0' &&
        std::string_view(settings.szKillOnlyDir).find_first_not_of("; ") == std::string_view::npos)
      notes.push_back({killOnly.lineno, std::string(szFile) + " line " + std::to_string(killOnly.lineno) +
                                            ": KILLONLY holds no path fragment, only ';' and blanks: kill-only mode "
                                            "is on and no file can go"});
    note_flag(notes, szFile, "RECURSIVE", recursive);
    note_flag(notes, szFile, "UNATTENDED", unattended);
    std::stable_sort(notes.begin(), notes.end(),
                     [](const VALUE_NOTE &a, const VALUE_NOTE &b) { return a.lineno < b.lineno; });
    for (const VALUE_NOTE &n : notes)
      std::fprintf(stderr, "twinsweep: %s\n", n.text.c_str());
  } else if (errOpen != ENOENT) {
    std::fprintf(stderr, "twinsweep: cannot read %s: %s; defaults used\n", szFile, open_reason(errOpen));
  } else {
    const char *slash = std::strrchr(szFile, '/');
    const char *name = slash ? slash + 1 : szFile;
    const std::string other = settings_in_other_case(szFile);
    // Said with a database too: that file was meant to be read.
    if (!other.empty())
      std::fprintf(stderr, "twinsweep: no %s in %s; nothing to scan: %s is there, but the name must be %s (mv %s %s)\n",
                   name, shown(directory_of(szFile)).c_str(), shown(other).c_str(), name, shown(other).c_str(), name);
    else if (!database_beside(szFile)) // most likely started in the wrong directory
      std::fprintf(stderr, "twinsweep: no %s in %s; nothing to scan (the package's example settings: %s)\n", name,
                   shown(directory_of(szFile)).c_str(), EXAMPLE_SETTINGS);
  }
  std::printf("ReadSettings dirs : <%s>\n", settings.szDirectories);
  return 0;
}
