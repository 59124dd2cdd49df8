// MD5 message digest, RFC 1321, with the reference code's interface and
// context layout. The 64 steps are written out and read the block's words
// straight from memory, so the block loop makes no calls and keeps the state
// in registers; each step adds the word and constant first and splits G into
// two disjoint terms, which shortens the chain that one step waits on.
#include "twinsweep/md5.h"

#include <bit>
#include <cstring>

namespace {

// MD5Final takes a prefix of 1 to 64 bytes from here, so the full block is needed: the marker
// byte, then zeros, which the initializer leaves in every element it doesn't name.
const unsigned char PADDING[64] = {0x80};

// n must stay within 1 to 31, since a shift by 32 is undefined; the steps use 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Word k of a block, little-endian whatever the host order.
inline std::uint32_t load_le32(const unsigned char *p) {
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy because the block may sit at any address: MD5Update passes the caller's input
    // straight through, and a cast pointer would need alignment.
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    // Each byte is widened before its shift; left as int, a high byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
}

// Relies on a variable named block in the scope of use; k runs from 0 to 15.
#define X(k) load_le32(block + 4 * (k))

// F(b,c,d) = (b & c) | (~b & d);  G(b,c,d) = (b & d) | (c & ~d), whose two
// terms never share a bit and so may be added;  H = b ^ c ^ d;  I = c ^ (b | ~d).
#define STEP_F(a, b, c, d, k, s, ac)                                                                                   \
  (a) += X(k) + static_cast<std::uint32_t>(ac);                                                                        \
  (a) += (d) ^ ((b) & ((c) ^ (d)));                                                                                    \
  (a) = rotl((a), (s)) + (b)
// In each step b is the value the previous step just produced. The term without it goes in first,
// so only the last AND and add wait for b.
#define STEP_G(a, b, c, d, k, s, ac)                                                                                   \
  (a) += X(k) + static_cast<std::uint32_t>(ac);                                                                        \
  (a) += (c) & ~(d);                                                                                                   \
  (a) += (b) & (d);                                                                                                    \
  (a) = rotl((a), (s)) + (b)
#define STEP_H(a, b, c, d, k, s, ac)                                                                                   \
  (a) += X(k) + static_cast<std::uint32_t>(ac);                                                                        \
  (a) += (b) ^ (c) ^ (d);                                                                                              \
  (a) = rotl((a), (s)) + (b)
#define STEP_I(a, b, c, d, k, s, ac)                                                                                   \
  (a) += X(k) + static_cast<std::uint32_t>(ac);                                                                        \
  (a) += (c) ^ ((b) | ~(d));                                                                                           \
  (a) = rotl((a), (s)) + (b)

// A null pointer with length 0 is stopped here, as memcpy requires valid pointers even for no
// bytes.
void MD5_memcpy(unsigned char *output, const unsigned char *input, unsigned int len) {
  if (len)
    std::memcpy(output, input, len);
}

void MD5_memset(unsigned char *output, int value, unsigned int len) {
  if (len)
    std::memset(output, value, len);
}

} // namespace

