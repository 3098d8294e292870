#pragma once

// Whole UASTC mip levels turned into what the GPU samples: RGBA8 texels, BC7 blocks
// (transcoded from the UASTC fields), or BC5 and BC4 blocks encoded from the decoded texels:
// red (BC4), red and green (BC5), or red and alpha (BC5RedAlpha, for two-component data stored
// with its second component in alpha, as UASTC files with alpha hold it).

#include <cstdint>
#include <span>

namespace nalvo::runtime {

enum class UastcTarget : std::uint32_t { Rgba8, Bc7, Bc5, Bc5RedAlpha, Bc4 };

// Bytes of a width x height level in the target format.
std::uint64_t uastc_target_level_bytes(UastcTarget target, std::uint32_t width, std::uint32_t height);

// Transcodes one level: `blocks` holds ceil(width / 4) x ceil(height / 4) UASTC blocks in
// raster order, `out` has room for uastc_target_level_bytes. Returns the number of blocks that
// were invalid (each shows the error colour).
std::uint64_t transcode_uastc_level(std::span<const std::uint8_t> blocks, std::uint32_t width, std::uint32_t height,
                                    UastcTarget target, std::uint8_t* out);

// One BC4 block (8 bytes) holding 16 single-channel values, texel i at values[i * stride].
void encode_bc4_block(const std::uint8_t* values, std::uint32_t stride, std::uint8_t* out);

}  // namespace nalvo::runtime
