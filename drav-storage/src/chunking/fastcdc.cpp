/*
 * Cuts data into chunks at places chosen by its content, using a rolling gear hash. The target
 * sizes are first turned into a pair of masks, and the search then returns the length of the next
 * chunk from the start of the data it is given. The hash starts from zero on each call, so no
 * state carries over between chunks.
 */
#include "drav_storage/chunking/fastcdc.h"

#include <cmath>
#include <stdexcept>

namespace drav_storage::chunking {

namespace {

// The published masks, indexed by their number of one-bits.
constexpr std::array<std::uint64_t, 26> MASKS = {
    0,
    0,
    0,
    0,
    0,
    0x0000000001804110ull,
    0x0000000001803110ull,
    0x0000000018035100ull,
    0x0000001800035300ull,
    0x0000019000353000ull,
    0x0000590003530000ull,
    0x0000D90003530000ull,
    0x0000D90103530000ull,
    0x0000D90303530000ull,
    0x0000D90313530000ull,
    0x0000D90F03530000ull,
    0x0000D90303537000ull,
    0x0000D90703537000ull,
    0x0000D90707537000ull,
    0x0000D91707537000ull,
    0x0000D91747537000ull,
    0x0000D91767537000ull,
    0x0000D93767537000ull,
    0x0000D93777537000ull,
    0x0000D93777577000ull,
    0x0000DB3777577000ull,
};

}  // namespace

// Built once, on first use; the top bit lost by the shift does not matter because the hash wraps
// at 64 bits anyway.
const std::array<std::uint64_t, 256>& gear_shifted() {
    static const std::array<std::uint64_t, 256> table = [] {
        std::array<std::uint64_t, 256> t{};
        for (std::size_t i = 0; i < 256; ++i) t[i] = GEAR[i] << 1;
        return t;
    }();
    return table;
}

ChunkSizes ChunkSizes::for_sizes(std::size_t min_size, std::size_t avg_size, std::size_t max_size) {
    auto bits = static_cast<std::size_t>(std::lround(std::log2(static_cast<double>(avg_size))));
    // Keeps both lookups below inside the filled entries, 5 to 25. An average of 65536 gives 16
    // bits, so masks 17 and 15.
    if (bits < 6 || bits > 24) throw std::invalid_argument("chunk average outside 64 bytes to 16 MiB");
    std::uint64_t mask_s = MASKS[bits + 1];
    std::uint64_t mask_l = MASKS[bits - 1];
    return ChunkSizes{min_size, avg_size, max_size, mask_s, mask_l, mask_s << 1, mask_l << 1};
}

std::size_t find_cut(const ChunkSizes& sizes, const std::uint8_t* data, std::size_t remaining) {
    if (remaining <= sizes.min_size) return remaining;
    const std::size_t limit = remaining < sizes.max_size ? remaining : sizes.max_size;
    const std::size_t center = remaining < sizes.avg_size ? remaining : sizes.avg_size;
    const std::uint64_t* gear = GEAR.data();
    const std::uint64_t* gear_ls = gear_shifted().data();

    std::uint64_t hash = 0;
    // Bytes before the minimum are skipped unhashed, as no cut is wanted there.
    std::size_t i = sizes.min_size / 2;
    // Each step rolls two bytes: the first through the shifted table and the shifted mask,
    // the second through the plain ones.
    for (const std::size_t end = center / 2; i < end; ++i) {
        const std::size_t a = 2 * i;
        hash = (hash << 2) + gear_ls[data[a]];
        // The hash is one bit ahead here, so the mask is too. The matching byte starts the next
        // chunk.
        if ((hash & sizes.mask_s_ls) == 0) return a;
        hash += gear[data[a + 1]];
        if ((hash & sizes.mask_s) == 0) return a + 1;
    }
    // Past the average, a mask with fewer bits makes a cut likelier, pulling lengths back towards
    // the average.
    for (const std::size_t end = limit / 2; i < end; ++i) {
        const std::size_t a = 2 * i;
        hash = (hash << 2) + gear_ls[data[a]];
        if ((hash & sizes.mask_l_ls) == 0) return a;
        hash += gear[data[a + 1]];
        if ((hash & sizes.mask_l) == 0) return a + 1;
    }
    return limit;
}

}  // namespace drav_storage::chunking
