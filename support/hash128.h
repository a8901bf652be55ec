// A fast 128-bit hash for telling texts apart, not for secrets: MurmurHash3
// in its x64 128-bit form, written from Austin Appleby's public-domain
// description. Several GB/s; no practical collisions by chance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Hash128 {
  uint64_t low;   // the first half of MurmurHash3's output
  uint64_t high;  // the second half
};

// The hash of size bytes at data, with seed.
Hash128 hash128_of(const void* data, size_t size, uint32_t seed = 0);

// The 32 lowercase hex digits of the hash, its output bytes in order (the
// first half first, each half little-endian).
std::string hash128_hex(const Hash128& hash);

// The output bytes in order, as hash128_hex writes them.
void hash128_bytes(const Hash128& hash, unsigned char out[16]);

bool hash128_equal(const Hash128& one, const Hash128& other);
