// The deletion script: its header put in place first, the whole script written
// by the resolution without a name (or, where the file system cannot, under a
// work name) and put in place when it is complete.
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
#include "twinsweep/runguard.h"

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

std::string fresh_work_name() {
  unsigned char rnd[6];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
    return {};
  std::string name = ".twinsweep.cmd-";
  for (unsigned char c : rnd) {
    name += HEX[c >> 4];
    name += HEX[c & 0x0f];
  }
  return name;
}

// The script changes while the run goes on: it is an output, never a file to compare.
void keep_out_of_walk(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0)
    exclude_from_enumeration(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

FILE *stream_of(int fd, const std::string &name) {
  if (FILE *f = ::fdopen(fd, "w"))
    return f;
  const int err = errno;
  ::close(fd);
  if (!name.empty())
    ::unlink(name.c_str());
  errno = err;
  return nullptr;
}

// Creates a new file in the working directory for one of the run's outputs:
// where the file system offers O_TMPFILE, one without a name (name left empty:
// it gets one when complete, and a process that ends before leaves nothing);
// elsewhere one under a fresh work name, never an existing file, never through
// a link, set in `slot` for a process ended at once to remove. Returns a
// stream, or nullptr with errno set.
FILE *create_new(std::string &name, int slot) {
  name.clear();
  // Linked later through /proc/self/fd: without /proc it could not be.
  if (::access("/proc/self/fd", X_OK) == 0) {
    const int fd = ::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      keep_out_of_walk(fd);
      return stream_of(fd, name);
    }
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    name = fresh_work_name();
    if (name.empty())
      return nullptr;
    set_work_name(slot, name.c_str());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int err = errno;
      set_work_name(slot, nullptr);
      if (err == EEXIST)
        continue;
      name.clear();
      errno = err;
      return nullptr;
    }
    keep_out_of_walk(fd);
    FILE *f = stream_of(fd, name);
    if (!f)
      set_work_name(slot, nullptr);
    return f;
  }
  name.clear();
  errno = EEXIST;
  return nullptr;
}

// Gives a file made without a name a fresh work name. Returns 0 or an errno value.
int name_work_file(FILE *f, std::string &name, int slot) {
  const std::string proc = "/proc/self/fd/" + std::to_string(::fileno(f));
  for (int attempt = 0; attempt < 64; ++attempt) {
    name = fresh_work_name();
    if (name.empty())
      return errno;
    set_work_name(slot, name.c_str()); // before the name exists: no moment without it
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return 0;
    const int err = errno;
    set_work_name(slot, nullptr);
    name.clear();
    if (err != EEXIST)
      return err;
  }
  return EEXIST;
}

// Closes a complete output made by create_new and puts it in place of the
// script's name: a link of that name is replaced, never written through.
// Returns 0, or an errno value after removing it.
int put_in_place(FILE *f, std::string &name, int slot) {
  errno = 0;
  int err = std::fflush(f) != 0 || std::ferror(f) ? (errno ? errno : EIO) : 0;
  if (err == 0 && name.empty())
    err = name_work_file(f, name, slot);
  if (std::fclose(f) != 0 && err == 0)
    err = errno;
  if (err == 0 && ::rename(name.c_str(), SCRIPT_FILE) != 0)
    err = errno;
  if (err != 0 && !name.empty())
    ::unlink(name.c_str());
  set_work_name(slot, nullptr);
  name.clear();
  return err;
}

// Puts the header alone in place under the script's name: no deletion of an
// earlier run outlives this one, whatever becomes of it.
int place_header() {
  std::string name;
  FILE *f = create_new(name, WORK_HEADER);
  if (!f)
    return errno;
  write_script_header(f);
  const int err = put_in_place(f, name, WORK_HEADER);
  return err == EISDIR ? NOT_REGULAR : err;
}

} // namespace

int open_script(FILE **pscript, std::string &work) {
  *pscript = nullptr;
  // Anything there but a file or a link (a directory, a FIFO) is not the old
  // script: the run stops rather than replace it.
  struct stat st {};
  int err = ::lstat(SCRIPT_FILE, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) ? NOT_REGULAR : 0;
  if (err == 0)
    err = place_header();
  if (err == 0) {
    // The whole script is written without a name (or under one of its own)
    // and put in place when it is complete.
    *pscript = create_new(work, WORK_SCRIPT);
    if (!*pscript)
      err = errno;
  }
  if (err != 0) {
    warn("cannot create %s: %s; nothing done\n", SCRIPT_FILE, open_reason(err));
    return 1;
  }
  return 0;
}

int close_script(FILE *script, std::string &work) {
  const int err = put_in_place(script, work, WORK_SCRIPT);
  if (err != 0)
    warn("cannot write %s: %s; it holds no deletions\n", SCRIPT_FILE, std::strerror(err));
  return err != 0 ? 1 : 0;
}

void discard_script(FILE *script, std::string &work) {
  std::fclose(script);
  if (!work.empty())
    ::unlink(work.c_str());
  set_work_name(WORK_SCRIPT, nullptr);
  work.clear();
}
