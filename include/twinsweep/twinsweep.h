// Shared types of twinsweep: the settings record, the file record and its table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

// Text field capacities, terminating zero included.
constexpr std::size_t CCH_LIST = 1000;     // a settings list
constexpr std::size_t CCH_PATH = 260;      // a path: up to 259 characters
constexpr std::size_t CCH_CHECK = 35;      // a fingerprint text: up to 34 characters
constexpr std::size_t CCH_EXT = 10;        // an extension: up to 9 characters
constexpr std::uint32_t MAXFILES = 300000; // records in the file table

// The run's files in the working directory.
constexpr const char *DATABASE_FILE = "twinsweep.dat";

// Length of the MD5 fingerprint text (16 bytes as two hex digits each).
constexpr std::size_t CCH_MD5TEXT = 32;

struct SETTINGS {
  char szDirectories[CCH_LIST]; // start directories, ";"-separated, case as written
  char szFiles[CCH_LIST];       // extensions to fingerprint, lower-cased
  std::int32_t bRecursive;      // walk subdirectories
  char szKillOnlyDir[CCH_LIST]; // path fragments, ";"-separated, case as written
  std::int32_t bUnattended;     // remove at once instead of writing the script
};
static_assert(sizeof(SETTINGS::szDirectories) == 1000);
static_assert(sizeof(SETTINGS::szFiles) == 1000);
static_assert(sizeof(SETTINGS::szKillOnlyDir) == 1000);

// Identity of a file: device and inode. bValid is 0 when the path could not be
// stat'ed; such a record is never the same file as another.
struct FILEID {
  std::int32_t bValid;
  std::uint64_t ullDev;
  std::uint64_t ullIno;
};

struct FILEREC {
  char szFilename[CCH_PATH]; // path as found or as the database gave it
  char szCheck[CCH_CHECK];   // MD5 text (scanned, when computed) or database text
  FILEID id;                 // which file this record names
  std::int64_t llSize;       // size at scan time (scanned records)
  std::int64_t llMtimeNs;    // modification time at scan time, nanoseconds
  std::int64_t llCtimeNs;    // status change time at scan time, nanoseconds
  std::uint32_t ulClass;     // content class of a scanned record; 0 equals nothing
  std::uint32_t ulDir;       // the directory the walk found it in (dirtab); 0: none
  std::uint32_t ulLinks;     // its hard links at scan time (0: unknown); a change shows in the ctime
};
static_assert(sizeof(FILEREC::szFilename) == 260);
static_assert(sizeof(FILEREC::szCheck) == 35);

// A directory the walk read files from: which one it was (device and inode), and
// how many bytes of its path the user gave (a start directory, opened as named;
// below it no symbolic link is ever followed).
struct DIRREC {
  FILEID id;
  std::uint32_t cchRoot;
};

// Copies text into a fixed field. Returns 0, or 1 without touching the field
// when the text does not fit: a cut path would name another file.
template <std::size_t N> int set_field(char (&field)[N], std::string_view text) {
  if (text.size() >= N || text.find('\0') != std::string_view::npos)
    return 1;
  text.copy(field, text.size());
  field[text.size()] = '\0';
  return 0;
}

// Process-wide state of a run.
extern SETTINGS settings;
extern FILEREC filetab[MAXFILES];
extern std::uint32_t numfiles;
// The directories the walk read files from, beside the table whose records name
// them by index (ulDir): entry 0 (made by the first walked directory) stands for none.
extern std::vector<DIRREC> dirtab;

// 1 when the database (the first ulNewFiles records) holds a record with a
// non-empty fingerprint: only then are scanned files given their MD5 text.
inline int database_has_fingerprints(std::uint32_t ulNewFiles) {
  for (std::uint32_t i = 0; i < ulNewFiles; ++i)
    if (filetab[i].szCheck[0] != '\0')
      return 1;
  return 0;
}

// Tests: ends the run reset_state() made last and makes a new one, with the
// settings and the file table emptied, so that many scenarios run in one process.
struct RUNSTATE;
RUNSTATE &reset_state();