// Needed before the first MD5Update, and again after MD5Final, which zeroes the context. The
// buffer can stay unset: a count of zero marks it as empty.
void MD5Init(MD5_CTX *context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

// Between calls the buffer holds the bytes past the last whole block, always fewer than 64, and
// their number is derived from count alone. With 36 bytes buffered and 100 coming in, 28 complete
// the buffer, 64 are hashed in place and 8 are kept.
void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int inputLen) {
  unsigned int index = (context->count[0] >> 3) & 0x3F;
  // Bit count modulo 2^64, kept as two 32-bit words.
  std::uint32_t bits = static_cast<std::uint32_t>(inputLen) << 3;
  context->count[0] += bits;
  // An unsigned sum smaller than what was added has wrapped, so one is carried.
  if (context->count[0] < bits)
    context->count[1]++;
  // The shift by 3 dropped the top three bits of the length; they belong in the high word. For
  // 0x20000000 bytes, bits is 0 and this adds 1, that is 2^32 bits.
  context->count[1] += static_cast<std::uint32_t>(inputLen) >> 29;

  unsigned int partLen = 64 - index;
  unsigned int i = 0;
  if (inputLen >= partLen) {
    MD5_memcpy(&context->buffer[index], input, partLen);
    MD5Transform(context->state, context->buffer);
    for (i = partLen; i + 63 < inputLen; i += 64)
      MD5Transform(context->state, &input[i]);
    // The buffered bytes are hashed, so the remainder starts at the front. When the input was too
    // short to fill the buffer, index stays and the input is appended.
    index = 0;
  }
  MD5_memcpy(&context->buffer[index], &input[i], inputLen - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX *context) {
  unsigned char bits[8];
  // The length must be saved before padding, because MD5Update counts the padding too.
  Encode(bits, context->count, 8);
  unsigned int index = (context->count[0] >> 3) & 0x3f;
  // Pads to 56 modulo 64, leaving room for the 8 length bytes. An index of 10 gives 46 and ends in
  // this block; 60 gives 60 and spills into a second one. At least one byte is added, so an index
  // of 56 gives 64.
  unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
  MD5Update(context, PADDING, padLen);
  // These 8 bytes complete the block, so the last transform runs inside this call and the state is
  // final before it is encoded.
  MD5Update(context, bits, 8);
  Encode(digest, context->state, 16);
  MD5_memset(reinterpret_cast<unsigned char *>(context), 0, sizeof(*context));
}

// Updates state in place from 64 readable bytes and leaves the counting to the caller, so the
// multi-buffer scalar kernel can call it on bare lane states.
void MD5Transform(std::uint32_t state[4], const unsigned char block[64]) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // The variables are never moved; their roles rotate through the argument order instead,
  // returning to the start every four steps.
  STEP_F(a, b, c, d, 0, 7, 0xd76aa478);
  STEP_F(d, a, b, c, 1, 12, 0xe8c7b756);
  STEP_F(c, d, a, b, 2, 17, 0x242070db);
  STEP_F(b, c, d, a, 3, 22, 0xc1bdceee);
  STEP_F(a, b, c, d, 4, 7, 0xf57c0faf);
  STEP_F(d, a, b, c, 5, 12, 0x4787c62a);
  STEP_F(c, d, a, b, 6, 17, 0xa8304613);
  STEP_F(b, c, d, a, 7, 22, 0xfd469501);
  STEP_F(a, b, c, d, 8, 7, 0x698098d8);
  STEP_F(d, a, b, c, 9, 12, 0x8b44f7af);
  STEP_F(c, d, a, b, 10, 17, 0xffff5bb1);
  STEP_F(b, c, d, a, 11, 22, 0x895cd7be);
  STEP_F(a, b, c, d, 12, 7, 0x6b901122);
  STEP_F(d, a, b, c, 13, 12, 0xfd987193);
  STEP_F(c, d, a, b, 14, 17, 0xa679438e);
  STEP_F(b, c, d, a, 15, 22, 0x49b40821);

  // The word index now advances by 5 modulo 16, starting at 1.
  STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
  STEP_G(d, a, b, c, 6, 9, 0xc040b340);
  STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
  STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
  STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
  STEP_G(d, a, b, c, 10, 9, 0x02441453);
  STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
  STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
  STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
  STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
  STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
  STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
  STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
  STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
  STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
  STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

  // Here it advances by 3, starting at 5.
  STEP_H(a, b, c, d, 5, 4, 0xfffa3942);
  STEP_H(d, a, b, c, 8, 11, 0x8771f681);
  STEP_H(c, d, a, b, 11, 16, 0x6d9d6122);
  STEP_H(b, c, d, a, 14, 23, 0xfde5380c);
  STEP_H(a, b, c, d, 1, 4, 0xa4beea44);
  STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9);
  STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60);
  STEP_H(b, c, d, a, 10, 23, 0xbebfbc70);
  STEP_H(a, b, c, d, 13, 4, 0x289b7ec6);
  STEP_H(d, a, b, c, 0, 11, 0xeaa127fa);
  STEP_H(c, d, a, b, 3, 16, 0xd4ef3085);
  STEP_H(b, c, d, a, 6, 23, 0x04881d05);
  STEP_H(a, b, c, d, 9, 4, 0xd9d4d039);
  STEP_H(d, a, b, c, 12, 11, 0xe6db99e5);
  STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8);
  STEP_H(b, c, d, a, 2, 23, 0xc4ac5665);

  // Here it advances by 7, starting at 0.
  STEP_I(a, b, c, d, 0, 6, 0xf4292244);
  STEP_I(d, a, b, c, 7, 10, 0x432aff97);
  STEP_I(c, d, a, b, 14, 15, 0xab9423a7);
  STEP_I(b, c, d, a, 5, 21, 0xfc93a039);
  STEP_I(a, b, c, d, 12, 6, 0x655b59c3);
  STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92);
  STEP_I(c, d, a, b, 10, 15, 0xffeff47d);
  STEP_I(b, c, d, a, 1, 21, 0x85845dd1);
  STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f);
  STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0);
  STEP_I(c, d, a, b, 6, 15, 0xa3014314);
  STEP_I(b, c, d, a, 13, 21, 0x4e0811a1);
  STEP_I(a, b, c, d, 4, 6, 0xf7537e82);
  STEP_I(d, a, b, c, 11, 10, 0xbd3af235);
  STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb);
  STEP_I(b, c, d, a, 9, 21, 0xeb86d391);

  // Adding the incoming state chains the blocks; without it the steps could be run backwards from
  // their result.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// len counts output bytes and must be a multiple of 4, since whole words are written. 0x67452301
// becomes 01 23 45 67 on any host.
void Encode(unsigned char *output, const std::uint32_t *input, unsigned int len) {
  for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
    output[j] = static_cast<unsigned char>(input[i] & 0xff);
    output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
    output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
    output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
  }
}

// Inverse of Encode, with the same rule for len: the bytes 01 23 45 67 give 0x67452301.
void Decode(std::uint32_t *output, const unsigned char *input, unsigned int len) {
  // The shifts compile to plain little-endian loads.
  for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
    output[i] = static_cast<std::uint32_t>(input[j]) | (static_cast<std::uint32_t>(input[j + 1]) << 8) |
                (static_cast<std::uint32_t>(input[j + 2]) << 16) | (static_cast<std::uint32_t>(input[j + 3]) << 24);
}
