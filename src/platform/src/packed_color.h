#pragma once

// Vertex colours packed as four unsigned bytes, red in the lowest byte.

#include <algorithm>
#include <cstdint>

namespace platform_gfx {

// Components are clamped to [0, 1] and rounded to the nearest byte.
inline uint32_t pack_rgba8(float r, float g, float b, float a) {
  auto c = [](float v) { return static_cast<uint32_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
  return c(r) | (c(g) << 8) | (c(b) << 16) | (c(a) << 24);
}

inline uint32_t pack_rgba8_bytes(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(a) << 24);
}

}  // namespace platform_gfx
