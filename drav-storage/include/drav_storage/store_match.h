#pragma once

#include <cstdint>

namespace drav_storage {

// How deep a lookup compares, and how deep it found a match.
enum class StoreMatch : std::uint32_t {
    MatchNone = 0,       // as a request: invalid
    MatchHash = 1,       // the address hash
    MatchPartition = 2,  // the hash, then the partition
    MatchFull = 3,       // hash, partition and address context
};

const char* to_string(StoreMatch match);

}  // namespace drav_storage
