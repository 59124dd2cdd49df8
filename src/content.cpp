// Content classes of scanned files: copies are files of equal size and equal
// bytes. Files are grouped by size; a file whose size no other file shares is
// never opened. Within a size group the members are read side by side and split
// as soon as they differ, so non-copies cost one chunk. A digest (MD5 when the
// database needs it, else XXH3-128 with the run's seed) only sorts candidates
// apart where a group is too large to hold open at once; members with equal
// digests are always compared byte by byte.
#include "twinsweep/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "twinsweep/counts.h"
#include "twinsweep/diag.h"
#include "twinsweep/digest.h"
#include "twinsweep/engine.h"
#include "twinsweep/fileio.h"
#include "twinsweep/md5mb.h"
#include "twinsweep/progress.h"
#include "twinsweep/runguard.h"
#include "twinsweep/twinsweep.h"

#include "classify.h"
#include "prefetch.h"

namespace {

constexpr std::size_t SMALL_BUDGET = 32;

// The MD5 of every listed record the walk did not digest, many files at a time
// on each thread, within each thread's share of descriptors. A file that cannot
// be read is marked unreadable (MADE_FAILED).
void digest_missing(const std::vector<std::uint32_t> &todo, std::uint32_t ulNewFiles, unsigned nThreads,
                    std::size_t maxOpen, Keys &keys, std::vector<char> &have) {
  const std::size_t batch = std::clamp<std::size_t>(maxOpen, 1, 128);
  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    std::vector<MD5_FILE_JOB> jobs;
    std::vector<std::uint32_t> idx;
    for (std::size_t b = next.fetch_add(batch); b < todo.size(); b = next.fetch_add(batch)) {
      const std::size_t end = std::min(todo.size(), b + batch);
      // Files that find no descriptor free wait for those open to be digested
      // and closed; one alone that still finds none is reported.
      for (std::size_t k = b; k < end;) {
        jobs.clear();
        idx.clear();
        for (; k < end; ++k) {
          FILEREC &rec = filetab[todo[k]];
          bool bFull = false;
          int fd = open_record_or_full(rec, &bFull);
          if (bFull && !jobs.empty())
            break;
          if (bFull)
            fd = open_record(rec);
          if (fd < 0) {
            have[todo[k] - ulNewFiles] = MADE_FAILED;
            continue;
          }
          MD5_FILE_JOB j{};
          j.fd = fd;
          j.llSize = rec.llSize;
          jobs.push_back(j);
          idx.push_back(todo[k]);
        }
        md5_files(jobs.data(), jobs.size());
        for (std::size_t n = 0; n < jobs.size(); ++n) {
          fd_close(jobs[n].fd);
          const std::size_t slot = idx[n] - ulNewFiles;
          if (jobs[n].rc == 0) {
            std::memcpy(keys[slot].bytes, jobs[n].digest, sizeof keys[slot].bytes);
            have[slot] = MADE_KEY;
          } else {
            const char *why = jobs[n].rc < 0 ? std::strerror(jobs[n].err) : "changed size while it was read";
            mark_unreadable(filetab[idx[n]], why);
            have[slot] = MADE_FAILED;
          }
        }
      }
    }
  };
  run_on_threads(nThreads, work);
}

} // namespace

int same_bytes(int fdA, int fdB, std::int64_t size, Buffer &a, Buffer &b) {
  a.resize(CHUNK);
  b.resize(CHUNK);
  for (std::int64_t off = 0;; off += static_cast<std::int64_t>(CHUNK)) {
    long na = read_at(fdA, a.data(), CHUNK, off);
    long nb = read_at(fdB, b.data(), CHUNK, off);
    if (na < 0 || nb < 0)
      return -1;
    if (na != nb || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(na)) != 0)
      return 0;
    if (static_cast<std::size_t>(na) < CHUNK)
      return off + na == size || size < 0 ? 1 : -1;
  }
}

