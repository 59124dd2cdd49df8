// The numbering of the files that records name.
#pragma once

#include <cstdint>

#include "twinsweep/bigmem.h"

// No file: a record without identity.
constexpr std::uint32_t NO_FILE = UINT32_MAX;

// Numbers, by record index, the identities of the records (device and inode)
// and the files they name: records of one identity, or of identities a file
// system gives one file, share a file number; a record without identity has
// NO_FILE in both. Returns the count of files.
std::uint32_t number_identities(BigVector<std::uint32_t> &identityOf, BigVector<std::uint32_t> &fileOf);
