// The head start taken during the walk: where the database holds fingerprints,
// the MD5 of every scanned file, with the descriptor the handler opened;
// elsewhere the XXH3 digest of each small file whose size another file shares.
#pragma once

#include <cstdint>
#include <vector>

#include "twinsweep/digest.h"

// Whether the head start takes the descriptor of the record the walk appends
// next (index): only then does the handler open the file. Otherwise the walk
// looks at its files without opening them.
bool prefetch_wants(std::uint32_t index);

// Takes over the descriptor the handler opened for the scanned record it has
// just appended (index); it is closed here, now or later.
void prefetch_take(std::uint32_t index, int fd);

// Tells the head start of a scanned record the handler appended (index) without
// opening it; dfd is the walk's descriptor of its directory (-1: none). A small
// file is read once another file of its size has been found.
void prefetch_found(std::uint32_t index, int dfd);

// What the head start made of a record (by index - ulNewFiles in have).
// MADE_KEY: its digest; MADE_FAILED: the file could not be read (reported).
constexpr char MADE_NONE = 0, MADE_KEY = 1, MADE_FAILED = 3;

// Ends the head start, waiting for its jobs, and hands over the digests made
// (by index - ulNewFiles). Returns 0 when they do not fit this call (another
// first index or another kind of digest).
int prefetch_finish(std::uint32_t ulNewFiles, int bMd5, Keys &keys, std::vector<char> &have);

// Ends the head start, its jobs waited for, and frees what it holds (the run's end).
void reset_prefetch();
