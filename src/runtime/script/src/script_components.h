#pragma once

// The closed list of component names scripts may use in queries, has_component, views and
// their schema declarations, each tied to one native component storage of the registry.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nalvo/registry/registry.h"
#include "nalvo/world/runtime_registry.h"

namespace nalvo {

enum class ScriptComponent : std::uint8_t {
  Entity,
  Name,
  Parent,
  Transform,
  Script,
  RuntimeTransform,
  AudioSource,
  AnimationPlayback,
  RuntimeUvAnimation,
  RigidBody,
  RenderShape,
  MeshAsset,
  MeshCollider,
  MaterialBinding,
  Light,
  Camera,
  RuntimePhysicsControl,
  RuntimeLifetime,
  RuntimeGroups,
  RuntimeDisabled,
  UiCanvas,
  UiLayout,
  UiVisual,
  UiImage,
  UiText,
  UiInteraction,
};

inline constexpr std::size_t script_component_count = 26;

// A set of script components, one bit each.
using ComponentMask = std::uint32_t;
constexpr ComponentMask component_bit(ScriptComponent c) noexcept { return ComponentMask{1} << static_cast<unsigned>(c); }

// Exact, case-sensitive lookup.
std::optional<ScriptComponent> known_component(std::string_view name) noexcept;
std::string_view component_name(ScriptComponent component) noexcept;
// The components a script may declare in schema.writes.
bool script_writable(ScriptComponent component) noexcept;

// The native storage behind the name; null while the registry never stored that type.
const ecs::SparseSet* component_storage(const ecs::Registry& registry, ScriptComponent component) noexcept;
bool entity_has_component(const ecs::Registry& registry, ecs::Entity entity, ScriptComponent component) noexcept;
bool entity_in_group(const ecs::Registry& registry, ecs::Entity entity, std::string_view group) noexcept;

}  // namespace nalvo
