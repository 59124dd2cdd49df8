// Multi-buffer MD5 against the scalar MD5 on every path the CPU has: the input
// cuts into up to 80 messages of any length (more than twice the lanes of every
// path), each in its own allocation so that a read past its end is caught. The
// first few are also hashed from in-memory files whose expected size is off by
// -1, 0 or +1.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "twinsweep/md5.h"
#include "twinsweep/md5mb.h"

namespace {

constexpr std::size_t FILES = 4;

struct Message {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t len = 0;
};

void scalar_md5(const Message &m, unsigned char digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, m.bytes.get(), static_cast<unsigned int>(m.len));
  MD5Final(digest, &ctx);
}

int memory_file(std::size_t i) {
  static int fds[FILES] = {-1, -1, -1, -1};
  if (fds[i] < 0) {
    fds[i] = ::memfd_create("twinsweep-fuzz-md5mb", 0);
    if (fds[i] < 0)
      fuzz::fail("memfd_create");
  }
  return fds[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Layout: message count, then per message a 2-byte start and a 2-byte length
  // into the body (the rest of the input), cut to fit; then the body.
  if (size < 1)
    return 0;
  const std::size_t n = data[0] % 80 + 1;
  const std::size_t head = 1 + 4 * n;
  if (size < head)
    return 0;
  const std::uint8_t *body = data + head;
  const std::size_t cbBody = size - head;
  std::vector<Message> msgs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t *f = data + 1 + 4 * i;
    const std::size_t start = (f[0] | (f[1] << 8)) % (cbBody + 1);
    const std::size_t len = std::min<std::size_t>(f[2] | (f[3] << 8), cbBody - start);
    msgs[i].len = len;
    if (len) {
      msgs[i].bytes.reset(new unsigned char[len]);
      std::memcpy(msgs[i].bytes.get(), body + start, len);
    }
  }
  std::vector<const unsigned char *> ptrs(n);
  std::vector<std::size_t> lens(n);
  std::unique_ptr<unsigned char[][16]> want(new unsigned char[n][16]);
  for (std::size_t i = 0; i < n; ++i) {
    ptrs[i] = msgs[i].bytes.get();
    lens[i] = msgs[i].len;
    scalar_md5(msgs[i], want[i]);
  }

  // Files: message i in memory file i, expected size off by the low bits of its start.
  const std::size_t nFiles = std::min(n, FILES);
  for (std::size_t i = 0; i < nFiles; ++i) {
    const int fd = memory_file(i);
    if (::ftruncate(fd, 0) != 0 ||
        (msgs[i].len && ::pwrite(fd, msgs[i].bytes.get(), msgs[i].len, 0) != static_cast<ssize_t>(msgs[i].len)))
      fuzz::fail("writing a memory file");
  }

  for (int path = 1; path <= 3; ++path) {
    md5mb_force_path(path);
    std::unique_ptr<unsigned char[][16]> got(new unsigned char[n][16]);
    md5_many(ptrs.data(), lens.data(), n, got.get());
    for (std::size_t i = 0; i < n; ++i)
      fuzz::check(std::memcmp(got[i], want[i], 16) == 0, "md5_many digest differs from the scalar MD5");

    MD5_FILE_JOB jobs[FILES] = {};
    for (std::size_t i = 0; i < nFiles; ++i) {
      jobs[i].fd = memory_file(i);
      jobs[i].llSize = static_cast<std::int64_t>(msgs[i].len) + data[1 + 4 * i] % 3 - 1;
      jobs[i].rc = 99;
    }
    md5_files(jobs, nFiles);
    static const unsigned char zeros[16] = {};
    for (std::size_t i = 0; i < nFiles; ++i) {
      const MD5_FILE_JOB &j = jobs[i];
      if (j.llSize < 0)
        fuzz::check(j.rc == -1 && j.err == EINVAL, "md5_files took a negative size");
      else if (j.llSize != static_cast<std::int64_t>(msgs[i].len))
        fuzz::check(j.rc == 1 && j.err == 0, "md5_files missed a size change");
      else
        fuzz::check(j.rc == 0 && j.err == 0, "md5_files failed on a good file");
      fuzz::check(std::memcmp(j.digest, j.rc == 0 ? want[i] : zeros, 16) == 0, "md5_files digest");
    }
  }
  md5mb_force_path(0);
  return 0;
}
