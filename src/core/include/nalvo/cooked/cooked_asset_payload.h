#pragma once

// The payload of a cooked asset travels zlib-compressed; this inflates it into the exact
// size the blob records.

#include <cstdint>
#include <vector>

#include "nalvo/world/cooked_scene.h"

namespace nalvo {

// Empty when the recorded uncompressed size is 0. Otherwise the payload inflated into
// exactly that many bytes; a stream zlib rejects, one that inflates to another length, or a
// recorded size no zlib stream of this length can reach throws std::runtime_error("zlib
// failed to decompress cooked asset payload"), the last before anything is allocated.
std::vector<std::uint8_t> decompress_cooked_asset_payload(const CookedAssetBlob& blob);

}  // namespace nalvo
