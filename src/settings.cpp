// Settings loader: one key=value per line, keys matched by their beginning.
#include "twinsweep/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "twinsweep/database.h"
#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

SETTINGS settings;

int read_line(FILE *stream, std::string &line) {
  line.clear();
  int c = 0;
  bool any = false;
  while ((c = std::getc(stream)) != EOF) {
    any = true;
    if (c == '\n')
      break;
    line.push_back(static_cast<char>(c));
  }
  if (!any)
    return 0;
  if (c == '\n' && !line.empty() && line.back() == '\r')
    line.pop_back();
  return 1;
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
    for (char &c : key)
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    word = key_word_of(key);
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

} // namespace

int read_settings(const char *szFile) {
  FILE *cfg = nullptr;
  const int errOpen = open_regular(szFile, false, &cfg);
  if (cfg) {
    std::string line;
    long lineno = 0;
    long directoriesLine = 0; // the line that last set DIRECTORIES
    long ignored = 0, lastIgnored = 0;
    int rc = 0;
    while (rc == 0 && read_line(cfg, line)) {
      ++lineno;
      if (!line.empty() && line[0] == '#')
        continue;
      std::string key = get_token(line, "=", 1, 0);
      std::string value = get_token(line, "=", 2, 0);
      if (key.rfind("DIRECTORIES", 0) == 0) {
        rc = set_list(settings.szDirectories, value, "DIRECTORIES", lineno, szFile);
        directoriesLine = lineno;
      } else if (key.rfind("FILENAMES", 0) == 0) {
        rc = set_list(settings.szFiles, value, "FILENAMES", lineno, szFile);
        lower_ascii(settings.szFiles);
      } else if (key.rfind("KILLONLY", 0) == 0) {
        rc = set_list(settings.szKillOnlyDir, value, "KILLONLY", lineno, szFile);
      } else if (key.rfind("RECURSIVE", 0) == 0) {
        settings.bRecursive = starts_with_yes(value);
      } else if (key.rfind("UNATTENDED", 0) == 0) {
        settings.bUnattended = starts_with_yes(value);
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
      if (directoriesLine == 0)
        std::fprintf(stderr, "twinsweep: %s sets no DIRECTORIES; nothing to scan\n", szFile);
      else
        std::fprintf(stderr, "twinsweep: %s line %ld: DIRECTORIES is empty; nothing to scan\n", szFile,
                     directoriesLine);
    }
  } else if (errOpen != ENOENT) {
    std::fprintf(stderr, "twinsweep: cannot read %s: %s; defaults used\n", szFile, open_reason(errOpen));
  } else if (!database_beside(szFile)) {
    // Most likely started in the wrong directory.
    const char *slash = std::strrchr(szFile, '/');
    std::fprintf(stderr, "twinsweep: no %s in %s; nothing to scan\n", slash ? slash + 1 : szFile,
                 shown(directory_of(szFile)).c_str());
  }
  std::printf("ReadSettings dirs : <%s>\n", settings.szDirectories);
  return 0;
}
