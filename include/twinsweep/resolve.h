// Duplicate resolution: which copies go, written to the script or removed at once.
#pragma once

#include <cstdint>
#include <cstdio>

#include "twinsweep/pairs.h"

// Resolves the run: writes the script header, prints the comparison count, and deletes every
// redundant copy. The result is that of comparing every record (outer, in index
// order) with every scanned record (inner, in index order). Returns 0.
struct RUNSTATE;
int resolve_duplicates(RUNSTATE &run, FILE *script, std::uint32_t ulNewFiles);
