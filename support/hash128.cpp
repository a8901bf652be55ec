/*
 * Computes a 128-bit MurmurHash3 (x64 form) of a byte range, for telling content apart rather than
 * for secrecy. Input is taken in 16-byte blocks that stir two 64-bit halves, then the leftover
 * bytes and the length go in and the halves are mixed together. The byte and hex forms are both
 * derived from the resulting pair, low half first.
 */
#include "support/hash128.h"

#include <cstring>

namespace {

// bits must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotate_left(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// Little-endian whatever the machine: the same bytes give the same key
// everywhere.
inline uint64_t load64(const unsigned char* at) {
  uint64_t value;
  memcpy(&value, at, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  return value;
}

inline uint64_t final_mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

const uint64_t c1 = 0x87c37b91114253d5ULL;
const uint64_t c2 = 0x4cf5ad432745937fULL;

}  // namespace

Hash128 hash128_of(const void* data, size_t size, uint32_t seed) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const size_t blocks = size / 16;
  uint64_t h1 = seed;
  uint64_t h2 = seed;

  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k1 = load64(bytes + i * 16);
    uint64_t k2 = load64(bytes + i * 16 + 8);
    k1 *= c1;
    k1 = rotate_left(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotate_left(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = rotate_left(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotate_left(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  const unsigned char* tail = bytes + blocks * 16;
  uint64_t k1 = 0;
  uint64_t k2 = 0;
  size_t rest = size & 15;
  // With size 27 one block is done and rest is 11: tail[8..10] fill k2's low three bytes here, and
  // tail[0..7] fill k1 below. With rest 8 or less k2 stays out.
  for (size_t i = rest; i > 8; --i) k2 ^= static_cast<uint64_t>(tail[i - 1]) << ((i - 9) * 8);
  if (rest > 8) {
    k2 *= c2;
    k2 = rotate_left(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  for (size_t i = rest < 8 ? rest : 8; i > 0; --i) k1 ^= static_cast<uint64_t>(tail[i - 1]) << ((i - 1) * 8);
  if (rest > 0) {
    k1 *= c1;
    k1 = rotate_left(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }

  // A single zero byte leaves k1 at 0, just as no input does; only the length separates the two.
  h1 ^= size;
  h2 ^= size;
  h1 += h2;
  h2 += h1;
  h1 = final_mix(h1);
  h2 = final_mix(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

void hash128_bytes(const Hash128& hash, unsigned char out[16]) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<unsigned char>(hash.low >> (8 * i));
    out[8 + i] = static_cast<unsigned char>(hash.high >> (8 * i));
  }
}

// Digits follow byte order, not the numeric value: a low half of 1 begins the text with "01".
std::string hash128_hex(const Hash128& hash) {
  static const char digits[] = "0123456789abcdef";
  unsigned char bytes[16];
  hash128_bytes(hash, bytes);
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  return text;
}

bool hash128_equal(const Hash128& one, const Hash128& other) {
  return one.low == other.low && one.high == other.high;
}
