// The file handler and the content of scanned files.
#pragma once

#include <cstddef>
#include <cstdint>

// Handler for every entry the walk reports: files whose extension is listed and
// that open as regular files are recorded, with their identity, size and time.
void ProcessFileName(const char *szFileN);

// 1 when the extension of a path (the text after its last ".") is listed in
// FILENAMES: only such files take part.
int takes_part(const char *szPath);

struct stat;
struct FINDSTATE;

// Looking ahead in the walk: between walk_ahead_begin and walk_ahead_end the walk
// reports the entries of the enumeration hdir of directory szDir (empty or
// ending in '/'), in its order; meanwhile a helper thread looks at and opens the
// next files from the directory the enumeration has open. ahead_lstat,
// ahead_open and ahead_fstat behave as fstatat (no link followed), openat and
// fstat on (dfd, szName), taking those results when they are for the entry
// szPath of the enumeration.
void walk_ahead_begin(FINDSTATE *hdir, const char *szDir);
void walk_ahead_end();
int ahead_lstat(int dfd, const char *szName, const char *szPath, struct stat *st);
int ahead_open(int dfd, const char *szName, const char *szPath, int flags);
int ahead_fstat(int fd, struct stat *st);

// Takes over the descriptor the handler opened for the scanned record it has just
// appended (index), so that its content can be read while the walk goes on. The
// descriptor is closed here, now or later.
void content_note_record(std::uint32_t index, int fd);

// Gives every scanned record (index ulNewFiles and up) its content class: records
// with the same non-zero class have equal size and equal bytes. A file whose size
// no other scanned file shares is never read. When bMd5 is set, every scanned
// record also gets its MD5 text. Runs on every core. Returns 0.
int fingerprint_records(std::uint32_t ulNewFiles, int bMd5);

// The MD5 text of 16 digest bytes (33 bytes with the terminating zero).
void md5_text(const unsigned char digest[16], char out[33]);

// 1 when the two files hold the same bytes, 0 when they differ, -1 when either
// cannot be read (the message on standard error is the caller's).
int same_content(const char *szPathA, const char *szPathB);

// Threads used for reading (0: one per core). Tests set it to force paths.
void set_reader_threads(unsigned n);
// Most descriptors one size group may hold open at once (0: from the process
// limit). Tests set it small to force the path for groups beyond it.
void set_open_budget(std::size_t n);
