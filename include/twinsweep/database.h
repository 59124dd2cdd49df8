// The reference database twinsweep.dat, read only.
#pragma once

#include <cstdint>

// Loads the reference database, if the file exists, and prints its progress lines.
// Returns 0.
int read_database(const char *szFile);
