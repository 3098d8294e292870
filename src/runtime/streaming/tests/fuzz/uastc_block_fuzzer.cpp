// Arbitrary bytes read as UASTC blocks, 16 at a time, each copied alone into a buffer of its
// exact size so that a read past the block is caught: decoding and transcoding to BC7 agree on
// whether the block is valid, and an invalid one decodes to the error colour in every texel.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nalvo/streaming/uastc_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nalvo::runtime;
    for (std::size_t at = 0; at + kUastcBlockBytes <= size; at += kUastcBlockBytes) {
        const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kUastcBlockBytes]);
        std::memcpy(block.get(), data + at, kUastcBlockBytes);
        std::uint8_t rgba[64];
        std::uint8_t bc7[16];
        const bool decoded = decode_uastc_block(block.get(), rgba);
        const bool transcoded = transcode_uastc_block_to_bc7(block.get(), bc7);
        if (decoded != transcoded) {
            std::fprintf(stderr, "fuzz finding: decode says %d, BC7 transcode %d\n", decoded, transcoded);
            std::abort();
        }
        for (int t = 0; !decoded && t < 16; ++t) {
            if (std::memcmp(rgba + 4 * t, kUastcErrorColor.data(), 4) != 0) {
                std::fprintf(stderr, "fuzz finding: an invalid block's texel %d is not the error colour\n", t);
                std::abort();
            }
        }
    }
    return 0;
}
