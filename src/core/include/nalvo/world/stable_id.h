#pragma once

// Identifiers of entities, component types and assets, computed from a text so that the
// authoring service, the cooked formats, the wire protocol and the registry agree on them
// without a table.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nalvo {

struct StableEntityId {
  std::uint64_t value = 0;
  friend constexpr bool operator==(StableEntityId, StableEntityId) = default;
  friend constexpr auto operator<=>(StableEntityId, StableEntityId) = default;
};

struct StableComponentTypeId {
  std::uint64_t value = 0;
  friend constexpr bool operator==(StableComponentTypeId, StableComponentTypeId) = default;
  friend constexpr auto operator<=>(StableComponentTypeId, StableComponentTypeId) = default;
};

struct StableAssetId {
  std::uint64_t value = 0;
  friend constexpr bool operator==(StableAssetId, StableAssetId) = default;
  friend constexpr auto operator<=>(StableAssetId, StableAssetId) = default;
};

// 64-bit FNV-1a over the bytes of the text. The results 0 and 1 both become 1, so no
// text ever yields 0 and 0 stays free to mean "no id" in stored formats.
constexpr std::uint64_t stable_hash(std::string_view text) noexcept {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char c : text) {
    h ^= static_cast<std::uint64_t>(static_cast<unsigned char>(c));
    h *= 0x00000100000001B3ull;
  }
  return h <= 1 ? 1 : h;
}

constexpr StableEntityId make_stable_entity_id(std::string_view text) noexcept {
  return StableEntityId{stable_hash(text)};
}

constexpr StableComponentTypeId make_component_type_id(std::string_view text) noexcept {
  return StableComponentTypeId{stable_hash(text)};
}

constexpr StableAssetId make_stable_asset_id(std::string_view text) noexcept {
  return StableAssetId{stable_hash(text)};
}

// Unsigned decimal digits, nothing else.
std::string to_string(StableEntityId id);

}  // namespace nalvo

// Hash tables key ids by their value unchanged: the value already is a well-mixed hash.
template <>
struct std::hash<nalvo::StableEntityId> {
  std::size_t operator()(nalvo::StableEntityId id) const noexcept { return static_cast<std::size_t>(id.value); }
};
template <>
struct std::hash<nalvo::StableComponentTypeId> {
  std::size_t operator()(nalvo::StableComponentTypeId id) const noexcept { return static_cast<std::size_t>(id.value); }
};
template <>
struct std::hash<nalvo::StableAssetId> {
  std::size_t operator()(nalvo::StableAssetId id) const noexcept { return static_cast<std::size_t>(id.value); }
};
