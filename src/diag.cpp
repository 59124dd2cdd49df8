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

std::string escaped(std::string_view text, bool (*bAlsoHex)(std::string_view, std::size_t)) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127 || (bAlsoHex && bAlsoHex(text, i))) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    } else if (c == '\\') { // so that "\x1b" in a name reads apart from an escape
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string shown(std::string_view text) {
  if (text.size() <= SHOWN_MAX)
    return escaped(text);
  std::size_t n = SHOWN_MAX; // cut, but never inside a UTF-8 sequence
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  return escaped(text.substr(0, n)) + "...";
}
