// Small files read whole, many size groups at once, their opens, reads and
// closes in one call each where the thread has a ring.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/twinsweep.h"

#include "classify.h"

bool fits_batch(std::size_t count, std::int64_t size) {
  return size <= static_cast<std::int64_t>(CHUNK) && count * static_cast<std::size_t>(size) <= BATCH_BYTES;
}

namespace {

// Opens n members, with one call for them all where the thread has a ring;
// fds[k] receives the descriptor or -1 (reported, unless no descriptor was
// free: then full[k] is set and the member is left to be tried again).
void open_members(const std::uint32_t *members, std::size_t n, int *fds, char *full) {
  std::vector<int> dirs(n), errs(n, 0);
  std::vector<const FILEREC *> recs(n);
  std::vector<const char *> whys(n, nullptr);
  for (std::size_t k = 0; k < n; ++k) {
    recs[k] = &filetab[members[k]];
    dirs[k] = kept_dir_of(*recs[k]);
  }
  open_records(dirs.data(), recs.data(), n, fds, whys.data(), errs.data());
  for (std::size_t k = 0; k < n; ++k) {
    full[k] = fds[k] < 0 && out_of_descriptors(errs[k]) ? 1 : 0;
    if (fds[k] < 0 && !full[k])
      mark_unreadable(filetab[members[k]], whys[k]);
  }
}

} // namespace

void classify_batch(const std::vector<std::uint32_t> &members, const std::vector<SmallGroup> &groups, std::size_t slice,
                    Worker &w) {
  std::size_t bytes = 0;
  for (const SmallGroup &g : groups)
    bytes += g.count * static_cast<std::size_t>(g.size);
  w.batch.resize(std::max<std::size_t>(bytes, 1));
  const std::size_t n = members.size();
  std::vector<int> fds(n, -1);
  std::vector<unsigned char *> bufs(n);
  std::vector<std::size_t> lens(n);
  std::vector<long> got(n, 0);
  std::size_t at = 0;
  for (const SmallGroup &g : groups)
    for (std::size_t k = g.first; k < g.first + g.count; ++k) {
      bufs[k] = w.batch.data() + at;
      lens[k] = static_cast<std::size_t>(g.size);
      at += lens[k];
    }
  // Those opened are read with one call, and closed with one. Members that
  // found no descriptor free are tried again, in slices half as large, down to
  // one at a time: the result does not depend on the descriptor limit.
  std::vector<std::size_t> open, todo(n), again;
  for (std::size_t k = 0; k < n; ++k)
    todo[k] = k;
  std::vector<std::uint32_t> smembers;
  std::vector<int> sfds;
  std::vector<char> sfull;
  std::vector<int> ofds;
  std::vector<unsigned char *> obufs;
  std::vector<std::size_t> olens;
  std::vector<long> ogot;
  while (!todo.empty()) {
    again.clear();
    for (std::size_t s = 0; s < todo.size(); s += slice) {
      const std::size_t m = std::min(slice, todo.size() - s);
      smembers.resize(m);
      sfds.assign(m, -1);
      sfull.assign(m, 0);
      for (std::size_t j = 0; j < m; ++j)
        smembers[j] = members[todo[s + j]];
      open_members(smembers.data(), m, sfds.data(), sfull.data());
      open.clear();
      ofds.clear();
      obufs.clear();
      olens.clear();
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t k = todo[s + j];
        fds[k] = sfds[j];
        if (sfull[j] && slice > 1)
          again.push_back(k);
        else if (sfull[j]) // alone, and still none free
          mark_unreadable(filetab[members[k]], std::strerror(EMFILE));
        if (fds[k] >= 0) {
          open.push_back(k);
          ofds.push_back(fds[k]);
          obufs.push_back(bufs[k]);
          olens.push_back(lens[k]);
        }
      }
      ogot.resize(open.size());
      read_many(ofds.data(), obufs.data(), olens.data(), open.size(), ogot.data());
      close_many(ofds.data(), ofds.size());
      for (std::size_t j = 0; j < open.size(); ++j)
        got[open[j]] = ogot[j];
    }
    todo.swap(again);
    slice = std::max<std::size_t>(1, slice / 2);
  }

  // Each group's members read whole, in order of their bytes, then of their
  // index: a run of equal bytes is a class, named after its first member.
  std::vector<std::size_t> read;
  for (const SmallGroup &g : groups) {
    read.clear();
    for (std::size_t k = g.first; k < g.first + g.count; ++k) {
      if (fds[k] < 0) { // reported when it was opened
        file_done(w);
        continue;
      }
      if (got[k] != static_cast<long>(lens[k])) {
        mark_unreadable(filetab[members[k]],
                        got[k] < 0 ? std::strerror(static_cast<int>(-got[k])) : "shorter than when it was found");
        file_done(w);
        continue;
      }
      read.push_back(k);
    }
    const std::size_t len = static_cast<std::size_t>(g.size);
    std::sort(read.begin(), read.end(), [&](std::size_t a, std::size_t b) {
      const int c = std::memcmp(bufs[a], bufs[b], len);
      return c != 0 ? c < 0 : a < b;
    });
    for (std::size_t r = 0; r < read.size();) {
      std::size_t e = r + 1;
      while (e < read.size() && std::memcmp(bufs[read[r]], bufs[read[e]], len) == 0)
        ++e;
      for (std::size_t k = r; k < e; ++k) {
        filetab[members[read[k]]].ulClass = members[read[r]] + 1;
        file_done(w);
      }
      r = e;
    }
  }
}
