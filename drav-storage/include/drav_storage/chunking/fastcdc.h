#pragma once
// Content-defined cut points: FastCDC in its 2020 form (normalisation level 1, two bytes
// rolled per step, the published unseeded gear table). A cut depends only on the bytes from
// the previous cut on, so an edit moves cut points only until they fall back into step.
#include <array>
#include <cstddef>
#include <cstdint>

namespace drav_storage::chunking {

extern const std::array<std::uint64_t, 256> GEAR;
// Every gear entry shifted left by one bit.
const std::array<std::uint64_t, 256>& gear_shifted();

struct ChunkSizes {
    std::size_t min_size;
    std::size_t avg_size;
    std::size_t max_size;
    std::uint64_t mask_s;  // the harder mask, below the average
    std::uint64_t mask_l;  // the easier mask, from the average on
    std::uint64_t mask_s_ls;
    std::uint64_t mask_l_ls;

    // The published masks for an average of 2^bits: bits + 1 one-bits below it, bits - 1 from
    // it on. Averages from 64 bytes to 16 MiB.
    static ChunkSizes for_sizes(std::size_t min_size, std::size_t avg_size, std::size_t max_size);
};

// The parameters of stored content: 32 KiB minimum, 64 KiB average, 256 KiB maximum.
inline constexpr ChunkSizes CONTENT_CHUNK_SIZES{32768,
                                                65536,
                                                262144,
                                                0x0000D90703537000ull,
                                                0x0000D90F03530000ull,
                                                0x0000D90703537000ull << 1,
                                                0x0000D90F03530000ull << 1};

// The length of the chunk that starts at `data`, given the `remaining` bytes to the end.
std::size_t find_cut(const ChunkSizes& sizes, const std::uint8_t* data, std::size_t remaining);

}  // namespace drav_storage::chunking
