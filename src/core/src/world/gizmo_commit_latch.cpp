#include "nalvo/world/gizmo_commit_latch.h"

#include <cmath>

namespace nalvo::runtime {

namespace {

constexpr float transform_tolerance = 1e-4f;

bool within(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  for (int i = 0; i < 3; ++i) {
    if (!(std::fabs(a[i] - b[i]) <= transform_tolerance)) return false;
  }
  return true;
}

}  // namespace

std::optional<Transform> live_edit_patch_transform(const LiveEditPatch& patch, StableEntityId entity) {
  const StableComponentTypeId transform_type = make_component_type_id("Transform");
  for (const ComponentReplacement& replacement : patch.replace_components) {
    if (replacement.entity_id == entity && replacement.component.type_id == transform_type) {
      return decode_transform_payload(replacement.component.payload);
    }
  }
  for (const CookedEntity& replaced : patch.replace_entities) {
    if (replaced.entity_id != entity) continue;
    for (const ComponentRecord& record : replaced.components) {
      if (record.type_id == transform_type) return decode_transform_payload(record.payload);
    }
    // The first replacement of the entity decides, even without a transform.
    return std::nullopt;
  }
  return std::nullopt;
}

bool live_edit_patch_confirms_transform(const LiveEditPatch& patch, StableEntityId entity, const Transform& expected) {
  const std::optional<Transform> actual = live_edit_patch_transform(patch, entity);
  return actual && within(actual->translation, expected.translation) &&
         within(actual->rotation_radians, expected.rotation_radians) && within(actual->scale, expected.scale);
}

}  // namespace nalvo::runtime
