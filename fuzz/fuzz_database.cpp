// The database reader on arbitrary file content: every line either makes exactly
// the record its rules give, or (path over 259 bytes, fingerprint over 34 bytes,
// a NUL in either) is refused whole; nothing is ever cut or written past a field.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "twinsweep/database.h"
#include "twinsweep/filetab.h"
#include "twinsweep/strings.h"
#include "twinsweep/twinsweep.h"

namespace {

fuzz::MemFile datFile;

bool fits(const std::string &s, std::size_t cch) { return s.size() < cch && s.find('\0') == std::string::npos; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  reset_state();
  read_database(datFile.set(data, size));

  std::uint32_t n = 0;
  for (const std::string &line : fuzz::split_lines(data, size)) {
    const std::string path = strcpyb(get_token(line, ";", 1, 0));
    const std::string check = strcpyb(get_token(line, ";", 2, 0));
    if (!fits(path, CCH_PATH) || !fits(check, CCH_CHECK))
      continue;
    fuzz::check(n < numfiles, "a line that fits made no record");
    const FILEREC &rec = filetab[n];
    fuzz::check(std::memchr(rec.szFilename, 0, CCH_PATH) && path == rec.szFilename, "record path");
    fuzz::check(std::memchr(rec.szCheck, 0, CCH_CHECK) && check == rec.szCheck, "record fingerprint");
    fuzz::check(rec.id.bValid == 0 || rec.id.bValid == 1, "record identity");
    ++n;
  }
  fuzz::check(n == numfiles, "more records than lines that fit");
  return 0;
}
