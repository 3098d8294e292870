#pragma once
// Shared helpers of the store tests: unique temporary directories, addresses with chosen
// routing bytes, payloads whose hash is their address.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_storage/shared_bytes.h"
#include "drav_test/temp_dir.h"

namespace store_test {

using drav_test::TempDir;

inline drav_base::Context context_of(std::uint8_t fill) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(fill);
    return drav_base::Context(bytes);
}

// An address whose first two hash bytes are chosen (group and bucket routing) and whose other
// bytes come from `serial`.
inline drav_base::Address address_with(std::uint8_t group, std::uint8_t second, std::uint64_t serial,
                                       std::uint8_t context_fill = 0) {
    std::array<std::uint8_t, 32> hash{};
    hash[0] = group;
    hash[1] = second;
    for (int i = 0; i < 8; ++i) hash[2 + i] = static_cast<std::uint8_t>(serial >> (8 * (7 - i)));
    return drav_base::Address(drav_base::Hash(hash), context_of(context_fill));
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return bytes;
}

// A payload and the address under which its content hash stores it.
struct Content {
    drav_base::Address address;
    drav_storage::SharedBytes payload;
};

inline Content content_of(std::size_t size, std::uint64_t seed) {
    auto bytes = pattern_bytes(size, seed);
    auto hash = drav_base::Hash::hash_buffer(bytes);
    return Content{drav_base::Address(hash, drav_base::Context()), drav_storage::SharedBytes(std::move(bytes))};
}

}  // namespace store_test
