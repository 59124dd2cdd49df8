// The script writer on arbitrary paths. The command line, evaluated as REXX
// evaluates it and then read as sh reads it, must give exactly `rm`, `--` and the
// path; the comment line must stay one comment on one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "twinsweep/script.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1; // the writer uses lower-case digits only
}

// A REXX expression made of double-quoted strings ("" stands for one quote) and
// hex strings ('hh...'x), joined by " || ". Anything else is refused: a clause the
// writer did not mean to write.
std::optional<std::string> rexx_eval(const std::string &line) {
  std::string value;
  std::size_t i = 0;
  for (;;) {
    if (i >= line.size())
      return std::nullopt;
    if (line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size())
          return std::nullopt; // unterminated string
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            value += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        value += line[i];
      }
    } else if (line[i] == '\'') {
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != 'x')
        return std::nullopt;
      const std::string hex = line.substr(i + 1, close - i - 1);
      if (hex.empty() || hex.size() % 2)
        return std::nullopt;
      for (std::size_t h = 0; h < hex.size(); h += 2) {
        int hi = hex_digit(hex[h]), lo = hex_digit(hex[h + 1]);
        if (hi < 0 || lo < 0)
          return std::nullopt;
        value += static_cast<char>(hi * 16 + lo);
      }
      i = close + 2;
    } else {
      return std::nullopt;
    }
    if (i == line.size())
      return value;
    if (line.compare(i, 4, " || ") != 0)
      return std::nullopt; // also refuses a string followed by x or b (a hex or bit string)
    i += 4;
  }
}

bool bare_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/' || c == ',' || c == ':' || c == '=' || c == '+' || c == '@' || c == '%';
}

// Words of a simple sh command: blanks between words; bare words of harmless
// characters; double-quoted text in which \$ \` \" \\ stand for the character,
// backslash-newline vanishes, another backslash is itself, and a bare $ or `
// would expand. Anything else is refused.
std::optional<std::vector<std::string>> sh_words(const std::string &cmd) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t'))
      ++i;
    if (i == cmd.size())
      return words;
    std::string word;
    while (i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t') {
      const unsigned char c = static_cast<unsigned char>(cmd[i]);
      if (c == '"') {
        for (++i;; ++i) {
          if (i >= cmd.size())
            return std::nullopt;
          const char q = cmd[i];
          if (q == '"')
            break;
          if (q == '$' || q == '`')
            return std::nullopt;
          if (q == '\\' && i + 1 < cmd.size()) {
            const char n = cmd[i + 1];
            if (n == '$' || n == '`' || n == '"' || n == '\\') {
              word += n;
              ++i;
              continue;
            }
            if (n == '\n') {
              ++i;
              continue;
            }
          }
          word += q;
        }
        ++i;
      } else if (bare_safe(c)) {
        word += static_cast<char>(c);
        ++i;
      } else {
        return std::nullopt;
      }
    }
    words.push_back(word);
  }
}

bool has_raw_control(const std::string &s) {
  for (unsigned char c : s)
    if (c < 32 || c == 127)
      return true;
  return false;
}

void check_command(const std::string &path) {
  const std::string line = rexx_command_line(path);
  fuzz::check(!has_raw_control(line), "control byte raw on the command line");
  const std::optional<std::string> cmd = rexx_eval(line);
  fuzz::check(cmd.has_value(), "command line is not a plain REXX string expression");
  const std::optional<std::vector<std::string>> words = sh_words(*cmd);
  fuzz::check(words.has_value(), "command is not a plain sh command");
  fuzz::check(*words == std::vector<std::string>{"rm", "--", path}, "command does not remove exactly the path");
}

void check_comment(const std::string &path) {
  const std::string c = comment_path(path);
  fuzz::check(c.find("/*") == std::string::npos && c.find("*/") == std::string::npos, "comment delimiter in path");
  fuzz::check(!has_raw_control(c), "control byte raw in comment");
}

// The whole entry: an empty line, one comment line, the command line.
void check_entry(const std::string &del, const std::string &keep) {
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *mem = ::open_memstream(&buf, &len);
  if (!mem)
    fuzz::fail("open_memstream");
  write_script_entry(mem, del.c_str(), keep.c_str());
  std::fclose(mem);
  const std::string entry(buf, len);
  std::free(buf);

  fuzz::check(entry.size() >= 2 && entry[0] == '\n' && entry.back() == '\n', "entry framing");
  const std::size_t eol = entry.find('\n', 1);
  const std::string comment = entry.substr(1, eol - 1);
  const std::string command = entry.substr(eol + 1, entry.size() - eol - 2);
  fuzz::check(command == rexx_command_line(del), "command line of the entry");
  fuzz::check(comment.size() >= 7 && comment.compare(0, 3, "/* ") == 0 &&
                  comment.compare(comment.size() - 4, 4, " */ ") == 0,
              "comment framing");
  const std::string inner = comment.substr(2, comment.size() - 5);
  fuzz::check(inner.find("/*") == std::string::npos && inner.find("*/") == std::string::npos,
              "comment opened or closed inside");
  fuzz::check(!has_raw_control(comment), "control byte in comment line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 600)
    return 0;
  // A NUL splits the input into the path to delete and the path kept; paths hold no NUL.
  std::string del, keep;
  std::string *cur = &del;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      cur = &keep;
    else
      cur->push_back(static_cast<char>(data[i]));
  }
  check_command(del);
  check_comment(del);
  check_entry(del, keep);
  return 0;
}
