// Multi-buffer MD5 against the scalar MD5 of md5.h, on every code path the CPU
// has: messages of every short length, every lane count, lanes that finish at
// different blocks, and files read from descriptors, including files that do not
// hold the expected size and descriptors that cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e.h"
#include "twinsweep/md5.h"
#include "twinsweep/md5mb.h"

namespace {

using Digest = std::array<unsigned char, 16>;

Digest reference(const std::string &m) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(m.data()), static_cast<unsigned int>(m.size()));
  Digest d;
  MD5Final(d.data(), &ctx);
  return d;
}

Digest as_digest(const unsigned char bytes[16]) {
  Digest d;
  std::memcpy(d.data(), bytes, 16);
  return d;
}

std::string random_bytes(std::mt19937 &rng, std::size_t n) {
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(rng() & 0xff);
  return s;
}

// Hashes the messages in one md5_many call and checks each digest.
void expect_digests(const std::vector<std::string> &msgs) {
  std::vector<const unsigned char *> data;
  std::vector<std::size_t> len;
  for (const std::string &m : msgs) {
    data.push_back(m.empty() ? nullptr : reinterpret_cast<const unsigned char *>(m.data()));
    len.push_back(m.size());
  }
  std::unique_ptr<unsigned char[][16]> got(new unsigned char[msgs.size()][16]);
  md5_many(data.data(), len.data(), msgs.size(), got.get());
  for (std::size_t i = 0; i < msgs.size(); ++i)
    EXPECT_EQ(as_digest(got[i]), reference(msgs[i]))
        << "message " << i << " of " << msgs.size() << ", " << msgs[i].size() << " bytes";
}

const char *const PATH_NAMES[] = {"auto", "scalar", "avx2", "avx512"};

// Each test runs once per code path; a path the CPU lacks is skipped.
class Md5mb : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    if (md5mb_force_path(GetParam()) != GetParam())
      GTEST_SKIP() << "this CPU has no " << PATH_NAMES[GetParam()];
    ASSERT_STREQ(md5mb_path_name(), PATH_NAMES[GetParam()]);
  }
  void TearDown() override { md5mb_force_path(0); }
};

TEST_P(Md5mb, EveryLengthUpTo300) {
  std::mt19937 rng(1);
  std::vector<std::string> msgs;
  for (std::size_t n = 0; n <= 300; ++n)
    msgs.push_back(random_bytes(rng, n));
  expect_digests(msgs);
  // The same lengths longest first, so lanes start and finish out of step.
  std::reverse(msgs.begin(), msgs.end());
  expect_digests(msgs);
}

// Fewer messages than lanes, as many, and more than twice as many.
TEST_P(Md5mb, EveryMessageCount) {
  std::mt19937 rng(2);
  const std::size_t most = 2 * static_cast<std::size_t>(md5mb_lanes()) + 3;
  for (std::size_t n = 1; n <= std::max<std::size_t>(most, 17); ++n) {
    std::vector<std::string> msgs;
    for (std::size_t i = 0; i < n; ++i)
      msgs.push_back(random_bytes(rng, rng() % 700));
    expect_digests(msgs);
  }
}

// Lanes end at very different blocks: a long message beside many short ones, and
// one left alone at the end.
TEST_P(Md5mb, MixedSizes) {
  std::mt19937 rng(3);
  std::vector<std::string> msgs;
  msgs.push_back(random_bytes(rng, 300000));
  for (int i = 0; i < 150; ++i)
    msgs.push_back(random_bytes(rng, i % 10 == 0 ? rng() % 40000 : rng() % 2000));
  msgs.push_back(random_bytes(rng, 200001));
  expect_digests(msgs);
}

TEST_P(Md5mb, NoMessages) { md5_many(nullptr, nullptr, 0, nullptr); }

// Files around the chunk size, among files that cannot be hashed, so that lanes
// move on past failures.
TEST_P(Md5mb, Files) {
  e2e::TempDir dir;
  std::mt19937 rng(4);
  constexpr std::int64_t C = MD5MB_READ_CHUNK;
  struct Case {
    std::int64_t actual, expected; // -1 actual: not a file
    int rc, err;
  } cases[] = {
      {0, 0, 0, 0},
      {1, 1, 0, 0},
      {55, 55, 0, 0},
      {56, 56, 0, 0},
      {64, 64, 0, 0},
      {5000, 5000, 0, 0},
      {C - 1, C - 1, 0, 0},
      {C, C, 0, 0},
      {C + 1, C + 1, 0, 0},
      {3 * C + 17, 3 * C + 17, 0, 0},
      {100, 99, 1, 0},          // grew
      {100, 101, 1, 0},         // shrank
      {C, C - 1, 1, 0},         // grew, by the byte asked for beyond the end
      {2 * C + 5, 2 * C, 1, 0}, // grew, seen after a whole chunk
      {2 * C + 3, 3 * C, 1, 0}, // shrank, seen at a chunk before the last
      {10, -1, -1, EINVAL},
      {-1, 10, -1, EBADF},  // no descriptor
      {-2, 10, -1, EISDIR}, // a directory
  };
  std::vector<MD5_FILE_JOB> jobs;
  std::vector<std::string> contents;
  for (int round = 0; round < 3; ++round) {
    for (const Case &c : cases) {
      int fd = -1;
      std::string content;
      if (c.actual == -2) {
        fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } else if (c.actual >= 0) {
        const std::string name = std::to_string(jobs.size()) + ".bin";
        content = random_bytes(rng, static_cast<std::size_t>(c.actual));
        dir.write(name, content);
        fd = ::open((dir.path() / name).c_str(), O_RDONLY | O_CLOEXEC);
      }
      ASSERT_TRUE(fd >= 0 || c.actual == -1);
      MD5_FILE_JOB job{};
      job.fd = fd;
      job.llSize = c.expected;
      job.rc = 99;
      jobs.push_back(job);
      contents.push_back(content);
    }
  }
  md5_files(jobs.data(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Case &c = cases[i % std::size(cases)];
    SCOPED_TRACE(::testing::Message() << "file of " << c.actual << " bytes, " << c.expected << " expected");
    EXPECT_EQ(jobs[i].rc, c.rc);
    EXPECT_EQ(jobs[i].err, c.err);
    EXPECT_EQ(as_digest(jobs[i].digest), c.rc == 0 ? reference(contents[i]) : Digest{});
    if (jobs[i].fd >= 0)
      ::close(jobs[i].fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Path, Md5mb, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int> &p) { return std::string(PATH_NAMES[p.param]); });

// Automatic choice is the best path there is, and asking for a path never gives
// one above it.
TEST(Md5mbPath, ForcingNeverGoesUp) {
  const int best = md5mb_force_path(0);
  EXPECT_GE(best, 1);
  EXPECT_EQ(md5mb_force_path(99), best);
  for (int p = 1; p <= 3; ++p) {
    const int got = md5mb_force_path(p);
    EXPECT_EQ(got, std::min(p, best));
    EXPECT_STREQ(md5mb_path_name(), PATH_NAMES[got]);
  }
  md5mb_force_path(1);
  EXPECT_EQ(md5mb_lanes(), 1);
  md5mb_force_path(0);
}

} // namespace
