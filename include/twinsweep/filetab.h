// The file table and the reference database that seeds it.
#pragma once

#include <cstdint>

struct stat;

#include "twinsweep/twinsweep.h"

constexpr const char *DATABASE_FILE = "twinsweep.dat";

// Appends a record. Returns 0; 1 when the path or fingerprint does not fit its
// field (refused, never cut); 2 when the table is full. The caller reports 1;
// a full table is reported here, once per run.
// st, when given, is the file's identity, size and times as found.
int append_record(const char *szFilename, const char *szCheck, const struct stat *st);

// Clears a record in place: it keeps its index and matches nothing any more.
void clear_record(FILEREC *rec);

// Loads the reference database, if the file exists, and prints its progress lines.
// Returns 0.
int read_database(const char *szFile);

// 1 when the database holds a record with a non-empty fingerprint: only then are
// scanned files given their MD5 text.
int database_has_fingerprints(std::uint32_t ulNewFiles);

void reset_filetab();
