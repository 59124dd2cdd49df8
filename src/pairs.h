// What the resolution loop needs of the pair primitives beyond resolve.h.
#pragma once

#include <cstdint>
#include <vector>

#include "identity.h"

// The dense number of the file record r names; NO_FILE when it has no
// identity. Several identities can name one file (an overlay, a FUSE file
// system that ignores case).
std::uint32_t file_of(std::uint32_t r);
// The dense number of record r's identity (device and inode); NO_FILE when it
// has none.
std::uint32_t identity_of(std::uint32_t r);
// 1 when the file of record r has been deleted (or tried) in this run.
bool already_deleted(std::uint32_t r);
bool kill_only_mode();
// 1 for a database record not to be trusted by its fingerprint text.
bool untrusted(std::uint32_t i);

// Takes the last look at the files of many scanned records at once, when the
// deletions go to the script: the pairs of the resolution then use it.
void look_in_advance(const std::vector<std::uint32_t> &recs);
