#include "support/hash128.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The published check of MurmurHash3_x64_128: the keys {}, {0}, {0,1}, ...,
// {0..254}, key i hashed with seed 256 - i, their outputs joined and hashed
// with seed 0; the first four output bytes, little-endian, are 0x6384BA69.
// Every block and tail length goes through it.
TEST(Hash128, GivesThePublishedVerificationValue) {
  unsigned char key[256];
  std::vector<unsigned char> outputs(16 * 256);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<unsigned char>(i);
    hash128_bytes(hash128_of(key, static_cast<size_t>(i), static_cast<uint32_t>(256 - i)),
                  &outputs[16 * static_cast<size_t>(i)]);
  }
  unsigned char final_bytes[16];
  hash128_bytes(hash128_of(outputs.data(), outputs.size(), 0), final_bytes);
  uint32_t verification = static_cast<uint32_t>(final_bytes[0]) | (final_bytes[1] << 8) |
                          (final_bytes[2] << 16) | (static_cast<uint32_t>(final_bytes[3]) << 24);
  EXPECT_EQ(verification, 0x6384BA69u);
}

TEST(Hash128, EmptyInputWithSeedZeroIsZero) {
  Hash128 hash = hash128_of("", 0);
  EXPECT_EQ(hash.low, 0u);
  EXPECT_EQ(hash.high, 0u);
  EXPECT_EQ(hash128_hex(hash), std::string(32, '0'));
}

// The hex form is the output bytes in order, the first half first.
TEST(Hash128, HexIsTheOutputBytesInOrder) {
  Hash128 hash = {0x0807060504030201ULL, 0x100f0e0d0c0b0a09ULL};
  EXPECT_EQ(hash128_hex(hash), "0102030405060708090a0b0c0d0e0f10");
}

// Every one-bit change of a text, and every length of a run of zero bytes,
// gives a hash of its own, in both halves.
TEST(Hash128, NearTextsDiffer) {
  std::string text(40, 'a');
  std::set<std::pair<uint64_t, uint64_t>> lows_highs;
  std::set<uint64_t> lows, highs;
  auto add = [&](const std::string& t) {
    Hash128 hash = hash128_of(t.data(), t.size());
    lows_highs.insert({hash.low, hash.high});
    lows.insert(hash.low);
    highs.insert(hash.high);
  };
  add(text);
  for (size_t i = 0; i < text.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      add(changed);
    }
  for (size_t length = 0; length <= 40; ++length) add(std::string(length, '\0'));
  size_t expected = 1 + 40 * 8 + 41;
  EXPECT_EQ(lows_highs.size(), expected);
  EXPECT_EQ(lows.size(), expected);
  EXPECT_EQ(highs.size(), expected);
}

}  // namespace
