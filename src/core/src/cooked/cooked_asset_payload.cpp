#include "nalvo/cooked/cooked_asset_payload.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace nalvo {

namespace {

// Deflate never shrinks data by more than about 1032 to 1; a recorded size beyond that is
// not the size of this stream and must not decide how much memory is taken.
constexpr std::uint64_t max_inflate_ratio = 1032;
constexpr std::uint64_t inflate_slack = 64;

[[noreturn]] void fail() { throw std::runtime_error("zlib failed to decompress cooked asset payload"); }

}  // namespace

std::vector<std::uint8_t> compress_cooked_asset_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return {};
  if (payload.size() > std::numeric_limits<uLong>::max()) {
    throw std::runtime_error("zlib failed to compress cooked asset payload");
  }
  uLongf produced = compressBound(static_cast<uLong>(payload.size()));
  std::vector<std::uint8_t> out(produced);
  if (compress2(out.data(), &produced, payload.data(), static_cast<uLong>(payload.size()), 1) != Z_OK) {
    throw std::runtime_error("zlib failed to compress cooked asset payload");
  }
  out.resize(produced);
  return out;
}

std::vector<std::uint8_t> decompress_cooked_asset_payload(const CookedAssetBlob& blob) {
  const std::uint64_t size = blob.uncompressed_size;
  if (size == 0) return {};
  const std::uint64_t input = blob.compressed_payload.size();
  if (input > std::numeric_limits<uLong>::max() || size > std::numeric_limits<uLong>::max()) fail();
  if (size > input * max_inflate_ratio + inflate_slack) fail();

  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  uLongf produced = static_cast<uLongf>(size);
  uLong consumed = static_cast<uLong>(input);
  const int status = uncompress2(out.data(), &produced, blob.compressed_payload.data(), &consumed);
  if (status != Z_OK || produced != size) fail();
  return out;
}

}  // namespace nalvo
