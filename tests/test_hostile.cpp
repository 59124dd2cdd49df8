// Hostile input end to end: trees, names, settings and databases built to break
// the program, run through the real binary in script mode (the script then run
// with rexx) and in unattended mode. Whatever the input: no crash, no hang, the
// output lines in their formats, and no content loses its last copy.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "e2e.h"
#include "twinsweep/content.h"
#include "twinsweep/database.h"
#include "twinsweep/digest.h"
#include "twinsweep/fileio.h"
#include "twinsweep/filetab.h"
#include "twinsweep/handler.h"
#include "twinsweep/md5.h"
#include "twinsweep/resolve.h"
#include "twinsweep/run.h"
#include "twinsweep/script.h"
#include "twinsweep/twinsweep.h"
#include "twinsweep/walk.h"

namespace fs = std::filesystem;

namespace {

using e2e::md5hex;

std::size_t count_lines(const std::string &s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// ---------------------------------------------------------------------------
// What a tree holds, entry by entry, read without following links. Directories
// are read through descriptors, so depth is no limit; below kSnapshotDepth levels
// nothing is listed (no walk of the program reaches that far: paths stop at 259 bytes).

constexpr int kSnapshotDepth = 300;

struct Entry {
  char type;        // 'f' file, 'd' directory, 'l' link, 'p' FIFO, 's' socket, '?' other
  std::string data; // a file's bytes, a link's target
  bool operator==(const Entry &o) const { return type == o.type && data == o.data; }
};
using Snapshot = std::map<std::string, Entry>;

std::string read_at(int dirfd, const char *name, bool &ok) {
  std::string bytes;
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ok = fd >= 0;
  if (!ok)
    return bytes;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    bytes.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

void snapshot_dir(int dirfd, const std::string &prefix, int depth, Snapshot &out) {
  std::vector<std::string> names;
  if (DIR *d = ::fdopendir(::dup(dirfd))) {
    while (struct dirent *e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string &name : names) {
    const std::string rel = prefix + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    Entry e{'?', ""};
    if (S_ISREG(st.st_mode)) {
      bool ok = false;
      e = {'f', read_at(dirfd, name.c_str(), ok)};
      if (!ok) // unreadable to us as well: a content of its own
        e.data = std::string("\0unreadable ", 12) + rel;
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0 && depth < kSnapshotDepth)
        snapshot_dir(sub, rel + "/", depth + 1, out);
      if (sub >= 0)
        ::close(sub);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlinkat(dirfd, name.c_str(), target, sizeof target);
      e = {'l', std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0)};
    } else if (S_ISFIFO(st.st_mode)) {
      e.type = 'p';
    } else if (S_ISSOCK(st.st_mode)) {
      e.type = 's';
    }
    out[rel] = e;
  }
}

Snapshot snapshot(const fs::path &root) {
  Snapshot s;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    snapshot_dir(fd, "", 0, s);
    ::close(fd);
  }
  s.erase("twinsweep.cmd");
  return s;
}

// Nothing but regular files may go, every file that stays is unchanged, and
// every content that was there still has a copy. Returns the files that went.
std::vector<std::string> check_nothing_lost(const Snapshot &before, const Snapshot &after) {
  std::vector<std::string> gone;
  std::set<std::string> contentsLeft;
  for (const auto &[path, e] : after)
    if (e.type == 'f')
      contentsLeft.insert(e.data);
  for (const auto &[path, e] : before) {
    auto it = after.find(path);
    if (it != after.end()) {
      EXPECT_TRUE(it->second == e) << "changed: " << path;
      continue;
    }
    gone.push_back(path);
    EXPECT_EQ(e.type, 'f') << "not a regular file, yet gone: " << path;
    EXPECT_TRUE(contentsLeft.count(e.data)) << "gone with its last copy: " << path;
  }
  for (const auto &[path, e] : after)
    EXPECT_TRUE(before.count(path)) << "appeared: " << path;
  return gone;
}

// Line formats of standard output, matched by hand: std::regex draws false
// "maybe uninitialized" warnings from GCC 12 inside libstdc++.

// text begins with prefix, then one or more digits (a '-' first when bSigned);
// *rest is what follows them.
bool prefix_and_number(std::string_view text, std::string_view prefix, bool bSigned, std::string_view *rest) {
  if (text.substr(0, prefix.size()) != prefix)
    return false;
  text.remove_prefix(prefix.size());
  if (bSigned && !text.empty() && text[0] == '-')
    text.remove_prefix(1);
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9')
    ++n;
  *rest = text.substr(n);
  return n > 0;
}

bool bracketed_line(std::string_view l, std::string_view prefix) {
  return l.size() > prefix.size() && l.substr(0, prefix.size()) == prefix && l.back() == '>';
}
bool settings_line(std::string_view l) { return bracketed_line(l, "ReadSettings dirs : <"); }
bool search_line(std::string_view l) { return bracketed_line(l, "Searching Directory <"); }
bool db_line(std::string_view l) {
  std::string_view rest;
  return prefix_and_number(l, "DB File # ", false, &rest) && !rest.empty() && rest[0] == ' ' &&
         rest.find('=') != std::string_view::npos;
}
bool file_line(std::string_view l) {
  std::string_view rest;
  return prefix_and_number(l, "File # ", false, &rest) && rest.size() > 2 && rest.substr(0, 2) == "  ";
}
bool max_runs_line(std::string_view l, bool bSigned = true) {
  std::string_view rest;
  return prefix_and_number(l, "max Runs ", bSigned, &rest) && rest == " ";
}
// "%s = %s" with text on both sides of some " = ".
bool kill_line(std::string_view l) {
  for (std::size_t at = l.find(" = ", 1); at != std::string_view::npos; at = l.find(" = ", at + 1))
    if (at + 3 < l.size())
      return true;
  return false;
}

// Standard output holds only the lines the program prints, in their formats:
// the settings line first, the comparison count once, kill-only lines after it.
::testing::AssertionResult output_well_formed(const std::string &out) {
  if (out.empty() || out.back() != '\n')
    return ::testing::AssertionFailure() << "no complete last line:\n" << out;
  std::vector<std::string> lines;
  for (std::size_t p = 0, e; p < out.size(); p = e + 1) {
    e = out.find('\n', p);
    lines.push_back(out.substr(p, e - p));
  }
  if (!settings_line(lines[0]))
    return ::testing::AssertionFailure() << "first line: " << lines[0];
  bool bAfterMaxRuns = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    if (max_runs_line(l) && !bAfterMaxRuns)
      bAfterMaxRuns = true;
    else if (bAfterMaxRuns ? !kill_line(l) : !(db_line(l) || search_line(l) || file_line(l)))
      return ::testing::AssertionFailure() << "line " << i + 1 << " out of format or place: " << l;
  }
  if (!bAfterMaxRuns)
    return ::testing::AssertionFailure() << "no max Runs line:\n" << out;
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Running as a user whom permission bits bind: root is not bound by them, so root
// runs the binary (and rexx) as nobody through setpriv.

using e2e::binary_for_nobody;
using e2e::kAsNobody;
using e2e::quoted;

// "" when the binary can run unprivileged in dir; else why not.
std::string prepare_unprivileged(const e2e::TempDir &dir) {
  if (::geteuid() != 0)
    return "";
  fs::permissions(dir.path(), fs::perms::all);
  if (e2e::sh(dir, kAsNobody + "test -x " + quoted(binary_for_nobody()) + " -a -w . 2>/dev/null") != 0)
    return "running as root, and user nobody cannot run twinsweep here through setpriv";
  return "";
}

e2e::Result run_twinsweep(const e2e::TempDir &dir, bool bUnprivileged, int timeoutSec) {
  if (!bUnprivileged || ::geteuid() != 0)
    return e2e::run(dir, timeoutSec);
  return e2e::run_with(dir, kAsNobody + quoted(binary_for_nobody()), timeoutSec);
}

int run_rexx(const e2e::TempDir &dir, bool bUnprivileged) {
  return e2e::run_script(dir, ">/dev/null 2>&1", bUnprivileged && ::geteuid() == 0 ? kAsNobody : "");
}

bool have_rexx() { return std::system("command -v rexx >/dev/null 2>&1") == 0; }

// ---------------------------------------------------------------------------
// Tree builders.

void write_raw(const fs::path &p, const std::string &bytes) {
  if (!p.parent_path().empty())
    fs::create_directories(p.parent_path());
  FILE *f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void make_socket(const fs::path &p) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << p;
  ::close(s);
}

// Names holding every byte but '/' and NUL, at the start and inside, and byte
// sequences that are not UTF-8. "1del" is walked before "2keep", so in every pair
// the copy in 1del goes.
std::vector<std::string> hostile_names() {
  std::vector<std::string> names;
  for (int b = 1; b < 256; ++b)
    if (b != '/')
      names.push_back(std::string(1, static_cast<char>(b)) + "n" + std::string(1, static_cast<char>(b)) + ".x");
  for (const char *bad : {"\xc3\x28", "\xe2\x82", "\xf0\x28\x8c\x28", "\xed\xa0\x80", "\xc0\xaf", "\xfe\xff\xfe"})
    names.push_back(std::string(bad) + ".x");
  names.push_back("-rf .x");
  names.push_back("$(touch pwned).x");
  names.push_back("`touch pwned`.x");
  names.push_back("\"; touch pwned; \".x");
  names.push_back("'; touch pwned; '.x");
  names.push_back("x */* y.x"); // in a directory "x *": the path holds "*/" and "/*"
  return names;
}

void build_every_byte(const fs::path &root) {
  for (const std::string &name : hostile_names())
    for (const char *d : {"1del", "2keep"})
      write_raw(root / d / name, "content of " + name + "\n");
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=.\nFILENAMES=x\nRECURSIVE=yes\n");
}

// Of every pair exactly the copy in 1del went (by the script or at once).
void check_every_byte_pairs(const fs::path &root) {
  for (const std::string &name : hostile_names()) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "1del" / name))) << name;
    std::ifstream in(root / "2keep" / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "content of " + name + "\n") << name;
  }
}

