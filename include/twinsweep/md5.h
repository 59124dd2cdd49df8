// MD5 message digest (RFC 1321), with the reference code's interface.
#pragma once

#include <cstdint>

struct MD5_CTX {
  std::uint32_t state[4];   // chaining values A, B, C, D
  std::uint32_t count[2];   // message length in bits, modulo 2^64, low word first
  unsigned char buffer[64]; // input not yet processed
};

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int inputLen);
void MD5Final(unsigned char digest[16], MD5_CTX *context);
void MD5Transform(std::uint32_t state[4], const unsigned char block[64]);
void Encode(unsigned char *output, const std::uint32_t *input, unsigned int len);
void Decode(std::uint32_t *output, const unsigned char *input, unsigned int len);
