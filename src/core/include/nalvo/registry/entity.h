#pragma once

// Entity handles of the sparse-set registry: 32 bits, the low 20 bits an index into the
// registry's entity table and the high 12 bits a version that changes every time the index
// is recycled, so a handle kept past its entity's destruction is recognised as stale.

#include <cstdint>

namespace nalvo::ecs {

enum class Entity : std::uint32_t {};

inline constexpr std::uint32_t entity_index_bits = 20;
inline constexpr std::uint32_t entity_index_mask = (1u << entity_index_bits) - 1u;   // 0xFFFFF
inline constexpr std::uint32_t entity_version_mask = (1u << 12) - 1u;                // 0xFFF

// All bits set: index 0xFFFFF is never handed out and version 0xFFF is skipped when
// versions wrap, so no live handle can equal it.
inline constexpr Entity null_entity = Entity{0xFFFFFFFFu};

constexpr std::uint32_t to_integral(Entity e) noexcept { return static_cast<std::uint32_t>(e); }
constexpr std::uint32_t to_index(Entity e) noexcept { return to_integral(e) & entity_index_mask; }
constexpr std::uint32_t to_version(Entity e) noexcept { return to_integral(e) >> entity_index_bits; }

constexpr Entity make_entity(std::uint32_t index, std::uint32_t version) noexcept {
  return Entity{((version & entity_version_mask) << entity_index_bits) | (index & entity_index_mask)};
}

// The version a recycled index receives; wraps around, skipping the null entity's version.
constexpr std::uint32_t next_version(std::uint32_t version) noexcept {
  const std::uint32_t next = (version + 1u) & entity_version_mask;
  return next == entity_version_mask ? 0u : next;
}

}  // namespace nalvo::ecs
