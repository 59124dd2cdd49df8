// The last look before a deletion and the removal, through the directory the
// walk found the file in.
#include "twinsweep/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "twinsweep/content.h"
#include "twinsweep/devices.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/moveaside.h"

#include "state.h"

namespace {

// Deletions come in runs from a few directories, and copies spread over many:
// the last ones opened stay open, as many as the descriptor budget spares. A
// descriptor keeps naming the directory that was checked, whatever is renamed
// meanwhile.
struct OPENDIR {
  std::string path;        // the directory part of the record's path
  std::size_t cchRoot = 0; // how much of it was opened as named
  struct stat st {};       // what the descriptor names
  int fd = -1;
};
// The start directories of the walks, opened as named once: every directory
// below one is opened from it.
struct OPENROOT {
  std::string path;
  int fd = -1;
};
constexpr std::size_t ROOTS_KEPT_MAX = 8;

std::string slot_key(const std::string &dir, std::size_t cchRoot) { return dir + '\0' + std::to_string(cchRoot); }

} // namespace

// What the last looks of a run keep between deletions; the run owns it, and its
// end closes the directories.
struct LastLook {
  std::vector<OPENDIR> kept;
  std::vector<OPENROOT> roots;
  std::unordered_map<std::string, std::size_t> slotOf; // by path and root length
  std::size_t nextSlot = 0;
  // The record whose entry the last check found unchanged, and its directory: a
  // removal right after it need not look again.
  const FILEREC *pJustChecked = nullptr;
  int fdJustChecked = -1;
  // The directory of the copy being removed: opening the kept copy's must not close it.
  int fdPinned = -1;
  Buffer bufA, bufB; // the comparisons of the removals

  LastLook() = default;
  LastLook(const LastLook &) = delete;
  LastLook &operator=(const LastLook &) = delete;
  ~LastLook() {
    for (const OPENDIR &k : kept)
      if (k.fd >= 0)
        fd_close(k.fd);
    for (const OPENROOT &r : roots)
      fd_close(r.fd);
  }
};

void LastLookDeleter::operator()(LastLook *p) const { delete p; }

namespace {

// The directories kept open of the run handed to begin_removals, until reset_removal.
LastLook *last = nullptr;

LastLook &L() { return *last; }

constexpr const char *WHY_CHANGED = "changed since it was found";
constexpr const char *WHY_OTHER_DIR = "changed since it was found (its directory is not the one the walk read)";

// Why a directory or file could not be opened or looked at: a link or a file
// where the walk read a directory is another directory.
const char *why_not_there(int err) {
  return err == ENOENT ? "no longer exists" : err == ELOOP || err == ENOTDIR ? WHY_OTHER_DIR : WHY_CHANGED;
}

int open_as_named(const std::string &dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0)
    fd_opened();
  return fd;
}

// A start directory, from those kept open. Returns -1 with errno set.
int open_root(const std::string &root) {
  std::vector<OPENROOT> &roots = L().roots;
  for (const OPENROOT &r : roots)
    if (r.path == root)
      return r.fd;
  const int fd = open_as_named(root);
  if (fd < 0)
    return -1;
  if (roots.size() == ROOTS_KEPT_MAX) {
    fd_close(roots.front().fd);
    roots.erase(roots.begin());
  }
  roots.push_back(OPENROOT{root, fd});
  return fd;
}

// The directory part of a record's path (empty, or ending in '/').
std::string dir_of(const FILEREC &rec) {
  const char *slash = std::strrchr(rec.szFilename, '/');
  return std::string(rec.szFilename, slash ? static_cast<std::size_t>(slash - rec.szFilename + 1) : 0);
}

