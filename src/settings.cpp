// Settings loader: one key=value per line, keys matched by their beginning.
#include "twinsweep/settings.h"

#include <cerrno>
#include <cstring>
#include <string_view>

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

bool starts_with_yes(const std::string &value) {
  return value.rfind("YES", 0) == 0 || value.rfind("yes", 0) == 0;
}

// A list too long for its field stops the run: a cut KILLONLY list could widen
// what is deleted, a cut directory list scans somewhere else.
int set_list(char (&field)[CCH_LIST], const std::string &value, const char *key, long lineno,
             const char *szFile) {
  if (set_field(field, value) == 0)
    return 0;
  if (value.find('\0') != std::string::npos)
    std::fprintf(stderr, "twinsweep: %s line %ld: the %s value contains a NUL byte; run stopped\n", szFile, lineno,
                 key);
  else
    std::fprintf(stderr, "twinsweep: %s line %ld: the %s value is longer than %zu bytes; run stopped\n", szFile,
                 lineno, key, CCH_LIST - 1);
  return 1;
}

} // namespace

int read_settings(const char *szFile) {
  FILE *cfg = nullptr;
  const int errOpen = open_regular(szFile, false, &cfg);
  if (cfg) {
    std::string line;
    long lineno = 0;
    int rc = 0;
    while (rc == 0 && read_line(cfg, line)) {
      ++lineno;
      if (!line.empty() && line[0] == '#')
        continue;
      std::string key = get_token(line, "=", 1, 0);
      std::string value = get_token(line, "=", 2, 0);
      if (key.rfind("DIRECTORIES", 0) == 0) {
        rc = set_list(settings.szDirectories, value, "DIRECTORIES", lineno, szFile);
      } else if (key.rfind("FILENAMES", 0) == 0) {
        rc = set_list(settings.szFiles, value, "FILENAMES", lineno, szFile);
        lower_ascii(settings.szFiles);
      } else if (key.rfind("KILLONLY", 0) == 0) {
        rc = set_list(settings.szKillOnlyDir, value, "KILLONLY", lineno, szFile);
      } else if (key.rfind("RECURSIVE", 0) == 0) {
        settings.bRecursive = starts_with_yes(value);
      } else if (key.rfind("UNATTENDED", 0) == 0) {
        settings.bUnattended = starts_with_yes(value);
      }
    }
    if (rc == 0 && std::ferror(cfg))
      std::fprintf(stderr, "twinsweep: cannot read %s: %s; nothing after line %ld was read\n", szFile,
                   std::strerror(errno), lineno);
    std::fclose(cfg);
    if (rc != 0)
      return rc;
  } else if (errOpen != ENOENT) {
    std::fprintf(stderr, "twinsweep: cannot read %s: %s; defaults used\n", szFile, open_reason(errOpen));
  }
  std::printf("ReadSettings dirs : <%s>\n", settings.szDirectories);
  return 0;
}
