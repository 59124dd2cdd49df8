// Which scanned files are copies of each other.
#pragma once

#include <cstdint>

#include "twinsweep/fileio.h"

// Gives every scanned record (index ulNewFiles and up) its content class:
// records with the same non-zero class have equal size and equal bytes. A file
// whose size no other scanned file shares is never read. When bMd5 is set,
// every scanned record also gets its MD5 text. Runs on every core. Returns 0.
int assign_content_classes(std::uint32_t ulNewFiles, int bMd5);

// 1 when the two files hold the same bytes, 0 when they differ, -1 when either
// cannot be read (the message on standard error is the caller's).
int same_content(const char *szPathA, const char *szPathB);

// 1 when two open files hold the same bytes (size: their size as recorded, or -1
// when unknown), 0 when they differ, -1 on a read error or a size not as given.
int same_bytes(int fdA, int fdB, std::int64_t size, Buffer &a, Buffer &b);
