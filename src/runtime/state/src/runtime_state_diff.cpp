/*
 * Lists what differs between two frames: entities added or removed, and components added, removed
 * or changed on entities present in both. Both levels work alike: index each side by key, merge
 * the keys without duplicates, sort them, then look each one up on both sides. The result holds at
 * most limit entries.
 */
#include "nalvo/state/runtime_state_diff.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace nalvo {

namespace {

using EntityIndex = std::unordered_map<StableEntityId, const RuntimeEntityState*>;

// A later entry of a repeated id wins.
EntityIndex index_entities(const RuntimeStateFrame& frame) {
  // Holds pointers into the frame, so the frame must outlive the index.
  EntityIndex index;
  index.reserve(frame.entities.size());
  for (const RuntimeEntityState& entity : frame.entities) index[entity.id] = &entity;
  return index;
}

using ComponentIndex = std::unordered_map<std::string_view, const RuntimeComponentState*>;

// The keys are views of the type strings inside the entity, which must stay alive and unchanged. A
// repeated type keeps its last entry.
ComponentIndex index_components(const RuntimeEntityState& entity) {
  ComponentIndex index;
  for (const RuntimeComponentState& state : entity.components) index[state.type] = &state;
  return index;
}

}  // namespace

std::vector<RuntimeStateDifference> diff_runtime_states(const RuntimeStateFrame& before, const RuntimeStateFrame& after,
                                                        std::uint64_t limit) {
  std::vector<RuntimeStateDifference> result;
  if (limit == 0) return result;
  const EntityIndex before_index = index_entities(before);
  const EntityIndex after_index = index_entities(after);

  std::vector<StableEntityId> ids;
  ids.reserve(before_index.size() + after_index.size());
  for (const auto& [id, entity] : before_index) ids.push_back(id);
  for (const auto& [id, entity] : after_index) {
    if (!before_index.contains(id)) ids.push_back(id);
  }
  // Hash map order is unspecified. Sorting makes the output repeatable, including which entries
  // remain when the limit cuts it short.
  std::sort(ids.begin(), ids.end());

  for (const StableEntityId id : ids) {
    if (result.size() >= limit) break;
    const auto old_entry = before_index.find(id);
    const auto new_entry = after_index.find(id);
    if (new_entry == after_index.end()) {
      // A removed entity has no later state, so its path comes from the earlier frame.
      result.push_back({id, old_entry->second->path, "Entity", "removed"});
      continue;
    }
    if (old_entry == before_index.end()) {
      result.push_back({id, new_entry->second->path, "Entity", "added"});
      continue;
    }
    // From here on the later path is reported. A changed path alone gives no entry, since only
    // components are compared.
    const RuntimeEntityState& now = *new_entry->second;
    const ComponentIndex old_components = index_components(*old_entry->second);
    const ComponentIndex new_components = index_components(now);
    std::vector<std::string_view> names;
    names.reserve(old_components.size() + new_components.size());
    for (const auto& [name, state] : old_components) names.push_back(name);
    for (const auto& [name, state] : new_components) {
      if (!old_components.contains(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string_view name : names) {
      // Tested here as well because one entity can add many entries. With limit 3 and two entries
      // so far, an entity with five changed components adds just one.
      if (result.size() >= limit) break;
      const auto old_state = old_components.find(name);
      const auto new_state = new_components.find(name);
      if (new_state == new_components.end()) {
        result.push_back({id, now.path, std::string(name), "removed"});
      } else if (old_state == old_components.end()) {
        result.push_back({id, now.path, std::string(name), "added"});
      } else if (old_state->second->bytes != new_state->second->bytes) {
        // Versions are not compared: equal bytes are the same value.
        result.push_back({id, now.path, std::string(name), "changed"});
      }
    }
  }
  return result;
}

}  // namespace nalvo
