// Seeded random bytes for the tests and the benchmarks: the same seed gives the same bytes on every
// run and platform, and the bytes do not compress.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace testdata {

// Fills `bytes` from `random`, one draw a byte.
inline void fillRandom(std::mt19937 &random, std::span<uint8_t> bytes) {
  for (auto &b : bytes) b = static_cast<uint8_t>(random());
}

inline std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  fillRandom(random, bytes);
  return bytes;
}

}  // namespace testdata
