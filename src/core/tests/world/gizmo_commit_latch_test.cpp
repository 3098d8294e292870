/*
 * Checks how the transform of one entity is read out of a live edit patch, and when that transform
 * counts as confirming an expected value. The helpers build records with the real payload
 * encoders, so the functions under test decode the same bytes a patch would carry. The cases cover
 * which record wins when several name the entity, how far a float may drift, and what empty,
 * deleting and malformed patches give.
 */
#include "nalvo/world/gizmo_commit_latch.h"

#include <gtest/gtest.h>

namespace {

using nalvo::ComponentRecord;
using nalvo::LiveEditPatch;
using nalvo::StableEntityId;
using nalvo::Transform;

const StableEntityId kEntity{42};

Transform transform(float x) {
  Transform t;
  t.translation = {x, 2, 3};
  t.rotation_radians = {0.1f, 0.2f, 0.3f};
  t.scale = {1, 2, 3};
  return t;
}

ComponentRecord transform_record(float x) {
  return {nalvo::make_component_type_id("Transform"), nalvo::encode_transform_payload(transform(x))};
}

ComponentRecord name_record() { return {nalvo::make_component_type_id("Name"), nalvo::encode_name_payload({"n"})}; }

TEST(GizmoCommitLatch, ComponentReplacementWinsOverEntityReplacement) {
  LiveEditPatch patch;
  patch.replace_entities = {{kEntity, std::nullopt, {transform_record(1)}, "/E"}};
  // The first record belongs to entity 7 and carries x = 5, so a search that ignored the id would
  // return 5 instead of 2.
  patch.replace_components = {{StableEntityId{7}, transform_record(5)}, {kEntity, transform_record(2)}};
  EXPECT_EQ(nalvo::runtime::live_edit_patch_transform(patch, kEntity), transform(2));
  patch.replace_components.clear();
  EXPECT_EQ(nalvo::runtime::live_edit_patch_transform(patch, kEntity), transform(1));
}

TEST(GizmoCommitLatch, FirstEntityReplacementDecidesEvenWithoutTransform) {
  LiveEditPatch patch;
  // Both entries name the same entity. The first one settles the answer although it has no
  // Transform, so the x = 1 in the second is not used.
  patch.replace_entities = {{kEntity, std::nullopt, {name_record()}, ""},
                            {kEntity, std::nullopt, {transform_record(1)}, ""}};
  EXPECT_EQ(nalvo::runtime::live_edit_patch_transform(patch, kEntity), std::nullopt);
  EXPECT_FALSE(nalvo::runtime::live_edit_patch_confirms_transform(patch, kEntity, transform(1)));
}

TEST(GizmoCommitLatch, ConfirmationToleranceIsPerFloat) {
  LiveEditPatch patch;
  patch.replace_components = {{kEntity, transform_record(1)}};
  struct Case {
    int field;
    float delta;
    bool confirmed;
  };
  // Fields 0 to 2 are translation, 3 to 5 rotation and 6 to 8 scale; -1 shifts all nine floats
  // together. A drift of 0.00005 still confirms, while 0.001 up or down in a single float refuses.
  const Case cases[] = {{-1, 0.00005f, true}, {0, 0.001f, false}, {4, 0.001f, false}, {8, -0.001f, false},
                        {8, 0.00005f, true}};
  for (const Case& c : cases) {
    Transform expected = transform(1);
    float* floats[9] = {&expected.translation[0],      &expected.translation[1],      &expected.translation[2],
                        &expected.rotation_radians[0], &expected.rotation_radians[1], &expected.rotation_radians[2],
                        &expected.scale[0],            &expected.scale[1],            &expected.scale[2]};
    if (c.field < 0) {
      for (float* f : floats) *f += c.delta;
    } else {
      *floats[c.field] += c.delta;
    }
    EXPECT_EQ(nalvo::runtime::live_edit_patch_confirms_transform(patch, kEntity, expected), c.confirmed)
        << "field " << c.field << " delta " << c.delta;
  }
}

TEST(GizmoCommitLatch, EmptyOrDeletingPatchConfirmsNothingAndBadPayloadThrows) {
  LiveEditPatch patch;
  EXPECT_FALSE(nalvo::runtime::live_edit_patch_confirms_transform(patch, kEntity, transform(1)));
  patch.delete_components = {{kEntity, nalvo::make_component_type_id("Transform")}};
  EXPECT_FALSE(nalvo::runtime::live_edit_patch_confirms_transform(patch, kEntity, transform(1)));
  // Three bytes cannot hold the nine floats of a transform. The lookup reports that by throwing,
  // so a broken record is not mistaken for an absent one.
  patch.replace_components = {{kEntity, {nalvo::make_component_type_id("Transform"), {1, 2, 3}}}};
  EXPECT_THROW(nalvo::runtime::live_edit_patch_transform(patch, kEntity), std::runtime_error);
}

}  // namespace