// Paths are printed as they are, whatever bytes they hold.
std::string every_byte_output() {
  std::vector<std::string> names = hostile_names();
  std::sort(names.begin(), names.end()); // byte order, as the walk reports them
  const std::size_t n = names.size();
  return "ReadSettings dirs : <.>\nSearching Directory <.>\nFile # 0  ./1del/" + names[0] + "\nmax Runs " +
         std::to_string(4 * n * n) + " \n";
}

void build_links_and_specials(const fs::path &root) {
  write_raw(root / "real/a.x", "same\n");
  write_raw(root / "real/b.x", "same\n");
  write_raw(root / "real/sub/c.x", "other\n");
  fs::create_symlink("a.x", root / "real/link-to-copy.x"); // a "copy" whose removal loses the data
  fs::create_symlink(".", root / "real/loop");
  fs::create_symlink("..", root / "real/sub/up");
  fs::create_symlink("../real", root / "real/sub/back");
  fs::create_symlink("nowhere.x", root / "real/dangling.x");
  fs::create_symlink("real", root / "lnk");
  ASSERT_EQ(::mkfifo((root / "real/fifo.x").c_str(), 0644), 0);
  make_socket(root / "real/sock.x");
  // The tree named twice: once as itself, once through a link to it.
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=real;lnk\nFILENAMES=x\nRECURSIVE=yes\n");
}