int same_content(const char *szPathA, const char *szPathB) {
  int fdA = open_scanned(AT_FDCWD, szPathA);
  if (fdA < 0)
    return -1;
  int fdB = open_scanned(AT_FDCWD, szPathB);
  if (fdB < 0) {
    fd_close(fdA);
    return -1;
  }
  struct stat sa {
  }, sb{};
  int rc = -1;
  if (::fstat(fdA, &sa) == 0 && ::fstat(fdB, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) {
    Buffer a, b;
    rc = sa.st_size != sb.st_size ? 0 : same_bytes(fdA, fdB, -1, a, b);
  }
  fd_close(fdA);
  fd_close(fdB);
  return rc;
}

int assign_content_classes(std::uint32_t ulNewFiles, int bMd5) {
  Keys keys;
  std::vector<char> have;
  const bool bHeadStart = prefetch_finish(ulNewFiles, bMd5, keys, have) != 0;
  // Under a small budget every descriptor goes to the files compared.
  DirFds dirs(fd_budget() >= SMALL_BUDGET ? fd_share(FdUse::DIRS_KEPT) : 0);

  // Scanned records ordered by size, then index: each run of equal sizes is a group.
  // Sorted as (size, index) pairs: comparing through the table would reach into
  // a large record at random for every comparison.
  BigVector<std::pair<std::int64_t, std::uint32_t>> sized;
  sized.reserve(numfiles - ulNewFiles);
  for (std::uint32_t i = ulNewFiles; i < numfiles; ++i)
    if (filetab[i].szFilename[0] != '\0' && filetab[i].llSize >= 0)
      sized.emplace_back(filetab[i].llSize, i);
  std::sort(sized.begin(), sized.end());
  BigVector<std::uint32_t> bySize(sized.size());
  for (std::size_t n = 0; n < sized.size(); ++n)
    bySize[n] = sized[n].second;

  struct Group {
    std::size_t first, count;
    double cost;
  };
  std::vector<Group> groups;
  for (std::size_t s = 0; s < bySize.size();) {
    std::size_t e = s + 1;
    while (e < sized.size() && sized[e].first == sized[s].first)
      ++e;
    if (e - s >= 2 || bMd5)
      groups.push_back({s, e - s, static_cast<double>(e - s) * (static_cast<double>(sized[s].first) + 4096)});
    else
      filetab[bySize[s]].ulClass = bySize[s] + 1; // alone by size: a copy of nothing
    s = e;
  }
  for (const Group &g : groups)
    count_compare_group(g.count, filetab[bySize[g.first]].llSize);
  // The costliest groups first, so that no thread is left with a big one at the end.
  std::sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) { return a.cost > b.cost; });

  unsigned nThreads = reader_threads();
  nThreads = static_cast<unsigned>(std::min<std::size_t>(nThreads, std::max<std::size_t>(1, groups.size())));
  // A thread holds one file open at the least.
  nThreads = static_cast<unsigned>(std::min<std::size_t>(nThreads, fd_budget()));
  // Side-by-side reading holds one descriptor per member, within the budget.
  const std::size_t maxOpen = open_budget(nThreads);

  if (bMd5) {
    if (!bHeadStart) {
      keys.assign(numfiles - ulNewFiles, Key{});
      have.assign(numfiles - ulNewFiles, MADE_NONE);
    }
    std::vector<std::uint32_t> todo;
    for (const Group &g : groups)
      for (std::size_t k = g.first; k < g.first + g.count; ++k)
        if (have[bySize[k] - ulNewFiles] == MADE_NONE)
          todo.push_back(bySize[k]);
    std::sort(todo.begin(), todo.end());
    digest_missing(todo, ulNewFiles, nThreads, maxOpen, keys, have);
  }

  std::atomic<std::size_t> next{0};
  auto work = [&]() {
    Worker w;
    w.maxOpen = maxOpen;
    w.ulNewFiles = ulNewFiles;
    if (bHeadStart || bMd5) {
      w.keys = &keys;
      w.have = &have;
    }
    std::vector<std::uint32_t> members, batch;
    // A batch's files are open at once, beside the directories kept open: half
    // the thread's share, as a single group may take it all.
    const std::size_t batchFiles = std::min(BATCH_FILES, std::max<std::size_t>(1, maxOpen / 2));
    std::vector<std::vector<std::uint32_t>> parts;
    std::vector<SmallGroup> small;
    std::size_t batchBytes = 0;
    auto classify = [&](auto &&how, std::size_t count) {
      const std::uint64_t before = w.filesDone;
      how();
      if (const std::uint64_t rest = count - (w.filesDone - before))
        progress_files_done(rest);
    };
    auto flush = [&] {
      if (!small.empty())
        classify([&] { classify_batch(batch, small, batchFiles, w); }, batch.size());
      batch.clear();
      small.clear();
      batchBytes = 0;
    };
    for (std::size_t g = next++; g < groups.size() && !interrupted(); g = next++) {
      const auto from = bySize.begin() + static_cast<std::ptrdiff_t>(groups[g].first);
      const auto to = from + static_cast<std::ptrdiff_t>(groups[g].count);
      const std::int64_t size = filetab[*from].llSize;
      // Small files are read whole, many groups at once: all of a group, or
      // where the walk digested them, those whose digests are equal.
      if (!bMd5 && fits_batch(groups[g].count, size)) {
        members.assign(from, to);
        std::sort(members.begin(), members.end());
        split_by_digest(members, w, parts);
        for (const std::vector<std::uint32_t> &part : parts) {
          const std::size_t bytes = part.size() * static_cast<std::size_t>(size);
          if (!batch.empty() && (batch.size() + part.size() > batchFiles || batchBytes + bytes > BATCH_BYTES))
            flush();
          small.push_back({batch.size(), part.size(), size});
          batch.insert(batch.end(), part.begin(), part.end());
          batchBytes += bytes;
        }
        continue;
      }
      members.assign(from, to);
      std::sort(members.begin(), members.end());
      classify([&] { classify_group(members, size, bMd5, w); }, members.size());
    }
    flush();
  };
  run_on_threads(nThreads, work); // the groups are shared out as they go
  return 0;
}
