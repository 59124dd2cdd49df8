// The deletion script: its header put in place first, the whole script written
// under a temporary name by the resolution and put in place when it is complete.
#include "twinsweep/script.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/findfile.h"

#include "state.h"

namespace {

bool is_control(unsigned char c) { return c < 32 || c == 127; }

const char HEX[] = "0123456789abcdef";

} // namespace

void write_script_header(FILE *script) {
  std::fputs("/*                                              */ \n"
             "/* Quorvanteldisbrunace                         */ \n"
             "/*                                              */ \n"
             "/* by oskavendrumlie                            */ \n"
             "/*                                              */ \n",
             script);
}

// Inside a REXX string the path is quoted for sh within double quotes ($ ` \ "
// take a backslash) and every '"' is doubled for REXX. Control bytes cannot stand
// in a REXX string: each run of them becomes a hex string joined with ||.
std::string rexx_command_line(std::string_view path) {
  std::string out = "\"rm -- \"\"";
  bool inString = true;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (is_control(c)) {
      out += inString ? "\" || '" : "";
      inString = false;
      out += HEX[c >> 4];
      out += HEX[c & 0x0f];
      if (i + 1 == path.size() || !is_control(static_cast<unsigned char>(path[i + 1])))
        out += "'x";
      continue;
    }
    if (!inString) {
      out += " || \"";
      inString = true;
    }
    if (c == '$' || c == '`' || c == '\\')
      out += '\\';
    if (c == '"')
      out += "\\\"";
    out += static_cast<char>(c);
  }
  out += inString ? "\"\"\"" : " || \"\"\"\"";
  return out;
}

std::string comment_path(std::string_view path) {
  // A '*' next to a '/' would open or close the REXX comment.
  return escaped(path, [](std::string_view text, std::size_t i) {
    return text[i] == '*' && ((i > 0 && text[i - 1] == '/') || (i + 1 < text.size() && text[i + 1] == '/'));
  });
}

void write_script_entry(FILE *script, const char *szDelete, const char *szKeep) {
  std::fprintf(script, "\n/* %s == %s */ \n%s\n", comment_path(szDelete).c_str(), comment_path(szKeep).c_str(),
               rexx_command_line(szDelete).c_str());
}

namespace {

// Creates a new file under a fresh temporary name in the working directory:
// never an existing file, never through a link. Returns a stream, or nullptr
// with errno set.
FILE *create_new(std::string &name) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    unsigned char rnd[6];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
      return nullptr;
    name = ".twinsweep.cmd-";
    for (unsigned char c : rnd) {
      name += HEX[c >> 4];
      name += HEX[c & 0x0f];
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      return nullptr;
    // The script changes while the run goes on: it is an output, never a file to compare.
    struct stat st {};
    if (::fstat(fd, &st) == 0)
      exclude_from_enumeration(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    if (FILE *f = ::fdopen(fd, "w"))
      return f;
    const int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = err;
    return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}

// Puts the header alone in place under the script's name: no deletion of an
// earlier run outlives this one, whatever becomes of it.
int place_header() {
  std::string name;
  FILE *f = create_new(name);
  if (!f)
    return errno;
  write_script_header(f);
  bool bOk = std::ferror(f) == 0;
  int err = bOk ? 0 : errno;
  if (std::fclose(f) != 0 && bOk) {
    bOk = false;
    err = errno;
  }
  if (bOk && ::rename(name.c_str(), SCRIPT_FILE) == 0)
    return 0; // a link of that name is replaced, never followed
  if (bOk)
    err = errno;
  ::unlink(name.c_str());
  return err == EISDIR ? NOT_REGULAR : err;
}

} // namespace

int open_script(FILE **pscript) {
  *pscript = nullptr;
  // Anything there but a file or a link (a directory, a FIFO) is not the old
  // script: the run stops rather than replace it.
  struct stat st {};
  int err = ::lstat(SCRIPT_FILE, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) ? NOT_REGULAR : 0;
  if (err == 0)
    err = place_header();
  if (err == 0) {
    // The whole script is written under a name of its own and put in place
    // when it is complete.
    *pscript = create_new(run_state().sScriptWork);
    if (!*pscript)
      err = errno;
  }
  if (err != 0) {
    warn("cannot create %s: %s; nothing done\n", SCRIPT_FILE, open_reason(err));
    return 1;
  }
  return 0;
}

int close_script(FILE *script) {
  std::string &work = run_state().sScriptWork;
  bool bFailed = std::ferror(script) != 0;
  int err = errno;
  if (std::fclose(script) != 0 && !bFailed) {
    bFailed = true;
    err = errno;
  }
  if (!bFailed && ::rename(work.c_str(), SCRIPT_FILE) != 0) {
    bFailed = true;
    err = errno;
  }
  if (bFailed) {
    ::unlink(work.c_str());
    warn("cannot write %s: %s; it holds no deletions\n", SCRIPT_FILE, std::strerror(err));
  }
  work.clear();
  return bFailed ? 1 : 0;
}

void discard_script(FILE *script) {
  std::string &work = run_state().sScriptWork;
  std::fclose(script);
  ::unlink(work.c_str());
  work.clear();
}
