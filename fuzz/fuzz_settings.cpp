// The settings reader on arbitrary file content: it must never overrun a field,
// and what it stores must follow the file's rules line by line.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "twinsweep/settings.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

namespace {

fuzz::MemFile cfgFile;

struct Expected {
  std::string dirs, files, kill;
  int recursive = 0, unattended = 0;
  int rc = 0;
};

bool begins(const std::string &s, const char *word) { return s.compare(0, std::strlen(word), word) == 0; }
bool yes(const std::string &v) { return begins(v, "YES") || begins(v, "yes"); }

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A list value that does not fit its field whole (too long, or holding a NUL that
// would cut it) stops the reading at that line.
bool fits(const std::string &v) { return v.size() < CCH_LIST && v.find('\0') == std::string::npos; }

Expected model(const std::uint8_t *data, std::size_t size) {
  Expected e;
  for (const std::string &line : fuzz::split_lines(data, size)) {
    if (!line.empty() && line[0] == '#')
      continue;
    const std::string key = get_token(line, "=", 1, 0);
    const std::string value = get_token(line, "=", 2, 0);
    std::string *list = nullptr;
    if (begins(key, "DIRECTORIES"))
      list = &e.dirs;
    else if (begins(key, "FILENAMES"))
      list = &e.files;
    else if (begins(key, "KILLONLY"))
      list = &e.kill;
    else if (begins(key, "RECURSIVE"))
      e.recursive = yes(value);
    else if (begins(key, "UNATTENDED"))
      e.unattended = yes(value);
    if (list) {
      if (!fits(value)) {
        e.rc = 1;
        return e;
      }
      *list = list == &e.files ? lower(value) : value;
    }
  }
  return e;
}

bool field_is(const char (&field)[CCH_LIST], const std::string &want) {
  return std::memchr(field, 0, CCH_LIST) != nullptr && want == field;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  reset_state();
  const int rc = read_settings(cfgFile.set(data, size));
  const Expected e = model(data, size);
  fuzz::check(rc == e.rc, "read_settings result");
  if (rc != 0)
    return 0; // the run stops; what the fields hold no longer matters
  fuzz::check(field_is(settings.szDirectories, e.dirs), "DIRECTORIES");
  fuzz::check(field_is(settings.szFiles, e.files), "FILENAMES");
  fuzz::check(field_is(settings.szKillOnlyDir, e.kill), "KILLONLY");
  fuzz::check(settings.bRecursive == e.recursive, "RECURSIVE");
  fuzz::check(settings.bUnattended == e.unattended, "UNATTENDED");
  return 0;
}
