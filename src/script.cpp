// The deletion script: created first, written by the resolution, closed last.
#include "twinsweep/script.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "twinsweep/diag.h"
#include "twinsweep/fileio.h"
#include "twinsweep/findfile.h"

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

int open_script(FILE **pscript) {
  if (const int err = open_regular(SCRIPT_FILE, true, pscript); err != 0) {
    warn("cannot create %s: %s; nothing done\n", SCRIPT_FILE, open_reason(err));
    return 1;
  }
  // The script changes while the run goes on: it is an output, never a file to compare.
  struct stat st {};
  if (::fstat(::fileno(*pscript), &st) == 0)
    exclude_from_enumeration(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  return 0;
}

int close_script(FILE *script) {
  bool bFailed = std::ferror(script) != 0;
  if (std::fclose(script) != 0)
    bFailed = true;
  if (bFailed) {
    warn("cannot write %s: %s; the script is incomplete\n", SCRIPT_FILE, std::strerror(errno));
    return 1;
  }
  return 0;
}
