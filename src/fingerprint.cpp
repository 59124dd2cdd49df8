// The file handler: filters by extension and records the files that take part.
#include "twinsweep/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "twinsweep/filetab.h"
#include "twinsweep/settings.h"
#include "twinsweep/twinsweep.h"

void md5_text(const unsigned char digest[16], char out[33]) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

void ProcessFileName(const char *szFileN) {
  // The extension is the text after the last "." anywhere in the path; a path
  // without one has none and takes no part.
  const char *dot = std::strrchr(szFileN, '.');
  if (!dot)
    return;
  char szExt[CCH_EXT];
  std::snprintf(szExt, sizeof szExt, "%s", dot + 1);
  lower_ascii(szExt);
  if (!std::strstr(settings.szFiles, szExt))
    return;

  // Only a regular file has content to compare. Looking before opening keeps the
  // handler from opening a FIFO or a device at all: an open alone can release a
  // FIFO's writer or act on a device.
  struct stat lst {};
  if (ahead_lstat(szFileN, &lst) == 0 && !S_ISREG(lst.st_mode))
    return;

  // O_NONBLOCK: an entry swapped for a FIFO since the look above must not hang the run.
  int fd = ahead_open(szFileN, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "twinsweep: cannot open %s: %s; skipped\n", szFileN, std::strerror(errno));
    return;
  }
  struct stat st {};
  int rcStat = ahead_fstat(fd, &st);
  int errStat = errno;
  if (rcStat != 0) {
    ::close(fd);
    std::fprintf(stderr, "twinsweep: cannot stat %s: %s; skipped\n", szFileN, std::strerror(errStat));
    return;
  }
  // A directory opens fine on POSIX; what was opened must be a regular file.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }

  FILEID id{1, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  std::uint32_t index = numfiles;
  int rc = append_record(szFileN, "", &id);
  if (rc == 1)
    std::fprintf(stderr, "twinsweep: path longer than %zu bytes, skipped: %s\n", CCH_PATH - 1, szFileN);
  if (rc != 0) {
    ::close(fd);
    return;
  }
  filetab[index].llSize = st.st_size;
  filetab[index].llMtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The content module reads the file from here while the walk goes on, and closes it.
  content_note_record(index, fd);
  if (index % 1000 == 0)
    std::printf("File # %u  %s\n", index, szFileN);
}
