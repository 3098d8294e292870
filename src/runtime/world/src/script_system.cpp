#include "nalvo/runtime_world/script_system.h"

#include <vector>

namespace nalvo {

namespace {

constexpr int max_disabled_ancestors = 255;

template <typename T>
bool storage_empty(const ecs::Registry& registry) {
  const ecs::Storage<T>* storage = registry.storage<T>();
  return storage == nullptr || storage->size() == 0;
}

}  // namespace

std::string LuaStoppedBehaviour::log_line() const {
  std::string line = "Script behaviour '" + behaviour + "' of module '" + module + "'";
  if (!source_uri.empty() && source_uri != module) line += " (" + source_uri + ")";
  return line + " was stopped: " + reason;
}

std::string LuaStoppedBehaviour::status_text() const { return "Behaviour '" + behaviour + "' stopped: " + reason; }

const std::vector<LuaScriptDiagnostic>& ScriptSystem::diagnostics() const {
  static const std::vector<LuaScriptDiagnostic> none;
  return none;
}

void undo_script_effects(RuntimeRegistry& registry) {
  ecs::Registry& r = registry.entt_registry();
  std::vector<StableEntityId> spawned;
  r.view<StableIdComponent, RuntimeTag>().each(
      [&](const StableIdComponent& sid, const RuntimeTag&) { spawned.push_back(sid.id); });
  for (StableEntityId id : spawned) registry.destroy_entity(id);

  std::vector<std::pair<StableEntityId, std::optional<StableEntityId>>> reparented;
  r.view<StableIdComponent, RuntimeParentOverride>().each(
      [&](const StableIdComponent& sid, const RuntimeParentOverride& original) {
        reparented.emplace_back(sid.id, original.had_original_parent
                                            ? std::optional<StableEntityId>(original.original_parent)
                                            : std::nullopt);
      });
  for (const auto& [id, parent] : reparented) registry.set_parent(id, parent);

  r.clear<RuntimeParentOverride>();
  r.clear<RuntimeTransformOverride>();
  r.clear<RuntimeTransformTween>();
  r.clear<RuntimeFollowTarget>();
  r.clear<RuntimeSpinMotion>();
  r.clear<RuntimeOrbitMotion>();
  r.clear<RuntimePingPongMotion>();
  r.clear<RuntimePulseMotion>();
  r.clear<RuntimeUvAnimation>();
  r.clear<RuntimeLifetime>();
  r.clear<RuntimeGroups>();
  r.clear<RuntimeDisabled>();
  r.clear<RuntimeDisabledInHierarchy>();
}

void refresh_disabled_hierarchy(RuntimeRegistry& registry) {
  ecs::Registry& r = registry.entt_registry();
  // Nothing disabled and nothing tagged: nothing to do, however many entities there are.
  if (storage_empty<RuntimeDisabled>(r) && storage_empty<RuntimeDisabledInHierarchy>(r)) return;
  for (StableEntityId id : registry.entity_ids()) {
    bool disabled = false;
    std::optional<StableEntityId> current = id;
    for (int step = 0; current && step <= max_disabled_ancestors; ++step) {
      const std::optional<ecs::Entity> entity = registry.entt_entity(*current);
      if (!entity) break;
      if (r.all_of<RuntimeDisabled>(*entity)) {
        disabled = true;
        break;
      }
      const Parent* parent = r.try_get<Parent>(*entity);
      current = parent ? std::optional<StableEntityId>(parent->parent) : std::nullopt;
    }
    const ecs::Entity entity = *registry.entt_entity(id);
    if (disabled) {
      if (!r.all_of<RuntimeDisabledInHierarchy>(entity)) r.emplace<RuntimeDisabledInHierarchy>(entity);
    } else {
      r.remove<RuntimeDisabledInHierarchy>(entity);
    }
  }
}

void EmptyScriptSystem::reset(RuntimeRegistry& registry, const AssetMap&) { undo_script_effects(registry); }

void EmptyScriptSystem::load_snapshot(RuntimeRegistry&, const AssetMap&) {}

void EmptyScriptSystem::apply_patch(RuntimeRegistry& registry, const AssetMap&, const LiveEditPatch&) {
  refresh_disabled_hierarchy(registry);
}

void EmptyScriptSystem::tick(RuntimeRegistry& registry, float, const RuntimeInputFrame&, const ScriptPhysicsQueries&) {
  refresh_disabled_hierarchy(registry);
}

}  // namespace nalvo
