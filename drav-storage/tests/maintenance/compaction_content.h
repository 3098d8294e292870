#pragma once
// The content the compaction kill test writes and checks: deterministic per (round, index),
// stored under its content hash, spread over a few groups.

#include <cstdint>
#include <vector>

#include "drav_base/types/hash.h"

namespace compaction_test {

inline constexpr std::uint32_t per_round = 24;

inline std::vector<std::uint8_t> content_of(std::uint32_t round, std::uint32_t i) {
    std::vector<std::uint8_t> bytes(200 + (round * 37 + i * 11) % 900);
    std::uint64_t x = (static_cast<std::uint64_t>(round) << 32) ^ (i * 0x9E3779B97F4A7C15ull) ^ 0x1234567;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    bytes[0] = static_cast<std::uint8_t>(i % 3);  // keeps the hashes apart; groups come from the hash
    return bytes;
}

inline drav_base::Address address_of(std::uint32_t round, std::uint32_t i) {
    return drav_base::Address(drav_base::Hash::hash_buffer(content_of(round, i)), drav_base::Context());
}

}  // namespace compaction_test
