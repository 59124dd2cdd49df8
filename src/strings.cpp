// Token and trim routines. They work on text of any length; the char* forms
// write into a caller's buffer of known size and never past it.
#include "twinsweep/strings.h"

#include <cstring>

namespace {

// Copies text into out (cbOut bytes), cutting it to fit.
char *copy_bounded(char *out, std::size_t cbOut, std::string_view text) {
  if (cbOut == 0)
    return out;
  std::size_t n = text.size() < cbOut - 1 ? text.size() : cbOut - 1;
  text.copy(out, n);
  out[n] = '\0';
  return out;
}

// Occurrences of sep in s; after each match the search resumes one character
// past the start of the match. An empty separator occurs nowhere.
int count_separators(std::string_view s, std::string_view sep) {
  if (sep.empty())
    return 0;
  int count = 0;
  for (std::size_t pos = s.find(sep); pos != std::string_view::npos; pos = s.find(sep, pos + 1))
    ++count;
  return count;
}

// Removes target until none is left, as repeated removal of the leftmost
// occurrence would, in one pass: the text kept so far never holds target, so a
// new occurrence can only end at the character just kept.
void remove_all(std::string &s, std::string_view target) {
  if (target.empty() || s.find(target) == std::string::npos)
    return;
  std::size_t kept = 0;
  for (char c : s) {
    s[kept++] = c;
    if (kept >= target.size() && std::string_view(s.data() + kept - target.size(), target.size()) == target)
      kept -= target.size();
  }
  s.resize(kept);
}

} // namespace

std::string strcpyb(std::string_view source) {
  std::size_t first = 0;
  while (first < source.size() && source[first] == ' ')
    ++first;
  std::size_t last = source.size();
  while (last > first && (source[last - 1] == ' ' || source[last - 1] == '\n'))
    --last;
  return std::string(source.substr(first, last - first));
}

char *strcpyb(char *target, std::size_t cbTarget, const char *source) {
  return copy_bounded(target, cbTarget, strcpyb(std::string_view(source)));
}

char *strleft(char *out_str, std::size_t cbOut, const char *in_str, int length) {
  std::string_view in(in_str);
  std::size_t n = length <= 0 ? 0 : static_cast<std::size_t>(length);
  return copy_bounded(out_str, cbOut, in.substr(0, n));
}

char *strrmstr(char *string, const char *target) {
  std::string s(string);
  remove_all(s, target);
  // The result is never longer than the input, so it fits where the input was.
  std::memcpy(string, s.c_str(), s.size() + 1);
  return string;
}

int get_number_of_tokens(std::string_view Source, std::string_view Separator) {
  if (Source.empty())
    return 0;
  return count_separators(Source, Separator) + 1;
}

std::string get_token(std::string_view Source, std::string_view Separator, int iToken, int bRight) {
  const int count = count_separators(Source, Separator);
  // Wide arithmetic: counting from the right must not overflow for any iToken.
  long long n = bRight ? static_cast<long long>(count) + 2 - iToken : iToken;
  if (n > count + 1LL)
    n = count + 1LL;
  if (n < 1)
    n = 1;
  iToken = static_cast<int>(n);

  std::size_t pos = 0;
  for (int t = 1; t < iToken; ++t)
    pos = Source.find(Separator, pos) + 1; // found: t <= count
  std::string_view rest = Source.substr(pos);

  std::string result;
  std::size_t end = Separator.empty() ? std::string_view::npos : rest.find(Separator);
  if (end != std::string_view::npos)
    result.assign(rest.substr(0, end)); // inner elements keep their blanks
  else
    result = strcpyb(rest); // only the last element is trimmed
  remove_all(result, Separator);
  return result;
}

char *get_token(char *Target, std::size_t cbTarget, const char *Source, const char *Separator, int iToken, int bRight) {
  return copy_bounded(Target, cbTarget, get_token(std::string_view(Source), Separator, iToken, bRight));
}
