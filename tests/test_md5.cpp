// MD5 digest: the RFC 1321 test suite, padding boundaries, and digests that do
// not depend on how the message is split into MD5Update calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "twinsweep/content.h"
#include "twinsweep/digest.h"
#include "twinsweep/fileio.h"
#include "twinsweep/handler.h"
#include "twinsweep/md5.h"

namespace {

std::string md5_of_pieces(const std::vector<std::string_view> &pieces) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  for (std::string_view p : pieces)
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(p.data()), static_cast<unsigned int>(p.size()));
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  char text[33];
  md5_text(digest, text);
  return text;
}

std::string md5_of(std::string_view m) { return md5_of_pieces({m}); }

// 1024 bytes that are not all alike, so a misplaced byte changes the digest.
std::string message1024() {
  std::string m(1024, '\0');
  for (std::size_t i = 0; i < m.size(); ++i)
    m[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return m;
}

} // namespace

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char *message, *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(md5_of(c.message), c.digest) << '"' << c.message << '"';
}

// Lengths around the 56-byte padding limit and the 64-byte block size.
TEST(Md5, PaddingBoundaries) {
  const std::string m = message1024();
  struct Case {
    std::size_t len;
    const char *digest;
  } cases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {57, "1c805dd236c35cab25fcb1bc73802c51"},  {63, "a62f6d59e837867693f042f5b8f5a236"},
      {64, "7160b8fb5e9e4023d549c3971fbaeead"},  {65, "70bd662e7aefbda85a0f7244167b7897"},
      {119, "e84905d4214f4d1ca56c2cdcc152b143"}, {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
      {128, "10b2da1a82f16d99a81a7203fe9f02cb"}, {1024, "a66351d9c8f941b70a02eaf9c41e69c3"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(md5_of(std::string_view(m).substr(0, c.len)), c.digest) << c.len << " bytes";
}

TEST(Md5, AnySplitGivesTheSameDigest) {
  const std::string m = message1024();
  const std::string_view v(m);
  const std::string want = "a66351d9c8f941b70a02eaf9c41e69c3";
  EXPECT_EQ(md5_of_pieces({v.substr(0, 1023), v.substr(1023)}), want);
  EXPECT_EQ(md5_of_pieces({v.substr(0, 1), v.substr(1)}), want);
  EXPECT_EQ(md5_of_pieces({v.substr(0, 63), v.substr(63, 2), v.substr(65, 0), v.substr(65)}), want);
  EXPECT_EQ(md5_of_pieces({v.substr(0, 64), v.substr(64, 64), v.substr(128)}), want);
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < v.size(); ++i)
    bytes.push_back(v.substr(i, 1));
  EXPECT_EQ(md5_of_pieces(bytes), want);
  // Pieces of every length from 1 up, so that every buffer fill level is met.
  std::vector<std::string_view> growing;
  for (std::size_t pos = 0, n = 1; pos < v.size(); pos += n, ++n)
    growing.push_back(v.substr(pos, n));
  EXPECT_EQ(md5_of_pieces(growing), want);
}

TEST(Md5, MillionAs) {
  const std::string m(1000000, 'a');
  EXPECT_EQ(md5_of(m), "7707d6ae4e027c70eea2a935c2296f21");
}

// The bit count is two 32-bit words: a message of 512 MiB or more carries into the high word.
TEST(Md5, BitCountCarriesIntoTheHighWord) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  ctx.count[0] = 0xFFFFFE00u; // 2^29 - 64 bytes so far, a whole number of blocks
  const std::string block(64, 'x');
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(block.data()), 64);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Md5, FinalClearsTheContext) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3);
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  MD5_CTX zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}