void build_same_directory_twice(const fs::path &root) {
  write_raw(root / "d/a.x", "same\n");
  write_raw(root / "d/b.x", "same\n");
  write_raw(root / "d/c.x", "same\n");
  write_raw(root / "d/u.x", "unique\n");
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=d;d;./d;d/\nFILENAMES=x\n");
}

void build_nested_directories(const fs::path &root) {
  write_raw(root / "d/a.x", "same\n");
  write_raw(root / "d/sub/b.x", "same\n");
  write_raw(root / "d/sub/deeper/c.x", "same\n");
  write_raw(root / "d/sub/deeper/u.x", "unique\n");
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=d/sub;d;d/sub/deeper\nFILENAMES=x\nRECURSIVE=yes\n");
}

void build_hard_links_and_database_naming_scanned_files(const fs::path &root) {
  write_raw(root / "d/a.x", "linked\n"); // a.x and h.x: one file under two names
  fs::create_hard_link(root / "d/a.x", root / "d/h.x");
  write_raw(root / "e/p.x", "three\n"); // p.x and q.x one file, r.x a real copy
  fs::create_hard_link(root / "e/p.x", root / "e/q.x");
  write_raw(root / "e/r.x", "three\n");
  write_raw(root / "f/s.x", "listed\n"); // the database names it, spelt three ways
  const std::string m = md5hex("listed\n");
  write_raw(root / "twinsweep.dat", "f/s.x;" + m + "\n./f/s.x;" + m + "\nf//s.x;" + m + "\n");
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=d;e;f\nFILENAMES=x\n");
}

