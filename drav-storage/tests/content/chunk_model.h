#pragma once
// An independent statement of the content chunker for the tests: one gear step per byte,
// H = 2H + gear[b], tested against the hard mask before the average and the easy one after
// it. The two-bytes-per-step loop keeps H doubled between the pair's bytes, which is why
// both must agree. The object address model builds the fragment list from the chunks' own
// digests, as a reader would find it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "drav_storage/chunking/fastcdc.h"

namespace content_test {

inline std::size_t model_cut(const drav_storage::chunking::ChunkSizes& s, const std::uint8_t* data, std::size_t n) {
    if (n <= s.min_size) return n;
    const std::size_t limit = std::min(n, s.max_size);
    const std::size_t center = std::min(n, s.avg_size);
    const std::size_t examined_end = limit - limit % 2;  // an odd last byte is never examined
    const std::size_t hard_end = center - center % 2;
    std::uint64_t h = 0;
    for (std::size_t i = s.min_size - s.min_size % 2; i < examined_end; ++i) {
        h = (h << 1) + drav_storage::chunking::GEAR[data[i]];
        const std::uint64_t mask = i < hard_end ? s.mask_s : s.mask_l;
        if ((h & mask) == 0) return i;
    }
    return limit;
}

// The chunk lengths that cutting `data` again and again with `cut` gives.
template <class Cut>
std::vector<std::size_t> cut_lengths(Cut cut, const drav_storage::chunking::ChunkSizes& sizes,
                                     const std::vector<std::uint8_t>& data) {
    std::vector<std::size_t> out;
    for (std::size_t offset = 0; offset < data.size();) {
        std::size_t n = cut(sizes, data.data() + offset, data.size() - offset);
        out.push_back(n);
        offset += n;
    }
    return out;
}

inline std::vector<std::size_t> model_lengths(const drav_storage::chunking::ChunkSizes& sizes,
                                              const std::vector<std::uint8_t>& data) {
    return cut_lengths(model_cut, sizes, data);
}

}  // namespace content_test
