// The head start taken during the walk: reader threads digest every small file
// (and every file when MD5 texts are needed) with the descriptor the handler
// opened, and take the SHA-256 of each small one.
#pragma once

#include <cstdint>
#include <vector>

#include "twinsweep/digest.h"

// Takes over the descriptor the handler opened for the scanned record it has
// just appended (index); it is closed here, now or later.
void prefetch_take(std::uint32_t index, int fd);

// What the head start made of a record (by index - ulNewFiles in have).
// MADE_STRONG: key and SHA-256; MADE_FAILED: the file could not be read (reported).
constexpr char MADE_NONE = 0, MADE_KEY = 1, MADE_STRONG = 2, MADE_FAILED = 3;

// Ends the head start, waiting for its queue, and hands over the digests made
// (by index - ulNewFiles). Returns 0 when they do not fit this call (another
// first index or another kind of digest).
int prefetch_finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have,
                    std::vector<Strong> &strong);
