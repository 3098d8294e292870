#pragma once
// The records the mutable store kill test's writer stores and the test checks after each kill.

#include <cstdint>
#include <cstring>

#include "drav_base/types/hash.h"

namespace mutable_kill_test {

// Keys fall into a few groups, and enough of them into one group that it grows and commits
// new bucket counts while the writer may be killed.
inline drav_base::Hash key_of(std::uint32_t n) {
    drav_base::Hash h;
    h.bytes[0] = static_cast<std::uint8_t>(n % 3);
    h.bytes[1] = static_cast<std::uint8_t>((n * 2654435761u) >> 24);
    std::memcpy(h.bytes.data() + 4, &n, 4);
    return h;
}

// Half the records use the kind of anchor records (0), the rest another kind.
inline std::uint8_t kind_of(std::uint32_t n) { return (n & 1) ? 0x00 : 0x10; }

}  // namespace mutable_kill_test
