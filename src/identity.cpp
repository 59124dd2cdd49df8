// Which records name one file: records of one identity (device and inode), and
// the identities that a file system gives one file (a FUSE file system that
// ignores case, an overlay showing the inode numbers of the device beneath).
#include "twinsweep/identity.h"

#include <algorithm>
#include <string>
#include <vector>

#include "twinsweep/devices.h"
#include "twinsweep/filetab.h"
#include "twinsweep/twinsweep.h"

namespace {

struct IdKey {
  std::uint64_t dev, ino;
  std::uint32_t rec, id;
};

// The devices of the records that can give one file several identities: FUSE
// file systems (exfat-fuse numbers each spelling of a name) and overlays (they
// show the inode numbers of the device beneath), each looked up once; a device
// no walked directory is on, by the path of a record on it.
struct AliasDevices {
  std::vector<std::uint64_t> fuse, overlay;
  bool any() const { return !fuse.empty() || !overlay.empty(); }
};

AliasDevices alias_devices(const BigVector<IdKey> &keys) {
  AliasDevices devs;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    if (n > 0 && keys[n].dev == keys[n - 1].dev)
      continue;
    unsigned long magic = 0;
    if (!device_fs_magic(keys[n].dev, &magic))
      note_device_fs_at(filetab[keys[n].rec].szFilename, keys[n].dev);
    if (is_fuse_device(keys[n].dev))
      devs.fuse.push_back(keys[n].dev);
    if (is_overlay_device(keys[n].dev))
      devs.overlay.push_back(keys[n].dev);
  }
  return devs;
}

// Joins the identities that name one file: on one FUSE device, names whose
// resolved paths differ only in case; a name on an overlay and a name on another
// device with the same inode number. Folding more widely than the file system
// does, or joining more than the overlay shows, only passes over more pairs.
template <class Join> void join_aliases(const BigVector<IdKey> &keys, const AliasDevices &devs, Join join) {
  auto has = [](const std::vector<std::uint64_t> &v, std::uint64_t dev) {
    return std::find(v.begin(), v.end(), dev) != v.end();
  };
  struct Spelling {
    std::uint64_t dev;
    std::u32string path;
    std::uint32_t id;
  };
  std::vector<Spelling> spellings;
  for (const IdKey &k : keys) {
    const FILEREC &rec = filetab[k.rec];
    if (!has(devs.fuse, k.dev) || (rec.ulClass == 0 && rec.szCheck[0] == '\0'))
      continue; // a record that can be no copy
    // A record the walk did not make may name a link: resolved whole.
    spellings.push_back({k.dev, case_folded_path(rec.szFilename, rec.ulDir == 0), k.id});
  }
  std::sort(spellings.begin(), spellings.end(),
            [](const Spelling &x, const Spelling &y) { return x.dev != y.dev ? x.dev < y.dev : x.path < y.path; });
  for (std::size_t n = 1; n < spellings.size(); ++n)
    if (spellings[n].dev == spellings[n - 1].dev && spellings[n].path == spellings[n - 1].path)
      join(spellings[n].id, spellings[n - 1].id);
  if (devs.overlay.empty())
    return;
  struct Number {
    std::uint64_t ino;
    std::uint32_t id;
    bool bOverlay;
  };
  BigVector<Number> numbers; // one per identity
  for (std::size_t n = 0; n < keys.size(); ++n)
    if (n == 0 || keys[n].id != keys[n - 1].id)
      numbers.push_back({keys[n].ino, keys[n].id, has(devs.overlay, keys[n].dev)});
  std::sort(numbers.begin(), numbers.end(), [](const Number &x, const Number &y) { return x.ino < y.ino; });
  for (std::size_t s = 0, e = 0; s < numbers.size(); s = e) {
    bool bOverlay = false;
    for (e = s; e < numbers.size() && numbers[e].ino == numbers[s].ino; ++e)
      bOverlay = bOverlay || numbers[e].bOverlay;
    for (std::size_t n = s + 1; bOverlay && n < e; ++n)
      join(numbers[n].id, numbers[s].id);
  }
}

} // namespace

std::uint32_t number_identities(BigVector<std::uint32_t> &identityOf, BigVector<std::uint32_t> &fileOf) {
  BigVector<IdKey> keys;
  keys.reserve(numfiles); // grown by doubling, it is copied and faulted in again and again
  for (std::uint32_t r = 0; r < numfiles; ++r)
    if (filetab[r].id.bValid)
      keys.push_back({filetab[r].id.ullDev, filetab[r].id.ullIno, r, 0});
  std::sort(keys.begin(), keys.end(),
            [](const IdKey &x, const IdKey &y) { return x.dev != y.dev ? x.dev < y.dev : x.ino < y.ino; });
  identityOf.assign(numfiles, NO_FILE);
  fileOf.assign(numfiles, NO_FILE);
  std::uint32_t ids = 0;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    if (n > 0 && (keys[n].dev != keys[n - 1].dev || keys[n].ino != keys[n - 1].ino))
      ++ids;
    keys[n].id = ids;
    identityOf[keys[n].rec] = ids;
    fileOf[keys[n].rec] = ids;
  }
  const std::uint32_t nIds = keys.empty() ? 0 : ids + 1;
  const AliasDevices devs = alias_devices(keys);
  if (!devs.any()) // a file per identity
    return nIds;
  // The identities of one file joined (union-find), then the files numbered.
  BigVector<std::uint32_t> up(nIds);
  for (std::uint32_t n = 0; n < nIds; ++n)
    up[n] = n;
  auto root = [&up](std::uint32_t n) {
    while (up[n] != n)
      n = up[n] = up[up[n]];
    return n;
  };
  join_aliases(keys, devs, [&](std::uint32_t a, std::uint32_t b) { up[root(a)] = root(b); });
  BigVector<std::uint32_t> fileOfRoot(nIds, NO_FILE);
  std::uint32_t files = 0;
  for (const IdKey &k : keys) {
    std::uint32_t &f = fileOfRoot[root(k.id)];
    if (f == NO_FILE)
      f = files++;
    fileOf[k.rec] = f;
  }
  return files;
}