// Opens the directory part of rec's path. Returns a descriptor owned by the
// cache, or -1 with *why set.
int open_record_dir(const FILEREC &rec, const char **why) {
  LastLook &last = L();
  const std::string dir = dir_of(rec);
  // A database record, or a record made outside a walk: the directory as written.
  const bool bWalked = rec.ulDir != 0 && rec.ulDir < dirtab.size();
  const std::size_t cchRoot = bWalked ? std::min<std::size_t>(dirtab[rec.ulDir].cchRoot, dir.size()) : dir.size();
  auto is_walked_dir = [&](const struct stat &st) {
    if (!bWalked)
      return true;
    return is_file(st, dirtab[rec.ulDir].id);
  };
  const std::string key = slot_key(dir, cchRoot);
  if (auto it = last.slotOf.find(key); it != last.slotOf.end()) {
    if (is_walked_dir(last.kept[it->second].st))
      return last.kept[it->second].fd;
    *why = WHY_OTHER_DIR;
    return -1;
  }

  if (last.kept.empty())
    last.kept.resize(fd_share(FdUse::DIRS_KEPT));
  int fd = -1;
  if (cchRoot < dir.size()) {
    const int rootFd = open_root(dir.substr(0, cchRoot));
    if (rootFd >= 0)
      fd = open_dir_beneath(rootFd, dir.c_str() + cchRoot);
  } else {
    fd = open_as_named(dir);
  }
  if (fd < 0) {
    *why = why_not_there(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_walked_dir(st)) {
    fd_close(fd);
    *why = WHY_OTHER_DIR;
    return -1;
  }
  if (last.kept[last.nextSlot].fd >= 0 && last.kept[last.nextSlot].fd == last.fdPinned)
    last.nextSlot = (last.nextSlot + 1) % last.kept.size(); // at least four slots: the next one is free to go
  OPENDIR &slot = last.kept[last.nextSlot];
  last.nextSlot = (last.nextSlot + 1) % last.kept.size();
  if (slot.fd >= 0) {
    last.slotOf.erase(slot_key(slot.path, slot.cchRoot));
    fd_close(slot.fd);
  }
  slot = OPENDIR{dir, cchRoot, st, fd};
  last.slotOf[key] = static_cast<std::size_t>(&slot - last.kept.data());
  return fd;
}

// Looks at the entry of rec in the directory open on dfd, never through a
// link. nullptr when it is the recorded file, unchanged; else why not.
const char *look_in(int dfd, const FILEREC &rec) {
  struct stat st {};
  if (::fstatat(dfd, base_name(rec), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return why_not_there(errno);
  return is_as_recorded(st, rec) ? nullptr : WHY_CHANGED;
}

// Returns the directory's descriptor when the entry is the recorded file,
// unchanged; else -1 and *why.
int look(const FILEREC &rec, const char **why) {
  const int dfd = open_record_dir(rec, why);
  if (dfd < 0)
    return -1;
  if (const char *w = look_in(dfd, rec)) {
    *why = w;
    return -1;
  }
  return dfd;
}

// Timestamps prove a file unchanged only when a rewrite must move them. A file
// system keeps them to some granularity: a change within it can leave size,
// times and inode exactly as they were (ext2 with small inodes: one second; FAT:
// two). So a file whose status change time is not clearly before its content was
// read (the run's start, at the latest) is proved unchanged by its bytes alone.
constexpr std::int64_t COARSEST_CLOCK_NS = 2'000'000'000;

std::int64_t now_ns() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const std::int64_t llRunStartNs = now_ns();

// File systems whose change time can be set along with the modification time,
// or is not kept at all (FAT, exFAT, NTFS, FUSE ones such as exfat-fuse and
// ntfs-3g), or comes from another machine's clock (network file systems).
bool times_can_lie(unsigned long magic) {
  switch (magic) {
  case 0x4d44UL:     // msdos, vfat
  case 0x2011bab0UL: // exfat
  case 0x5346544eUL: // ntfs
  case 0x7366746eUL: // ntfs3
  case 0x65735546UL: // fuse, fuseblk
  case 0x6969UL:     // nfs
  case 0x517bUL:     // smb
  case 0xff534d42UL: // cifs
  case 0xfe534d42UL: // smb2
    return true;
  default:
    return false;
  }
}

} // namespace

int needs_content_check(const FILEREC &rec) {
  if (!rec.id.bValid || rec.llCtimeNs >= llRunStartNs - COARSEST_CLOCK_NS)
    return 1;
  unsigned long magic = 0;
  if (!device_fs_magic(rec.id.ullDev, &magic))
    return 1; // a file system the walk did not look at: nothing is known of its clock
  return times_can_lie(magic) ? 1 : 0;
}

int confirm_copies(const FILEREC &a, const FILEREC &b) {
  // Each file through the directory the walk read, and only if it is still the
  // file recorded: the bytes read are those of the file that would go or stay.
  // Opening directories may turn out the one the last look kept for the removal:
  // the removal looks again.
  L().pJustChecked = nullptr;
  int fds[2] = {-1, -1};
  const FILEREC *recs[2] = {&a, &b};
  int rc = -1;
  for (int n = 0; n < 2; ++n) {
    const char *why = nullptr;
    const int dfd = open_record_dir(*recs[n], &why);
    if (dfd < 0)
      break;
    fds[n] = open_scanned(dfd, base_name(*recs[n]));
    struct stat st {};
    if (fds[n] < 0 || ::fstat(fds[n], &st) != 0 || !is_as_recorded(st, *recs[n]))
      break;
    if (n == 1) {
      Buffer bufA, bufB;
      rc = same_bytes(fds[0], fds[1], a.llSize, bufA, bufB);
    }
  }
  for (int fd : fds)
    if (fd >= 0)
      fd_close(fd);
  return rc;
}

void check_records(const std::vector<std::uint32_t> &recs, std::vector<const char *> &why) {
  // Records by directory: each directory is opened once, by one thread, and
  // checked to be the one the walk read, as one by one.
  std::vector<std::uint32_t> order;
  for (std::uint32_t r : recs)
    if (filetab[r].ulDir != 0 && filetab[r].ulDir < dirtab.size() && filetab[r].id.bValid)
      order.push_back(r);
  std::sort(order.begin(), order.end(),
            [](std::uint32_t a, std::uint32_t b) { return filetab[a].ulDir < filetab[b].ulDir; });
  struct Group {
    std::size_t first, end; // in order
    std::string dir;        // their directory's path, as the walk wrote it
    std::size_t cchRoot;    // how much of it is the start directory
    int rootFd, rootErr;
  };
  struct OwnRoot {
    std::string path;
    int fd, err;
  };
  std::vector<Group> groups;
  std::vector<OwnRoot> ownRoots; // the start directories, opened as named before the threads start
  for (std::size_t n = 0; n < order.size();) {
    std::size_t e = n + 1;
    while (e < order.size() && filetab[order[e]].ulDir == filetab[order[n]].ulDir)
      ++e;
    std::string dir = dir_of(filetab[order[n]]);
    const std::size_t cchRoot = std::min<std::size_t>(dirtab[filetab[order[n]].ulDir].cchRoot, dir.size());
    const std::string root = dir.substr(0, cchRoot);
    auto it = std::find_if(ownRoots.begin(), ownRoots.end(), [&](const OwnRoot &r) { return r.path == root; });
    if (it == ownRoots.end()) {
      const int fd = open_as_named(root);
      it = ownRoots.insert(ownRoots.end(), OwnRoot{root, fd, fd < 0 ? errno : 0});
    }
    groups.push_back(Group{n, e, std::move(dir), cchRoot, it->fd, it->err});
    n = e;
  }
  std::atomic<std::size_t> next{0};
  const auto nThreads = static_cast<unsigned>(std::min<std::size_t>(reader_threads(), groups.size()));
  run_on_threads(nThreads, [&] {
    struct stat st {};
    for (std::size_t g; (g = next.fetch_add(1, std::memory_order_relaxed)) < groups.size();) {
      const Group &grp = groups[g];
      const FILEREC &first = filetab[order[grp.first]];
      // The start directory itself is looked in through its own descriptor.
      const bool bBelow = grp.cchRoot < grp.dir.size();
      int dfd = grp.rootFd;
      int err = grp.rootErr;
      if (dfd >= 0 && bBelow) {
        dfd = open_dir_beneath(grp.rootFd, grp.dir.c_str() + grp.cchRoot);
        err = errno;
      }
      const char *whyDir = nullptr;
      if (dfd < 0)
        whyDir = why_not_there(err);
      else if (::fstat(dfd, &st) != 0 || !is_file(st, dirtab[first.ulDir].id))
        whyDir = WHY_OTHER_DIR;
      for (std::size_t n = grp.first; n < grp.end; ++n) {
        const char *w = whyDir ? whyDir : look_in(dfd, filetab[order[n]]);
        why[order[n]] = w ? w : "";
      }
      if (dfd >= 0 && bBelow)
        fd_close(dfd);
    }
  });
  for (const OwnRoot &r : ownRoots)
    if (r.fd >= 0)
      fd_close(r.fd);
}

int check_record(const FILEREC &rec, const char **why) {
  const int dfd = look(rec, why);
  L().pJustChecked = dfd < 0 ? nullptr : &rec;
  L().fdJustChecked = dfd;
  return dfd < 0 ? 1 : 0;
}

int remove_record(const FILEREC &rec, const FILEREC *kept, bool bKeptWalked, REMOVAL *out) {
  // Checked by the last look of all: its directory is still the cached one.
  LastLook &last = L();
  const bool bJust =
      last.pJustChecked == &rec && last.fdJustChecked >= 0 &&
      std::any_of(last.kept.begin(), last.kept.end(), [&last](const OPENDIR &k) { return k.fd == last.fdJustChecked; });
  last.pJustChecked = nullptr;
  int dfd = -1;
  if (rec.id.bValid && bJust) {
    dfd = last.fdJustChecked;
  } else if (rec.id.bValid) {
    dfd = look(rec, &out->why);
    if (dfd < 0)
      return RM_GOES_CHANGED;
  } else {
    // A database record whose file did not exist when it was loaded: if it
    // exists now, it is not the file that was listed.
    dfd = open_record_dir(rec, &out->why);
    struct stat st {};
    if (dfd < 0 || ::fstatat(dfd, base_name(rec), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out->err = errno;
      out->why = nullptr;
      return RM_FAILED;
    }
    out->why = "did not exist when the database was loaded";
    return RM_GOES_CHANGED;
  }
  if (!kept) { // an offline archive's record: its fingerprint decided
    if (::unlinkat(dfd, base_name(rec), 0) == 0)
      return RM_REMOVED;
    out->err = errno;
    return RM_FAILED;
  }
  last.fdPinned = dfd;
  const int dfdKept = open_record_dir(*kept, &out->why);
  last.fdPinned = -1;
  if (dfdKept < 0)
    return RM_KEPT_CHANGED;
  return remove_compared(dfd, rec, dfdKept, *kept, bKeptWalked, last.bufA, last.bufB, out);
}

void begin_removals(RUNSTATE &run) { last = &part_of_run(run.lastLook); }

void reset_removal() { last = nullptr; }
