#include "nalvo/runtime_world/script_system.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace nalvo {

namespace {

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
  // Each entity's answer is kept once known, so a walk up stops at the first ancestor already
  // answered: every level of a chain however deep is reached, each entity walked once. An
  // entity met again on its own walk closes a parent cycle with nothing disabled on it.
  enum class Answer : std::uint8_t { Walking, Enabled, Disabled };
  const std::vector<StableEntityId> ids = registry.entity_ids();
  std::unordered_map<StableEntityId, Answer> answers;
  answers.reserve(ids.size());
  std::vector<StableEntityId> walk;
  for (StableEntityId id : ids) {
    walk.clear();
    Answer answer = Answer::Enabled;
    for (std::optional<StableEntityId> current = id; current;) {
      const auto known = answers.find(*current);
      if (known != answers.end()) {
        if (known->second != Answer::Walking) answer = known->second;
        break;
      }
      const std::optional<ecs::Entity> entity = registry.entt_entity(*current);
      if (!entity) break;
      walk.push_back(*current);
      answers.emplace(*current, Answer::Walking);
      if (r.all_of<RuntimeDisabled>(*entity)) {
        answer = Answer::Disabled;
        break;
      }
      const Parent* parent = r.try_get<Parent>(*entity);
      current = parent ? std::optional<StableEntityId>(parent->parent) : std::nullopt;
    }
    for (StableEntityId walked : walk) answers[walked] = answer;
    const ecs::Entity entity = *registry.entt_entity(id);
    if (answer == Answer::Disabled) {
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
