#include "script_components.h"

#include <algorithm>
#include <array>

#include "nalvo/payloads/ui_payloads.h"

namespace nalvo {

namespace {

constexpr std::array<std::string_view, script_component_count> names{
    "Entity",          "Name",           "Parent",        "Transform",       "Script",
    "RuntimeTransform", "AudioSource",   "AnimationPlayback", "RuntimeUvAnimation", "RigidBody",
    "RenderShape",     "MeshAsset",      "MeshCollider",  "MaterialBinding", "Light",
    "Camera",          "RuntimePhysicsControl", "RuntimeLifetime", "RuntimeGroups", "RuntimeDisabled",
    "UiCanvas",        "UiLayout",       "UiVisual",      "UiImage",         "UiText",
    "UiInteraction"};

template <typename T>
const ecs::SparseSet* storage_of(const ecs::Registry& registry) noexcept {
  return registry.storage<T>();
}

}  // namespace

std::optional<ScriptComponent> known_component(std::string_view name) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<ScriptComponent>(i);
  }
  return std::nullopt;
}

std::string_view component_name(ScriptComponent component) noexcept { return names[static_cast<std::size_t>(component)]; }

bool script_writable(ScriptComponent component) noexcept {
  switch (component) {
    case ScriptComponent::UiText:
    case ScriptComponent::UiLayout:
    case ScriptComponent::AudioSource:
    case ScriptComponent::UiInteraction:
    case ScriptComponent::RuntimeTransform:
    case ScriptComponent::AnimationPlayback:
    case ScriptComponent::RuntimeUvAnimation:
    case ScriptComponent::RuntimePhysicsControl:
      return true;
    default:
      return false;
  }
}

const ecs::SparseSet* component_storage(const ecs::Registry& registry, ScriptComponent component) noexcept {
  switch (component) {
    case ScriptComponent::Entity: return storage_of<StableIdComponent>(registry);
    case ScriptComponent::Name: return storage_of<Name>(registry);
    case ScriptComponent::Parent: return storage_of<Parent>(registry);
    case ScriptComponent::Transform: return storage_of<Transform>(registry);
    case ScriptComponent::Script: return storage_of<Script>(registry);
    case ScriptComponent::RuntimeTransform: return storage_of<RuntimeTransform>(registry);
    case ScriptComponent::AudioSource: return storage_of<AudioSource>(registry);
    case ScriptComponent::AnimationPlayback: return storage_of<AnimationPlayback>(registry);
    case ScriptComponent::RuntimeUvAnimation: return storage_of<RuntimeUvAnimation>(registry);
    case ScriptComponent::RigidBody: return storage_of<RigidBody>(registry);
    case ScriptComponent::RenderShape: return storage_of<RenderShape>(registry);
    case ScriptComponent::MeshAsset: return storage_of<MeshAsset>(registry);
    case ScriptComponent::MeshCollider: return storage_of<MeshCollider>(registry);
    case ScriptComponent::MaterialBinding: return storage_of<MaterialBinding>(registry);
    case ScriptComponent::Light: return storage_of<Light>(registry);
    case ScriptComponent::Camera: return storage_of<Camera>(registry);
    case ScriptComponent::RuntimePhysicsControl: return storage_of<RuntimePhysicsControl>(registry);
    case ScriptComponent::RuntimeLifetime: return storage_of<RuntimeLifetime>(registry);
    case ScriptComponent::RuntimeGroups: return storage_of<RuntimeGroups>(registry);
    case ScriptComponent::RuntimeDisabled: return storage_of<RuntimeDisabled>(registry);
    case ScriptComponent::UiCanvas: return storage_of<UiCanvas>(registry);
    case ScriptComponent::UiLayout: return storage_of<UiLayout>(registry);
    case ScriptComponent::UiVisual: return storage_of<UiVisual>(registry);
    case ScriptComponent::UiImage: return storage_of<UiImage>(registry);
    case ScriptComponent::UiText: return storage_of<UiText>(registry);
    case ScriptComponent::UiInteraction: return storage_of<UiInteraction>(registry);
  }
  return nullptr;
}

bool entity_has_component(const ecs::Registry& registry, ecs::Entity entity, ScriptComponent component) noexcept {
  const ecs::SparseSet* storage = component_storage(registry, component);
  return storage != nullptr && registry.valid(entity) && storage->contains(entity);
}

bool entity_in_group(const ecs::Registry& registry, ecs::Entity entity, std::string_view group) noexcept {
  const RuntimeGroups* groups = registry.try_get<RuntimeGroups>(entity);
  if (groups == nullptr) return false;
  return std::any_of(groups->groups.begin(), groups->groups.end(), [group](const std::string& g) { return g == group; });
}

}  // namespace nalvo
