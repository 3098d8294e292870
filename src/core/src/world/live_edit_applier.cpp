#include "nalvo/world/live_edit_applier.h"

namespace nalvo {

void LiveEditApplier::load_snapshot(const CookedSceneSnapshot& snapshot, RuntimeRegistry& registry) {
  // The entities that stay from one snapshot to the next take back their storage.
  registry.rebuild([&] {
    registry.reserve(snapshot.entities.size());
    for (const CookedEntity& entity : snapshot.entities) factory_.replace_entity(entity, registry);
  });
  revision_ = snapshot.revision;
}

bool LiveEditApplier::apply_patch(const LiveEditPatch& patch, RuntimeRegistry& registry) {
  if (patch.base_revision != revision_) return false;
  // Deletions come first so that a patch can delete an entity and bring it back in the
  // same step, and component replacements see the rebuilt entities.
  for (StableEntityId id : patch.delete_entities) registry.destroy_entity(id);
  for (const ComponentDeletion& deletion : patch.delete_components) {
    registry.remove_component(deletion.entity_id, deletion.type_id);
  }
  for (const CookedEntity& entity : patch.replace_entities) factory_.replace_entity(entity, registry);
  for (const ComponentReplacement& replacement : patch.replace_components) {
    factory_.replace_component(replacement.entity_id, replacement.component, registry);
  }
  revision_ = patch.revision;
  return true;
}

}  // namespace nalvo
