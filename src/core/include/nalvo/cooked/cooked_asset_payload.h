#pragma once

// The payload of a cooked asset travels zlib-compressed: deflated at level 1 (speed over
// ratio) into a zlib stream, and inflated into the exact size the blob records.

#include <cstdint>
#include <span>
#include <vector>

#include "nalvo/world/cooked_scene.h"

namespace nalvo {

// A zlib stream (header and Adler-32 trailer) of the bytes; empty for empty input. Throws
// std::runtime_error("zlib failed to compress cooked asset payload").
std::vector<std::uint8_t> compress_cooked_asset_payload(std::span<const std::uint8_t> payload);

// Empty when the recorded uncompressed size is 0. Otherwise the payload inflated into
// exactly that many bytes; a stream zlib rejects, one that inflates to another length, or a
// recorded size no zlib stream of this length can reach throws std::runtime_error("zlib
// failed to decompress cooked asset payload"), the last before anything is allocated.
std::vector<std::uint8_t> decompress_cooked_asset_payload(const CookedAssetBlob& blob);

// At most the first `bytes` of the inflated payload, for a look at its header without
// inflating the rest; fewer when the stream ends or breaks before them, empty when it is none.
std::vector<std::uint8_t> inflate_cooked_asset_payload_prefix(const CookedAssetBlob& blob, std::size_t bytes);

}  // namespace nalvo
