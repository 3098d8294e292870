#include "nalvo/streaming/uastc_texture.h"

#include <algorithm>
#include <cstring>

#include "nalvo/streaming/uastc_block.h"

namespace nalvo::runtime {
namespace {

// The eight values a BC4 block with endpoints e0 > e1 decodes to, in index order.
void bc4_palette(std::uint32_t e0, std::uint32_t e1, std::uint32_t* palette) {
  palette[0] = e0;
  palette[1] = e1;
  for (std::uint32_t k = 2; k < 8; ++k) palette[k] = ((8 - k) * e0 + (k - 1) * e1) / 7;
}

std::uint32_t bc4_fit(const std::uint8_t* values, std::uint32_t stride, std::uint32_t e0, std::uint32_t e1,
                      std::uint8_t* indices) {
  std::uint32_t palette[8];
  bc4_palette(e0, e1, palette);
  // The values run evenly from e0 (step 0) down to e1 (step 7); step 0 is index 0, step 7
  // index 1 and the steps between indices 2 to 7. The step nearest a value is its rounded
  // position on the line, or one of that step's neighbours where the palette's truncation moved
  // them.
  static constexpr std::uint8_t kIndexOfStep[8] = {0, 2, 3, 4, 5, 6, 7, 1};
  const float steps_per_unit = 7.0f / static_cast<float>(e0 - e1);
  std::uint32_t error = 0;
  for (std::uint32_t t = 0; t < 16; ++t) {
    const std::uint32_t v = std::clamp<std::uint32_t>(values[t * stride], e1, e0);
    const std::uint32_t guess = std::min(7u, static_cast<std::uint32_t>(static_cast<float>(e0 - v) * steps_per_unit + 0.5f));
    std::uint32_t best_step = guess, best_error = ~0u;
    for (std::uint32_t step = guess == 0 ? 0 : guess - 1; step <= std::min(guess + 1, 7u); ++step) {
      const std::uint32_t value = palette[kIndexOfStep[step]];
      const std::uint32_t original = values[t * stride];
      const std::uint32_t d = original > value ? original - value : value - original;
      if (d < best_error) {
        best_error = d;
        best_step = step;
      }
    }
    indices[t] = kIndexOfStep[best_step];
    error += best_error * best_error;
  }
  return error;
}

}  // namespace

void encode_bc4_block(const std::uint8_t* values, std::uint32_t stride, std::uint8_t* out) {
  std::uint32_t lo = 255, hi = 0;
  for (std::uint32_t t = 0; t < 16; ++t) {
    lo = std::min<std::uint32_t>(lo, values[t * stride]);
    hi = std::max<std::uint32_t>(hi, values[t * stride]);
  }
  std::uint8_t indices[16] = {};
  std::uint32_t e0 = hi, e1 = lo;
  if (hi == lo) {
    // A flat block: both endpoints the value, every index 0.
  } else {
    // The range's ends, then the same pulled in by one at either end, where rounding of the
    // in-between values leaves less error.
    std::uint32_t best = bc4_fit(values, stride, hi, lo, indices);
    if (best != 0 && hi - lo > 3) {
      const std::uint32_t candidates[2][2] = {{hi - 1, lo}, {hi, lo + 1}};
      for (const auto& c : candidates) {
        std::uint8_t trial[16];
        const std::uint32_t error = bc4_fit(values, stride, c[0], c[1], trial);
        if (error < best) {
          best = error;
          e0 = c[0];
          e1 = c[1];
          std::memcpy(indices, trial, 16);
        }
      }
    }
  }
  out[0] = static_cast<std::uint8_t>(e0);
  out[1] = static_cast<std::uint8_t>(e1);
  std::uint64_t bits = 0;
  for (std::uint32_t t = 0; t < 16; ++t) bits |= std::uint64_t{indices[t]} << (3 * t);
  for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::uint64_t uastc_target_level_bytes(UastcTarget target, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t blocks = (std::uint64_t{width} + 3) / 4 * ((std::uint64_t{height} + 3) / 4);
  switch (target) {
    case UastcTarget::Rgba8: return std::uint64_t{width} * height * 4;
    case UastcTarget::Bc4: return blocks * 8;
    default: return blocks * 16;
  }
}

std::uint64_t transcode_uastc_level(std::span<const std::uint8_t> blocks, std::uint32_t width, std::uint32_t height,
                                    UastcTarget target, std::uint8_t* out) {
  const std::uint32_t across = (width + 3) / 4, down = (height + 3) / 4;
  std::uint64_t invalid = 0;
  std::uint8_t texels[64];
  for (std::uint32_t by = 0; by < down; ++by) {
    for (std::uint32_t bx = 0; bx < across; ++bx) {
      const std::size_t index = std::size_t{by} * across + bx;
      const std::uint8_t* block = blocks.data() + index * kUastcBlockBytes;
      if (target == UastcTarget::Bc7) {
        if (!transcode_uastc_block_to_bc7(block, out + index * 16)) ++invalid;
        continue;
      }
      if (!decode_uastc_block(block, texels)) ++invalid;
      switch (target) {
        case UastcTarget::Bc4: encode_bc4_block(texels, 4, out + index * 8); break;
        case UastcTarget::Bc5:
        case UastcTarget::Bc5RedAlpha:
          encode_bc4_block(texels, 4, out + index * 16);
          encode_bc4_block(texels + (target == UastcTarget::Bc5 ? 1 : 3), 4, out + index * 16 + 8);
          break;
        default: {
          const std::uint32_t w = std::min(4u, width - bx * 4), h = std::min(4u, height - by * 4);
          for (std::uint32_t y = 0; y < h; ++y) {
            std::memcpy(out + ((std::size_t{by} * 4 + y) * width + bx * 4) * 4, texels + y * 16, std::size_t{w} * 4);
          }
          break;
        }
      }
    }
  }
  return invalid;
}

}  // namespace nalvo::runtime
