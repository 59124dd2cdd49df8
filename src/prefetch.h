// The head start taken during the walk: reader threads digest small files as
// soon as a second scanned file of their size turns up (and every file when MD5
// texts are needed), with the descriptor the handler opened.
#pragma once

#include <cstdint>
#include <vector>

#include "twinsweep/digest.h"

// Takes over the descriptor the handler opened for the scanned record it has
// just appended (index); it is closed here, now or later.
void prefetch_take(std::uint32_t index, int fd);

// Ends the head start, waiting for its queue, and hands over the digests made
// (by index - ulNewFiles). Returns 0 when they do not fit this call (another
// first index or another kind of digest).
int prefetch_finish(std::uint32_t ulNewFiles, int bMd5, std::vector<Key> &keys, std::vector<char> &have);

// Ends it at once, closing every descriptor handed to it.
void prefetch_stop();
