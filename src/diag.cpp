// Messages on standard error.
#include "twinsweep/diag.h"

#include <cstdarg>
#include <cstdio>

#include "twinsweep/progress.h"

namespace {
constexpr std::size_t SHOWN_MAX = 300;
}

// printf-style on purpose: the format attribute lets the compiler check every
// call's arguments against its format.
void warn(const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
  std::va_list ap;
  va_start(ap, fmt);
  progress_pause(); // the status line goes first, and stays away while this is written
  std::fputs("twinsweep: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  progress_resume();
  va_end(ap);
}

std::string shown(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  std::size_t n = text.size();
  if (n > SHOWN_MAX) { // cut, but never inside a UTF-8 sequence
    n = SHOWN_MAX;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
      --n;
  }
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    } else if (c == '\\') { // so that "\x1b" in a name reads apart from an escape
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  if (n < text.size())
    out += "...";
  return out;
}
