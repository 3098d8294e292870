#pragma once

// Component look-up by stable id for the user interface passes.

#include "nalvo/world/runtime_registry.h"

namespace nalvo {

// The entity's component of type T; null when the entity or the component is absent.
template <typename T>
T* component_of(RuntimeRegistry& registry, StableEntityId id) {
  auto e = registry.entt_entity(id);
  return e ? registry.entt_registry().try_get<T>(*e) : nullptr;
}

template <typename T>
const T* component_of(const RuntimeRegistry& registry, StableEntityId id) {
  auto e = registry.entt_entity(id);
  return e ? registry.entt_registry().try_get<T>(*e) : nullptr;
}

}  // namespace nalvo
