#pragma once

// Builds entities and components from their cooked form through a table of builders per
// component type; a type without a builder goes straight into the registry's decoding.

#include <functional>
#include <unordered_map>

#include "nalvo/world/component_record.h"
#include "nalvo/world/cooked_scene.h"
#include "nalvo/world/runtime_registry.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

class EntityFactory {
 public:
  using Factory = std::function<void(StableEntityId, const ComponentRecord&, RuntimeRegistry&)>;

  // Sets the builder for the type, replacing one already registered.
  void register_factory(StableComponentTypeId type_id, Factory factory);

  // Ensures the entity, sets its path and parent (removing a parent it no longer has),
  // then replaces each component in order.
  void instantiate_entity(const CookedEntity& entity, RuntimeRegistry& registry) const;
  void replace_component(StableEntityId id, const ComponentRecord& record, RuntimeRegistry& registry) const;
  // Destroys the entity first, so its runtime state starts afresh.
  void replace_entity(const CookedEntity& entity, RuntimeRegistry& registry) const;

 private:
  std::unordered_map<StableComponentTypeId, Factory> factories_;
};

// Registers, for each of the 22 authored types, a builder that hands a copy of the record
// to RuntimeRegistry::set_component.
void register_default_factories(EntityFactory& factory);

}  // namespace nalvo
