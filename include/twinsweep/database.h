// The reference database twinsweep.dat, read only.
#pragma once

#include <cstdint>

// Loads the reference database, if the file exists, and prints its progress lines.
// Returns 0.
int read_database(const char *szFile);

// 1 when the database holds a record with a non-empty fingerprint: only then are
// scanned files given their MD5 text.
int database_has_fingerprints(std::uint32_t ulNewFiles);
