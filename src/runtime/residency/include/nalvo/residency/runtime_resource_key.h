#pragma once

// The identity of a runtime resource: what it is made from (asset kind, content hash and
// sub-resource), so that two assets with the same content share one resource. Valid when the
// kind and the content hash are both set; every table keyed by resources ignores invalid keys.

#include <compare>
#include <cstddef>
#include <cstdint>

#include "nalvo/world/cooked_scene.h"

namespace nalvo::runtime {

struct RuntimeResourceKey {
  std::uint32_t kind = 0;  // the AssetKind code
  std::uint64_t content_hash = 0;
  std::uint64_t variant = 0;  // 0 for whole assets; a texture's semantic code + 1
  bool valid() const { return kind != 0 && content_hash != 0; }
  friend bool operator==(const RuntimeResourceKey&, const RuntimeResourceKey&) = default;
  friend auto operator<=>(const RuntimeResourceKey&, const RuntimeResourceKey&) = default;
};

struct RuntimeResourceKeyHash {
  std::size_t operator()(const RuntimeResourceKey& key) const noexcept {
    std::uint64_t seed = key.kind;
    for (std::uint64_t value : {key.content_hash, key.variant}) {
      seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    }
    return static_cast<std::size_t>(seed);
  }
};

inline RuntimeResourceKey texture_resource_key(std::uint64_t content_hash, std::uint32_t semantic) {
  return {static_cast<std::uint32_t>(AssetKind::Texture), content_hash, std::uint64_t{semantic} + 1};
}
inline RuntimeResourceKey whole_asset_resource_key(AssetKind kind, std::uint64_t content_hash) {
  return {static_cast<std::uint32_t>(kind), content_hash, 0};
}

}  // namespace nalvo::runtime
