// Messages on standard error.
#include "twinsweep/diag.h"

#include <cstdarg>
#include <cstdio>

#include "twinsweep/progress.h"

namespace {

constexpr std::size_t SHOWN_MAX = 300;
const char HEX[] = "0123456789abcdef";

void add_hex(std::string &out, unsigned char c) {
  out += "\\x";
  out += HEX[c >> 4];
  out += HEX[c & 0x0f];
}

// The length of the UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = at(i);
  const auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF)
    return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(i + 1) >= lo && at(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// A terminal takes C1 controls (U+0080 to U+009F, or such a byte alone, as
// 0x9b: the 8-bit CSI) as commands: they, and every byte that is not part of
// valid UTF-8, are written as \xHH.
std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    const bool bC1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || bC1) {
      for (std::size_t k = 0; k < (bC1 ? 2 : 1); ++k)
        add_hex(out, static_cast<unsigned char>(text[i + k]));
      i += bC1 ? 2 : 1;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

} // namespace

namespace {

// Writes the message; returns 0, or -1 when standard error did not take it all.
int write_message(const char *fmt, std::va_list ap) {
  std::va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0)
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  const std::string safe = terminal_safe(text);
  progress_pause(); // the status line goes first, and stays away while this is written
  std::clearerr(stderr);
  std::fputs("twinsweep: ", stderr);
  std::fputs(safe.c_str(), stderr);
  const int rc = std::fflush(stderr) != 0 || std::ferror(stderr) ? -1 : 0;
  progress_resume();
  return rc;
}

} // namespace

// printf-style on purpose: the format attribute lets the compiler check every
// call's arguments against its format.
void warn(const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
  std::va_list ap;
  va_start(ap, fmt);
  write_message(fmt, ap);
  va_end(ap);
}

int warn_checked(const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
  std::va_list ap;
  va_start(ap, fmt);
  const int rc = write_message(fmt, ap);
  va_end(ap);
  return rc;
}

std::string escaped(std::string_view text, bool (*bAlsoHex)(std::string_view, std::size_t)) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127 || (bAlsoHex && bAlsoHex(text, i))) {
      add_hex(out, c);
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
