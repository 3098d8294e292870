#pragma once
// The content the compaction kill test writes and checks: deterministic per (round, index),
// stored under its content hash with the first byte, which routes it to its group, replaced so
// that everything lands in four groups. A compaction pass then spends its time moving payloads
// of those groups, not syncing a few payloads in each of hundreds of groups, and a round stays
// short enough for many kills to land in it.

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
    return bytes;
}

// Groups 0x00, 0x41, 0x82 and 0xc3: each is compacted in another step of a pass.
inline drav_base::Address address_of(std::uint32_t round, std::uint32_t i) {
    drav_base::Hash hash = drav_base::Hash::hash_buffer(content_of(round, i));
    hash.bytes[0] = static_cast<std::uint8_t>((i % 4) * 0x41);
    return drav_base::Address(hash, drav_base::Context());
}

}  // namespace compaction_test
