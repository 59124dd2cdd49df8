// Helpers shared by the fuzz targets.
#pragma once

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// Stops the run with a message that libFuzzer reports as a crash, with the input.
// The summary goes where the sanitizers report, which stays open when libFuzzer
// closes the target's standard error (-close_fd_mask).
[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  __sanitizer_report_error_summary((std::string("property violated: ") + what).c_str());
  std::abort();
}

inline void check(bool ok, const char *what) {
  if (!ok)
    fail(what);
}

// An in-memory file that the readers open by name, so that every input is read
// through the same fopen/getc path as a file on disk.
class MemFile {
public:
  MemFile() {
    fd_ = ::memfd_create("twinsweep-fuzz", 0);
    if (fd_ < 0)
      fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const char *set(const unsigned char *data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0 || (size && ::pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)))
      fail("writing the memory file");
    return path_.c_str();
  }

private:
  int fd_ = -1;
  std::string path_;
};

// The progress lines on standard output are not what a fuzz run looks at.
inline void silence_stdout() {
  if (!std::freopen("/dev/null", "w", stdout))
    fail("freopen /dev/null");
}

// Lines as the readers split them: LF ends a line, a CR right before it belongs to
// the line end, a last line without LF keeps every byte.
inline std::vector<std::string> split_lines(const unsigned char *data, std::size_t size) {
  std::vector<std::string> lines;
  std::string cur;
  bool open = false;
  for (std::size_t i = 0; i < size; ++i) {
    open = true;
    if (data[i] == '\n') {
      if (!cur.empty() && cur.back() == '\r')
        cur.pop_back();
      lines.push_back(cur);
      cur.clear();
      open = false;
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (open)
    lines.push_back(cur);
  return lines;
}

} // namespace fuzz
