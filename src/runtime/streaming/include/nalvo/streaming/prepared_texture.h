#pragma once

// A GPU-ready texture: one block of pixel bytes with its mip table, in a GPU pixel format the
// running device supports. Moved from the decode worker that prepared it to the uploader.

#include <cstdint>
#include <vector>

namespace nalvo::runtime {

enum class TextureGpuFormat : std::uint32_t {
  None = 0,
  Rgba8Unorm = 1,
  Rgba8Srgb = 2,
  Bc7Unorm = 3,
  Bc7Srgb = 4,
  Bc5Unorm = 5,
  Bc4Unorm = 6,
  Etc2Rgba8Unorm = 7,
  Etc2Rgba8Srgb = 8,
  EacR11Unorm = 9,
  EacRg11Unorm = 10,
  Astc4x4Unorm = 11,
  Astc4x4Srgb = 12,
  Astc6x6Unorm = 13,
  Astc6x6Srgb = 14,
};

struct PreparedTextureMip {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t offset = 0;  // into PreparedTextureArtifact::bytes
  std::uint64_t size = 0;
  friend bool operator==(const PreparedTextureMip&, const PreparedTextureMip&) = default;
};

struct PreparedTextureArtifact {
  std::uint32_t width = 0;  // of the first mip in the table
  std::uint32_t height = 0;
  TextureGpuFormat format = TextureGpuFormat::None;
  std::vector<std::uint8_t> bytes;
  std::vector<PreparedTextureMip> mips;  // largest first; offset + size never pass the bytes
  // Blocks of a transcoded texture that could not be read and show the error colour.
  std::uint64_t damaged_blocks = 0;
};

}  // namespace nalvo::runtime
