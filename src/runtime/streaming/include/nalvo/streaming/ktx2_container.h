#pragma once

// Our reader of KTX2 texture containers: the header, the level index and the level bytes,
// with Zstandard and zlib supercompressed levels inflated through the system libraries. Every
// size is checked against the format and the input before memory is reserved for it.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace nalvo::runtime {

inline constexpr std::uint32_t kKtx2SupercompressionNone = 0;
inline constexpr std::uint32_t kKtx2SupercompressionBasisLz = 1;
inline constexpr std::uint32_t kKtx2SupercompressionZstd = 2;
inline constexpr std::uint32_t kKtx2SupercompressionZlib = 3;

// Colour models of the data format descriptor that mark a transcodable payload.
inline constexpr std::uint32_t kKtx2ColorModelEtc1s = 163;
inline constexpr std::uint32_t kKtx2ColorModelUastc = 166;
// The descriptor's transfer function for sRGB-encoded colour.
inline constexpr std::uint32_t kKtx2TransferSrgb = 2;
// UASTC sample channel ids that say the blocks carry alpha: RGBA, and a second component
// stored in alpha (RRRG).
inline constexpr std::uint32_t kKtx2UastcChannelRgba = 3;
inline constexpr std::uint32_t kKtx2UastcChannelRrrg = 5;

struct Ktx2Header {
  std::uint32_t vk_format = 0;
  std::uint32_t type_size = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::uint32_t pixel_depth = 0;
  std::uint32_t layer_count = 0;
  std::uint32_t face_count = 0;
  std::uint32_t level_count = 0;
  std::uint32_t supercompression_scheme = 0;
  // From the data format descriptor's basic block; 0 when the file has none.
  std::uint32_t color_model = 0;
  std::uint32_t transfer_function = 0;
  std::uint32_t first_channel = 0;  // the channel id of the first sample
};

// A Basis Universal payload, which has no GPU format until it is transcoded.
bool ktx2_needs_transcoding(const Ktx2Header& header);
// Of those, UASTC (16-byte 4x4 blocks, which this reader reads) rather than BasisLZ/ETC1S.
bool ktx2_is_uastc(const Ktx2Header& header);

struct Ktx2Level {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t offset = 0;  // into Ktx2Texture::image_data
  std::uint64_t size = 0;
};

struct Ktx2Texture {
  Ktx2Header header;
  // The texture's payload is transcodable (Basis Universal) rather than a GPU format; a UASTC
  // payload's levels are read (as blocks), a BasisLZ one's are not.
  bool needs_transcoding = false;
  std::vector<std::uint8_t> image_data;  // level 0 first
  std::vector<Ktx2Level> levels;
};

// A container the reader refuses; what() is a plain description of the fault.
class Ktx2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the header only (the first 80 bytes); throws Ktx2Error.
Ktx2Header read_ktx2_header(std::span<const std::uint8_t> bytes);

// Reads a two-dimensional texture in a format whose level sizes are known (see
// ktx2_block_shape, and UASTC's 16-byte blocks), inflating supercompressed levels. Refuses any level larger than
// max_level_bytes before allocating. Throws Ktx2Error.
Ktx2Texture read_ktx2_texture(std::span<const std::uint8_t> bytes, std::uint64_t max_level_bytes);

struct Ktx2BlockShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes = 0;  // 0 for a format the reader does not size
};
Ktx2BlockShape ktx2_block_shape(std::uint32_t vk_format);

// The KTX2 file identifier.
inline constexpr std::uint8_t kKtx2Identifier[12] = {0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, '\r', '\n', 0x1A, '\n'};

}  // namespace nalvo::runtime
