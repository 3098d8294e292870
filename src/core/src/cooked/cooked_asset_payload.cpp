#include "nalvo/cooked/cooked_asset_payload.h"

#include <zlib.h>

#include <algorithm>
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

std::vector<std::uint8_t> inflate_cooked_asset_payload_prefix(const CookedAssetBlob& blob, std::size_t bytes) {
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, blob.uncompressed_size));
  std::vector<std::uint8_t> out(wanted);
  if (wanted == 0 || blob.compressed_payload.empty()) return {};
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return {};
  stream.next_in = const_cast<Bytef*>(blob.compressed_payload.data());
  stream.avail_in = static_cast<uInt>(std::min<std::size_t>(blob.compressed_payload.size(), std::numeric_limits<uInt>::max()));
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(wanted);
  const int status = inflate(&stream, Z_SYNC_FLUSH);
  const std::size_t produced = wanted - stream.avail_out;
  inflateEnd(&stream);
  if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return {};
  out.resize(produced);
  return out;
}

}  // namespace nalvo