void build_path_lengths(const fs::path &root) {
  // "./" + 100-byte directory + "/" + name: the paths are 258 to 261 bytes long.
  const std::string dir(100, 'd');
  for (std::size_t len = 258; len <= 261; ++len) {
    const std::string name = std::string(len - 2 - 100 - 1 - 2, static_cast<char>('a' + (len - 258))) + ".x";
    ASSERT_EQ(("./" + dir + "/" + name).size(), len);
    write_raw(root / dir / name, "same\n");
  }
  write_raw(root / "a.x", "same\n");
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=.\nFILENAMES=x\nRECURSIVE=yes\n");
}

constexpr int kDeep = 3000;

// "d/d/.../d" kDeep levels, far beyond PATH_MAX: built one level at a time.
void build_deep_tree(const fs::path &root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 1; level <= kDeep; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(sub, 0) << level;
    fd = sub;
    if (level == 1 || level == 2 || level == kDeep) {
      int f = ::openat(fd, "x.x", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(f, 0);
      ASSERT_EQ(::write(f, "same\n", 5), 5);
      ::close(f);
    }
  }
  ::close(fd);
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=.\nFILENAMES=x\nRECURSIVE=yes\n");
}

// The copy at the bottom of the deep tree is beyond any walk: it must be there still.
void check_deep_bottom(const fs::path &root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; fd >= 0 && level <= kDeep; ++level) {
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  ASSERT_GE(fd, 0);
  bool ok = false;
  EXPECT_EQ(read_at(fd, "x.x", ok), "same\n");
  EXPECT_TRUE(ok);
  ::close(fd);
}

std::string garbage(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) {
    c = static_cast<char>(rng() & 0xff);
    if (c == '\n' && rng() % 2) // fewer line ends, so that long lines occur
      c = '\0';
  }
  return s;
}

void build_garbage_settings(const fs::path &root) {
  write_raw(root / "d/a.x", "same\n");
  write_raw(root / "d/b.x", "same\n");
  // Binary garbage with NUL and 0xff bytes, a megabyte-long line, a line of "="
  // and ";", a key behind a byte-order mark; the real keys last.
  std::string cfg = garbage(65536, 7) + "\n" + std::string(1 << 20, '\xff') + "\n" + std::string(5000, '=') +
                    std::string(5000, ';') + "\n\357\273\277DIRECTORIES=elsewhere\n" +
                    std::string("\0DIRECTORIES=elsewhere\n", sizeof "\0DIRECTORIES=elsewhere\n" - 1) +
                    "DIRECTORIES=d\nFILENAMES=x\n";
  write_raw(root / "TWINSWEEP.CFG", cfg);
  write_raw(root / "twinsweep.dat", garbage(65536, 11));
}

void build_carriage_returns_only(const fs::path &root) {
  write_raw(root / "d/a.x", "same\n");
  write_raw(root / "d/b.x", "same\n");
  // One line to a reader that ends lines at LF: the key's value stops at the second "=".
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=d\rFILENAMES=x\r");
}

void build_full_table(const fs::path &root) {
  // 300001 database lines claiming the scanned content: the table is full before
  // the scan, so the copies below are never recorded and never deleted.
  const std::string m = md5hex("same\n");
  std::string dat;
  dat.reserve((MAXFILES + 1) * 52);
  for (std::uint32_t i = 0; i <= MAXFILES; ++i)
    dat += "/nonexistent/twinsweep/f" + std::to_string(i) + ".x;" + m + "\n";
  write_raw(root / "twinsweep.dat", dat);
  write_raw(root / "d/a.x", "same\n");
  write_raw(root / "d/b.x", "same\n");
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=d\nFILENAMES=x\n");
}

void build_no_permission(const fs::path &root) {
  write_raw(root / "locked/a.x", "locked copy\n");
  write_raw(root / "open/a.x", "locked copy\n");
  write_raw(root / "secret.x", "secret copy\n");
  write_raw(root / "pub/b.x", "secret copy\n");
  write_raw(root / "ro/c1.x", "undeletable\n");
  write_raw(root / "ro/c2.x", "undeletable\n");
  write_raw(root / "rw/d1.x", "deletable\n");
  write_raw(root / "rw/d2.x", "deletable\n");
  write_raw(root / "TWINSWEEP.CFG", "DIRECTORIES=.\nFILENAMES=x\nRECURSIVE=yes\n");
  fs::permissions(root / "locked", fs::perms::none);
  fs::permissions(root / "secret.x", fs::perms::none);
  fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / "rw", fs::perms::all);
}

