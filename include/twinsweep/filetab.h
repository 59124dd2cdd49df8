// The file table: one fixed block of records, appended to and cleared in place.
#pragma once

#include <cstdint>

struct stat;

#include "twinsweep/twinsweep.h"

// Appends a record. Returns 0; 1 when the path or fingerprint does not fit its
// field (refused, never cut); 2 when the table is full. The caller reports 1;
// a full table is reported here, once per run.
// st, when given, is the file's identity, size and times as found.
int append_record(const char *szFilename, const char *szCheck, const struct stat *st);

// Clears a record in place: it keeps its index and matches nothing any more.
void clear_record(FILEREC *rec);

void reset_filetab();
