// Token and trim routines against a plain model of their rules: separators of any
// length (an empty one included), any element number, counted from either side,
// and the bounded char* forms with buffers of every small size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "twinsweep/strings.h"

namespace {

// The routines' rules, written the slow and obvious way.
namespace model {

std::string strcpyb(const std::string &s) {
  std::size_t first = 0;
  while (first < s.size() && s[first] == ' ')
    ++first;
  std::size_t last = s.size();
  while (last > first && (s[last - 1] == ' ' || s[last - 1] == '\n'))
    --last;
  return s.substr(first, last - first);
}

// Every occurrence removed, searching again from the start after each removal.
std::string strrmstr(std::string s, const std::string &target) {
  if (target.empty())
    return s;
  for (;;) {
    std::size_t p = s.find(target);
    if (p == std::string::npos)
      return s;
    s = s.substr(0, p) + s.substr(p + target.size());
  }
}

// After a match the text is dropped up to and including the match's first character.
int count(std::string w, const std::string &sep) {
  if (sep.empty())
    return 0;
  int n = 0;
  for (std::size_t p; (p = w.find(sep)) != std::string::npos; w = w.substr(p + 1))
    ++n;
  return n;
}

int get_number_of_tokens(const std::string &src, const std::string &sep) {
  return src.empty() ? 0 : count(src, sep) + 1;
}

std::string get_token(const std::string &src, const std::string &sep, std::int64_t iToken, int bRight) {
  const std::int64_t n = count(src, sep);
  if (bRight)
    iToken = n + 2 - iToken;
  if (iToken > n + 1)
    iToken = n + 1;
  if (iToken < 1)
    iToken = 1;
  std::string w = src;
  for (std::int64_t t = 1; t < iToken; ++t)
    w = w.substr(w.find(sep) + 1);
  std::size_t p = sep.empty() ? std::string::npos : w.find(sep);
  std::string result = p != std::string::npos ? w.substr(0, p) : strcpyb(w);
  return strrmstr(result, sep);
}

std::string cut(const std::string &s, std::size_t cb) { return cb == 0 ? "" : s.substr(0, std::min(s.size(), cb - 1)); }

} // namespace model

// An output buffer of exactly cb bytes, so that AddressSanitizer sees any write past it.
struct Out {
  explicit Out(std::size_t cb) : cb(cb), buf(new char[cb ? cb : 1]) { std::memset(buf.get(), 'Z', cb ? cb : 1); }
  std::size_t cb;
  std::unique_ptr<char[]> buf;
  // What the routine left: the terminated text, or (cb == 0) nothing written.
  std::string text() const { return cb ? std::string(buf.get(), strnlen(buf.get(), cb)) : ""; }
  bool terminated() const { return cb == 0 ? buf[0] == 'Z' : std::memchr(buf.get(), 0, cb) != nullptr; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Layout: separator length, element number (4 bytes), flags and buffer size,
  // the separator, then the source text.
  if (size < 6)
    return 0;
  const std::size_t cchSep = data[0] % 5;
  std::int32_t iToken = 0;
  std::memcpy(&iToken, data + 1, sizeof iToken);
  const int bRight = data[5] & 1;
  const std::size_t cb = data[5] >> 1;
  data += 6;
  size -= 6;
  if (size < cchSep)
    return 0;
  const std::string sep(reinterpret_cast<const char *>(data), cchSep);
  const std::string src(reinterpret_cast<const char *>(data + cchSep), size - cchSep);

  // Text forms: any bytes, NUL included.
  fuzz::check(get_number_of_tokens(src, sep) == model::get_number_of_tokens(src, sep), "get_number_of_tokens");
  fuzz::check(get_token(src, sep, iToken, bRight) == model::get_token(src, sep, iToken, bRight), "get_token");
  fuzz::check(strcpyb(std::string_view(src)) == model::strcpyb(src), "strcpyb");

  // Zero-terminated forms see the texts up to their first NUL.
  const std::string csrc(src.c_str());
  const std::string csep(sep.c_str());
  {
    Out out(cb);
    char *r = get_token(out.buf.get(), cb, csrc.c_str(), csep.c_str(), iToken, bRight);
    fuzz::check(r == out.buf.get() && out.terminated(), "get_token(char*) result");
    fuzz::check(out.text() == model::cut(model::get_token(csrc, csep, iToken, bRight), cb), "get_token(char*)");
  }
  {
    Out out(cb);
    strcpyb(out.buf.get(), cb, csrc.c_str());
    fuzz::check(out.terminated() && out.text() == model::cut(model::strcpyb(csrc), cb), "strcpyb(char*)");
  }
  {
    Out out(cb);
    strleft(out.buf.get(), cb, csrc.c_str(), iToken);
    const std::string want = iToken <= 0 ? "" : csrc.substr(0, static_cast<std::size_t>(iToken));
    fuzz::check(out.terminated() && out.text() == model::cut(want, cb), "strleft");
  }
  {
    // In place, in a buffer exactly as long as the text.
    std::unique_ptr<char[]> s(new char[csrc.size() + 1]);
    std::memcpy(s.get(), csrc.c_str(), csrc.size() + 1);
    char *r = strrmstr(s.get(), csep.c_str());
    const std::string got(s.get());
    fuzz::check(r == s.get() && got == model::strrmstr(csrc, csep), "strrmstr");
    fuzz::check(csep.empty() || got.find(csep) == std::string::npos, "strrmstr left an occurrence");
  }
  return 0;
}
