/*
 * Decides whether one entity passes a RuntimeQuery. The id list, path prefix, enabled state and
 * required components are tested in turn, and the first failure rejects the entity; an empty list
 * or prefix sets no limit. Required names are looked up in a fixed table that pairs each name with
 * a function testing the matching storage.
 */
#include "nalvo/state/runtime_query.h"

#include <algorithm>
#include <string_view>

#include "nalvo/payloads/ui_payloads.h"

namespace nalvo {

namespace {

// Gives each component type a plain function of one common signature, so its address can sit in a
// constexpr table.
template <typename T>
bool storage_contains(const ecs::Registry& registry, ecs::Entity entity) {
  return registry.all_of<T>(entity);
}

using ContainsFn = bool (*)(const ecs::Registry&, ecs::Entity);

struct AcceptedComponent {
  std::string_view name;
  ContainsFn contains;
};

// The component names a query may require, each with the storage it is tested against.
// "Entity" has no storage: every existing entity has it.
constexpr AcceptedComponent kAcceptedComponents[] = {
    {"Name", &storage_contains<Name>},
    {"Light", &storage_contains<Light>},
    {"Script", &storage_contains<Script>},
    {"Camera", &storage_contains<Camera>},
    {"UiText", &storage_contains<UiText>},
    {"UiImage", &storage_contains<UiImage>},
    {"UiCanvas", &storage_contains<UiCanvas>},
    {"UiLayout", &storage_contains<UiLayout>},
    {"UiVisual", &storage_contains<UiVisual>},
    {"Transform", &storage_contains<Transform>},
    {"RigidBody", &storage_contains<RigidBody>},
    {"MeshAsset", &storage_contains<MeshAsset>},
    {"RenderShape", &storage_contains<RenderShape>},
    {"AudioSource", &storage_contains<AudioSource>},
    {"MeshCollider", &storage_contains<MeshCollider>},
    {"UiInteraction", &storage_contains<UiInteraction>},
    {"RuntimeGroups", &storage_contains<RuntimeGroups>},
    {"MaterialBinding", &storage_contains<MaterialBinding>},
    {"RuntimeDisabled", &storage_contains<RuntimeDisabled>},
    {"RuntimeLifetime", &storage_contains<RuntimeLifetime>},
    {"RuntimeTransform", &storage_contains<RuntimeTransform>},
    {"AnimationPlayback", &storage_contains<AnimationPlayback>},
    {"RuntimeUvAnimation", &storage_contains<RuntimeUvAnimation>},
    {"RuntimePhysicsControl", &storage_contains<RuntimePhysicsControl>},
    {"RuntimeTransformTween", &storage_contains<RuntimeTransformTween>},
    {"Entity", nullptr},
};

// The name must match exactly. One that is not in the table counts as missing, so a query
// requiring "RuntimeTag" matches no entity, even one that has that component.
bool has_required_component(const ecs::Registry& registry, ecs::Entity entity, std::string_view name) {
  for (const AcceptedComponent& accepted : kAcceptedComponents) {
    if (accepted.name != name) continue;
    return accepted.contains == nullptr || accepted.contains(registry, entity);
  }
  return false;
}

}  // namespace

bool runtime_entity_matches_query(const RuntimeRegistry& registry, StableEntityId entity, const RuntimeQuery& query) {
  if (!query.entity_ids.empty() &&
      std::find(query.entity_ids.begin(), query.entity_ids.end(), entity) == query.entity_ids.end()) {
    return false;
  }
  if (!query.path_prefix.empty()) {
    // An entity without a path is treated as having an empty one, which no non-empty prefix
    // matches. The comparison is on plain text, not path segments: "World/Car" also accepts
    // "World/Cart".
    const std::string path = registry.entity_path(entity).value_or(std::string());
    if (!path.starts_with(query.path_prefix)) return false;
  }
  if (!query.include_disabled && !registry.enabled_in_hierarchy(entity)) return false;
  // Leaves before the handle lookup, so existence is not tested here. Requiring "Entity" gets past
  // this line and adds that test.
  if (query.require_components.empty()) return true;
  const std::optional<ecs::Entity> handle = registry.entt_entity(entity);
  if (!handle) return false;
  return std::all_of(query.require_components.begin(), query.require_components.end(), [&](const std::string& name) {
    return has_required_component(registry.entt_registry(), *handle, name);
  });
}

}  // namespace nalvo
