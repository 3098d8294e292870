#pragma once

// One random mutation step of the decoder fuzz tests: a few bit flips, byte and word
// overwrites with interesting values (0, limits, sign bits, powers of two), cuts, insertions
// and deletions of a valid input.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

namespace nalvo::test {

inline std::vector<std::uint8_t> mutate(const std::vector<std::uint8_t>& seed, std::mt19937& rng) {
  std::vector<std::uint8_t> b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  static constexpr std::uint32_t kInteresting[] = {0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                                   0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 4096, 4097, 65536};
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        if (b.size() >= at + 4) {
          const std::uint32_t v = kInteresting[rng() % std::size(kInteresting)];
          for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        break;
      case 3:
        b.resize(at);
        break;
      case 4:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      default:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
  return b;
}

}  // namespace nalvo::test