// ---------------------------------------------------------------------------

struct HostileCase {
  const char *name;
  std::function<void(const fs::path &)> build;
  std::size_t gone;                // files that go (removed, or by the script)
  std::size_t decided;             // deletions written to the script
  std::vector<std::string> errHas; // texts standard error must hold
  std::size_t errLines = SIZE_MAX; // exact count of standard error lines, when known
  bool bUnprivileged = false;      // run as a user whom permissions bind
  bool bFormatByLine = true;       // paths without line ends: check every output line
  int timeoutSec = 120;
  std::function<void(const fs::path &)> extraCheck = nullptr;
  std::string out = "";    // the exact standard output, when given
  bool bScriptMode = true; // run in script mode too, not only unattended
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

const std::vector<HostileCase> &hostile_cases() {
  // Rows laid out by hand: one case, then its fields, as they fit.
  // clang-format off
  static const std::vector<HostileCase> cases = {
      {"every byte in names, and names that are not UTF-8 or look like commands", build_every_byte,
       hostile_names().size(), hostile_names().size(), {}, 0, false, false, 120, check_every_byte_pairs,
       every_byte_output()},
      {"links to copies, link loops, dangling links, a FIFO and a socket, the tree named through a link",
       build_links_and_specials, 1, 1, {}, 0},
      {"the same directory named four ways", build_same_directory_twice, 2, 2, {}, 0},
      {"nested start directories, recursive", build_nested_directories, 2, 2, {}, 0},
      {"hard links, and database lines naming scanned files", build_hard_links_and_database_naming_scanned_files, 1, 1,
       {}, 0},
      {"paths of 258 to 261 bytes", build_path_lengths, 2, 2,
       {"./" + std::string(100, 'd') + "/" + std::string(155, 'c') + ".x\n",
        "./" + std::string(100, 'd') + "/" + std::string(156, 'd') + ".x\n"},
       2},
      // Unattended only: removing 3000 levels of directories is slow on some file systems.
      {"a tree 3000 levels deep", build_deep_tree, 1, 1, {"longer than 259"}, SIZE_MAX, false, true, 120,
       check_deep_bottom, "", false},
      {"a settings file of binary garbage, long lines and NUL bytes", build_garbage_settings, 1, 1, {}},
      {"a settings file with CR line ends only", build_carriage_returns_only, 0, 0,
       {"d\\x0dFILENAMES", "sets no FILENAMES"}, 2},
      {"the table full before the scan", build_full_table, 0, 0, {"full"}, 1, false, true, 300},
      {"a directory that cannot be read, a file that cannot be opened, one that cannot be removed",
       build_no_permission, 1, 2, {"locked", "secret.x"}, SIZE_MAX, true},
  };
  // clang-format on
  return cases;
}

class Hostile : public ::testing::TestWithParam<std::tuple<HostileCase, bool>> {};

TEST_P(Hostile, NothingLost) {
  const auto &[c, bUnattended] = GetParam();
  if (!bUnattended && !have_rexx())
    GTEST_SKIP() << "rexx (Debian package regina-rexx) is not installed: the script cannot be run";
  e2e::TempDir dir;
  struct Cleanup { // a tree deeper than PATH_MAX is beyond std::filesystem
    const e2e::TempDir &dir;
    ~Cleanup() { e2e::sh(dir, "chmod -R u+rwx . 2>/dev/null; rm -rf d"); }
  } cleanup{dir};
  c.build(dir.path());
  if (HasFatalFailure())
    return;
  if (bUnattended) {
    std::string cfg = dir.read("TWINSWEEP.CFG");
    write_raw(dir.path() / "TWINSWEEP.CFG", cfg + "\nUNATTENDED=yes\n");
  }
  if (c.bUnprivileged) {
    const std::string why = prepare_unprivileged(dir);
    if (!why.empty())
      GTEST_SKIP() << why;
  }
  const Snapshot before = snapshot(dir.path());

  const e2e::Result r = run_twinsweep(dir, c.bUnprivileged, c.timeoutSec);
  ASSERT_EQ(r.status, 0) << r.err;
  if (!c.out.empty()) {
    EXPECT_EQ(r.out, c.out);
  } else if (c.bFormatByLine) {
    EXPECT_TRUE(output_well_formed(r.out));
  } else {
    EXPECT_EQ(r.out.rfind("ReadSettings dirs : <", 0), 0u) << r.out;
    const std::size_t last = r.out.rfind('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
    EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && last != std::string::npos &&
                max_runs_line(std::string_view(r.out).substr(last + 1, r.out.size() - last - 2), false))
        << r.out;
  }
  for (const std::string &text : c.errHas)
    EXPECT_NE(r.err.find(text), std::string::npos) << "standard error lacks \"" << text << "\":\n" << r.err;
  if (c.errLines != SIZE_MAX) {
    EXPECT_EQ(count_lines(r.err), c.errLines) << r.err;
  }
  ASSERT_EQ(r.script.rfind(e2e::kScriptHeader, 0), 0u) << "script without its header";

  if (bUnattended) {
    EXPECT_EQ(r.script, e2e::kScriptHeader);
    if (c.gone < c.decided) {
      EXPECT_NE(r.err.find("cannot remove"), std::string::npos) << r.err;
    }
  } else {
    std::size_t entries = 0;
    for (std::size_t p = r.script.find("\n\"rm -- "); p != std::string::npos; p = r.script.find("\n\"rm -- ", p + 1))
      ++entries;
    EXPECT_EQ(entries, c.decided);
    EXPECT_EQ(run_rexx(dir, c.bUnprivileged), 0) << "rexx ./twinsweep.cmd";
  }
  EXPECT_FALSE(dir.exists("pwned")) << "a file name ran a command";

  const std::vector<std::string> gone = check_nothing_lost(before, snapshot(dir.path()));
  EXPECT_EQ(gone.size(), c.gone) << "standard output:\n"
                                 << r.out.substr(0, 2000) << "standard error:\n"
                                 << r.err.substr(0, 2000);
  if (c.extraCheck)
    c.extraCheck(dir.path());
}

std::vector<std::tuple<HostileCase, bool>> hostile_runs() {
  std::vector<std::tuple<HostileCase, bool>> runs;
  for (const HostileCase &c : hostile_cases()) {
    if (c.bScriptMode)
      runs.emplace_back(c, false);
    runs.emplace_back(c, true);
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Trees, Hostile, ::testing::ValuesIn(hostile_runs()),
                         [](const ::testing::TestParamInfo<Hostile::ParamType> &info) {
                           return e2e::case_name(info.index, std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Unattended" : "_Script");
                         });

// An empty element of the list is skipped, with one warning: a trailing ';' must
// not search the root directory (with recursion, the whole machine).
TEST(HostileSettings, EmptyDirectoryElementIsSkippedWithOneWarning) {
  e2e::TempDir dir;
  write_raw(dir.path() / "TWINSWEEP.CFG", "DIRECTORIES=.;\nFILENAMES=zzqx9\n");
  const e2e::Result r = e2e::run(dir, 60);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ReadSettings dirs : <.;>\nSearching Directory <.>\nmax Runs 0 \n");
  EXPECT_EQ(count_lines(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find("element 2 is empty"), std::string::npos) << r.err;
  EXPECT_EQ(r.script, e2e::kScriptHeader);
}

// ---------------------------------------------------------------------------
// Files that vanish or change between the walk and the decision. The stages run
// in this process, and the tree is changed between fingerprinting and resolution.

const std::string kSame = "same content\n";
const std::string kOther = "SAME CONTENT\n"; // as long as kSame

void set_old_mtime(const fs::path &p) {
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void rewrite_in_place(const char *path, const std::string &bytes) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void replace_by_rename(const char *path, const std::string &bytes) {
  const std::string tmp = std::string(path) + ".new";
  write_raw(tmp, bytes);
  ASSERT_EQ(std::rename(tmp.c_str(), path), 0) << path;
}

struct RecheckCase {
  const char *name;
  const char *db; // database file content ("" for none); %M stands for the MD5 of kSame
  std::map<std::string, std::string> files;
  bool bKillOnly;
  bool bUnattended;
  std::function<void()> change; // between the walk and the decision
  const char *del, *keep;       // the pair the decision is about
  const char *why;              // passed over with this reason; nullptr: deleted
  const char *named = nullptr;  // the file the line names as not as found (nullptr: the pair differs)
};

void PrintTo(const RecheckCase &c, std::ostream *os) { *os << c.name; }

const std::vector<RecheckCase> &recheck_cases() {
  // Rows laid out by hand: one case, then its fields, as they fit.
  // clang-format off
  static const std::vector<RecheckCase> cases = {
      {"nothing changed: deleted", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false, false, [] {}, "s/a.x", "s/b.x",
       nullptr},
      {"nothing changed, unattended: removed", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false, true, [] {}, "s/a.x",
       "s/b.x", nullptr},
      {"the kept file removed", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false, false,
       [] { ASSERT_EQ(::unlink("s/b.x"), 0); }, "s/a.x", "s/b.x", "no longer exists", "s/b.x"},
      {"the kept file removed, unattended", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false, true,
       [] { ASSERT_EQ(::unlink("s/b.x"), 0); }, "s/a.x", "s/b.x", "no longer exists", "s/b.x"},
      {"the kept file replaced by other bytes of the same size", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false,
       false, [] { replace_by_rename("s/b.x", kOther); }, "s/a.x", "s/b.x", "changed", "s/b.x"},
      {"the kept file replaced, unattended", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false, true,
       [] { replace_by_rename("s/b.x", kOther); }, "s/a.x", "s/b.x", "changed", "s/b.x"},
      {"the kept file rewritten in place, same size", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false, true,
       [] { rewrite_in_place("s/b.x", kOther); }, "s/a.x", "s/b.x", "changed", "s/b.x"},
      {"the kept file rewritten in place, its modification time put back", "", {{"s/a.x", kSame}, {"s/b.x", kSame}},
       false, true,
       [] {
         rewrite_in_place("s/b.x", kOther);
         set_old_mtime("s/b.x");
       },
       "s/a.x", "s/b.x", "changed", "s/b.x"},
      {"the file to delete rewritten in place, same size", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false, false,
       [] { rewrite_in_place("s/a.x", kOther); }, "s/a.x", "s/b.x", "changed", "s/a.x"},
      {"their directory replaced by one with the same names and bytes", "", {{"s/a.x", kSame}, {"s/b.x", kSame}},
       false, false,
       [] {
         ASSERT_EQ(std::rename("s", "s.old"), 0);
         write_raw("s/a.x", kSame);
         write_raw("s/b.x", kSame);
       },
       "s/a.x", "s/b.x", "changed", "s/b.x"},
      {"a directory below a listed one swapped for a link to a copy of it", "",
       {{"s/sub/a.x", kSame}, {"s/sub/b.x", kSame}}, false, false,
       [] {
         ASSERT_EQ(std::rename("s/sub", "s/sub.old"), 0);
         ASSERT_EQ(::symlink("sub.old", "s/sub"), 0);
       },
       "s/sub/a.x", "s/sub/b.x", "changed since it was found (its directory is not the one the walk read)",
       "s/sub/b.x"},
      {"a directory swapped for a link, unattended", "", {{"s/sub/a.x", kSame}, {"s/sub/b.x", kSame}}, false, true,
       [] {
         ASSERT_EQ(std::rename("s/sub", "s/sub.old"), 0);
         ASSERT_EQ(::symlink("sub.old", "s/sub"), 0);
       },
       "s/sub/a.x", "s/sub/b.x", "changed since it was found (its directory is not the one the walk read)",
       "s/sub/b.x"},
      {"the file to delete removed", "", {{"s/a.x", kSame}, {"s/b.x", kSame}}, false, false,
       [] { ASSERT_EQ(::unlink("s/a.x"), 0); }, "s/a.x", "s/b.x", "no longer exists", "s/a.x"},
      {"kill-only: the kept scanned file replaced", "", {{"k/a.x", kSame}, {"s/b.x", kSame}}, true, false,
       [] { replace_by_rename("k/a.x", kOther); }, "s/b.x", "k/a.x", "changed", "k/a.x"},
      {"the database file to delete now holds other bytes", "db/a.x;%M\n", {{"db/a.x", kSame}, {"s/b.x", kSame}},
       false, true, [] { rewrite_in_place("db/a.x", kOther); }, "db/a.x", "s/b.x", "changed since it was found",
       "db/a.x"},
      {"the database file to delete holds the same bytes: removed", "db/a.x;%M\n",
       {{"db/a.x", kSame}, {"s/b.x", kSame}}, false, true, [] {}, "db/a.x", "s/b.x", nullptr},
      {"kill-only: the kept database file now holds other bytes", "db/a.x;%M\n", {{"db/a.x", kSame}, {"s/b.x", kSame}},
       true, false, [] { rewrite_in_place("db/a.x", kOther); }, "s/b.x", "db/a.x", "differ"},
      {"kill-only: the kept database file offline: the fingerprint decides", "db/gone.x;%M\n", {{"s/b.x", kSame}},
       true, false, [] {}, "s/b.x", "db/gone.x", nullptr},
      {"kill-only: the kept database file gone since the database was loaded", "db/a.x;%M\n",
       {{"db/a.x", kSame}, {"s/b.x", kSame}}, true, true, [] { ASSERT_EQ(::unlink("db/a.x"), 0); }, "s/b.x", "db/a.x",
       "no longer exists", "db/a.x"},
  };
  // clang-format on
  return cases;
}

class ChangedBeforeDecision : public ::testing::TestWithParam<RecheckCase> {};

TEST_P(ChangedBeforeDecision, PassedOverWithOneLine) {
  const RecheckCase &c = GetParam();
  RUNSTATE &run = reset_state();
  e2e::TempDir dir;
  for (const auto &[path, bytes] : c.files) {
    write_raw(dir.path() / path, bytes);
    set_old_mtime(dir.path() / path); // so that a rewrite now shows in the time
  }
  std::string db = c.db;
  if (std::size_t p = db.find("%M"); p != std::string::npos)
    db.replace(p, 2, md5hex(kSame));
  fs::create_directories(dir.path() / "k");
  fs::create_directories(dir.path() / "s");
  e2e::InDir in(dir);
  ASSERT_EQ(set_field(settings.szDirectories, "k;s"), 0);
  ASSERT_EQ(set_field(settings.szFiles, "x"), 0);
  ASSERT_EQ(set_field(settings.szKillOnlyDir, c.bKillOnly ? "s/" : ""), 0);
  settings.bUnattended = c.bUnattended;
  settings.bRecursive = 1; // for the cases with a directory below a listed one

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  if (!db.empty()) {
    write_raw("twinsweep.dat", db);
    read_database("twinsweep.dat");
  }
  const std::uint32_t ulNewFiles = numfiles;
  scan_directories();
  assign_content_classes(ulNewFiles, database_has_fingerprints(ulNewFiles));
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  const std::string scanErr = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(scanErr, "");

  c.change();
  if (HasFatalFailure())
    return;
  const Snapshot before = snapshot(".");
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *script = ::open_memstream(&buf, &len);
  ASSERT_NE(script, nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  resolve_duplicates(run, script, ulNewFiles);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::fclose(script);
  const std::string written(buf, len);
  std::free(buf);
  const Snapshot after = snapshot(".");

  const std::string maxRuns = "max Runs " + std::to_string((numfiles - ulNewFiles) * numfiles) + " \n";
  const std::string killLine = c.bKillOnly ? std::string(c.del) + " = " + c.keep + "\n" : "";
  const std::string entry = "\n/* " + std::string(c.del) + " == " + c.keep + " */ \n\"rm -- \"\"" + c.del + "\"\"\"\n";
  if (c.why) {
    EXPECT_EQ(out, maxRuns);
    EXPECT_EQ(written, e2e::kScriptHeader);
    EXPECT_EQ(after, before) << "something was removed";
    // One line for the pair, met in both directions: both paths, the file that
    // is not as found and why.
    EXPECT_EQ(count_lines(err), 1u) << err;
    EXPECT_NE(err.find(std::string(c.del) + " not deleted in favour of " + c.keep + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    if (c.named) {
      EXPECT_NE(err.find(std::string(": ") + c.named + " " + c.why), std::string::npos) << err;
    }
  } else {
    EXPECT_EQ(out, maxRuns + killLine);
    // Unattended mode names the removal; nothing else is said.
    std::string rest = err;
    const std::string removed = e2e::take_lines(rest, "twinsweep: removed ");
    EXPECT_EQ(rest, "");
    EXPECT_EQ(removed, c.bUnattended ? "twinsweep: removed " + std::string(c.del) + " (copy of " + c.keep + ")\n" : "");
    EXPECT_EQ(written, c.bUnattended ? e2e::kScriptHeader : e2e::kScriptHeader + entry);
    Snapshot expected = before;
    if (c.bUnattended)
      expected.erase(c.del);
    EXPECT_EQ(after, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedBeforeDecision, ::testing::ValuesIn(recheck_cases()));

} // namespace
