/*
 * Exercises the path from cooked data to a runtime registry: a snapshot replaces the whole content
 * and sets the revision, and patches then move it forward. A patch is accepted when its base
 * revision equals the applier's current one, and its four lists are applied in a fixed order
 * whatever order they were filled in. The applier reports the revision while the registry is
 * passed into each call, so the tests check both after an edit. The last test drives the entity
 * factory directly, without an applier.
 */
#include "nalvo/world/live_edit_applier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nalvo/payloads/component_payloads.h"

namespace {

using nalvo::ComponentRecord;
using nalvo::CookedEntity;
using nalvo::CookedSceneSnapshot;
using nalvo::EntityFactory;
using nalvo::LiveEditApplier;
using nalvo::LiveEditPatch;
using nalvo::make_component_type_id;
using nalvo::RuntimeRegistry;
using nalvo::StableEntityId;

const StableEntityId kA{1001};
const StableEntityId kB{1002};
const StableEntityId kC{1003};

ComponentRecord name_record(const std::string& value) {
  return {make_component_type_id("Name"), nalvo::encode_name_payload({value})};
}

ComponentRecord transform_record(float x) {
  nalvo::Transform t;
  t.translation = {x, 0.0f, 0.0f};
  return {make_component_type_id("Transform"), nalvo::encode_transform_payload(t)};
}

// An omitted parent makes a root entity, and an omitted path is passed on as an empty string.
CookedEntity entity(StableEntityId id, std::vector<ComponentRecord> components, std::string path = {},
                    std::optional<StableEntityId> parent = std::nullopt) {
  return CookedEntity{id, parent, std::move(components), std::move(path)};
}

// The factory is moved into the applier, so its builders have to be registered before the applier
// is made.
LiveEditApplier default_applier() {
  EntityFactory factory;
  nalvo::register_default_factories(factory);
  return LiveEditApplier(std::move(factory));
}

// Each test starts at revision 10 with two entities: A with a name and a transform, and B, a child
// of A, with a name alone.
class LiveEditApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CookedSceneSnapshot snapshot;
    snapshot.revision = 10;
    snapshot.entities = {entity(kA, {name_record("a"), transform_record(1.0f)}, "/A"),
                         entity(kB, {name_record("b")}, "/A/B", kA)};
    applier.load_snapshot(snapshot, registry);
  }

  LiveEditApplier applier = default_applier();
  RuntimeRegistry registry;
};

TEST_F(LiveEditApplierTest, SnapshotBuildsEntitiesAndTakesRevision) {
  EXPECT_EQ(applier.revision(), 10u);
  EXPECT_EQ(registry.name(kA), "a");
  EXPECT_EQ(registry.entity_id_for_path("/A/B"), kB);
  EXPECT_EQ(registry.parent(kB), kA);
  EXPECT_EQ(registry.transform(kA)->translation[0], 1.0f);
}

TEST_F(LiveEditApplierTest, PatchAgainstAnotherRevisionIsRefusedUntouched) {
  LiveEditPatch patch;
  // The applier stands at 10, so base 9 does not match. The deletion of A is there to show that a
  // refusal leaves the registry as it was.
  patch.base_revision = 9;
  patch.revision = 11;
  patch.delete_entities = {kA};
  EXPECT_FALSE(applier.apply_patch(patch, registry));
  EXPECT_TRUE(registry.contains(kA));
  EXPECT_EQ(applier.revision(), 10u);

  // Two patches on the same base: the first chains, the second is refused.
  patch.base_revision = 10;
  // With its only deletion removed the patch carries no edits, yet applying it still moves the
  // revision from 10 to 11. The second call then offers base 10 against 11 and is refused.
  patch.delete_entities.clear();
  EXPECT_TRUE(applier.apply_patch(patch, registry));
  EXPECT_FALSE(applier.apply_patch(patch, registry));
  EXPECT_EQ(applier.revision(), 11u);
}

TEST_F(LiveEditApplierTest, DeletionsComeBeforeReplacementsInTheirOrder) {
  // Runtime state that a rebuilt entity must lose.
  registry.entt_registry().emplace<nalvo::RuntimeSpinMotion>(*registry.entt_entity(kA));
  LiveEditPatch patch;
  patch.base_revision = 10;
  patch.revision = 12;
  // Listed in the opposite order of application: replacements would be undone if the
  // deletions ran after them.
  patch.replace_components = {{kA, transform_record(9.0f)}, {kC, name_record("c")}};
  // Application runs deletions, then entity replacements, then component replacements. A is
  // deleted with its old name and transform, comes back as "a2" at "/A2", and then gets the
  // transform with x = 9. Had the Name deletion run after the entity replacement, "a2" would be
  // gone; had the entity replacement run last, the transform would not be expected to remain.
  patch.replace_entities = {entity(kA, {name_record("a2")}, "/A2")};
  patch.delete_components = {{kA, make_component_type_id("Name")}};
  patch.delete_entities = {kA};
  ASSERT_TRUE(applier.apply_patch(patch, registry));

  EXPECT_EQ(applier.revision(), 12u);
  // A was deleted and rebuilt with only the replaced content, then got the component.
  EXPECT_EQ(registry.name(kA), "a2");
  EXPECT_EQ(registry.entity_path(kA), "/A2");
  EXPECT_EQ(registry.entity_id_for_path("/A"), std::nullopt);
  EXPECT_EQ(registry.transform(kA)->translation[0], 9.0f);
  EXPECT_FALSE(registry.entt_registry().all_of<nalvo::RuntimeSpinMotion>(*registry.entt_entity(kA)));
  // The two records are the Name from the entity replacement and the Transform from the component
  // replacement; nothing is left of the records A had in the snapshot.
  ASSERT_EQ(registry.components(kA)->size(), 2u);
  // An entity never loaded is created by a component replacement, without path or parent.
  EXPECT_EQ(registry.name(kC), "c");
  EXPECT_EQ(registry.entity_path(kC), std::nullopt);
  EXPECT_EQ(registry.parent(kC), std::nullopt);
  // The child of A was not deleted with it.
  EXPECT_EQ(registry.parent(kB), kA);
}

TEST_F(LiveEditApplierTest, ComponentDeletionAppliesBeforeComponentReplacement) {
  LiveEditPatch patch;
  patch.base_revision = 10;
  patch.revision = 11;
  patch.replace_components = {{kB, name_record("new")}};
  // The same component of the same entity is both deleted and replaced. Deletion goes first, so
  // the replacement stands and the name is "new" rather than absent.
  patch.delete_components = {{kB, make_component_type_id("Name")}};
  ASSERT_TRUE(applier.apply_patch(patch, registry));
  EXPECT_EQ(registry.name(kB), "new");
}

TEST_F(LiveEditApplierTest, ReplacedEntityWithoutParentBecomesRoot) {
  LiveEditPatch patch;
  patch.base_revision = 10;
  patch.revision = 11;
  // B had A as its parent in the snapshot. The replacement carries the full state of the entity,
  // so a missing parent clears the old link instead of keeping it.
  patch.replace_entities = {entity(kB, {name_record("b")}, "/B")};
  ASSERT_TRUE(applier.apply_patch(patch, registry));
  EXPECT_EQ(registry.parent(kB), std::nullopt);
}

TEST_F(LiveEditApplierTest, UndecodablePayloadInPatchNeverStopsIt) {
  LiveEditPatch patch;
  patch.base_revision = 10;
  patch.revision = 11;
  // The broken record comes first on purpose: the name of B can change only if the patch goes on
  // after the Transform of A fails to decode.
  patch.replace_components = {{kA, {make_component_type_id("Transform"), {1, 2}}}, {kB, name_record("after")}};
  ASSERT_TRUE(applier.apply_patch(patch, registry));
  // A loses its earlier good transform as well, so no stale pose with x = 1 stays behind the
  // record that could not be read.
  EXPECT_EQ(registry.transform(kA), std::nullopt);
  EXPECT_FALSE(registry.entt_registry().all_of<nalvo::RuntimeTransform>(*registry.entt_entity(kA)));
  EXPECT_EQ(registry.components(kA)->size(), 2u);  // the broken record is kept
  EXPECT_EQ(registry.name(kB), "after");
}

TEST_F(LiveEditApplierTest, SnapshotClearsRuntimeSpawnsAndComponents) {
  registry.ensure_entity(kC);  // spawned at run time
  registry.entt_registry().emplace<nalvo::RuntimeLifetime>(*registry.entt_entity(kA));
  CookedSceneSnapshot snapshot;
  snapshot.revision = 3;  // any revision is accepted, also a lower one
  // Only A is in the new snapshot, so B and the spawned C must both go. A itself also starts
  // afresh and loses the lifetime component added at run time.
  snapshot.entities = {entity(kA, {name_record("a")})};
  applier.load_snapshot(snapshot, registry);
  EXPECT_FALSE(registry.contains(kC));
  EXPECT_FALSE(registry.contains(kB));
  EXPECT_FALSE(registry.entt_registry().all_of<nalvo::RuntimeLifetime>(*registry.entt_entity(kA)));
  EXPECT_EQ(applier.revision(), 3u);
}

TEST(LiveEditApplierFresh, AcceptsPatchOnBaseZero) {
  LiveEditApplier applier = default_applier();
  RuntimeRegistry registry;
  LiveEditPatch patch;
  // The base revision is left at its default, which matches an applier that has not loaded a
  // snapshot. The patch may also jump ahead: the revision becomes 4, not 1.
  patch.revision = 4;
  patch.replace_components = {{kA, name_record("x")}};
  EXPECT_TRUE(applier.apply_patch(patch, registry));
  EXPECT_EQ(applier.revision(), 4u);
}

TEST(EntityFactory, RegisteredBuilderReplacesDefaultAndLaterRecordWins) {
  EntityFactory factory;
  nalvo::register_default_factories(factory);
  std::vector<std::string> seen;
  // Registering a second builder for a type takes the place of the first; the default one no
  // longer runs. The lambda holds a reference to the local list, which therefore has to outlive
  // the factory's use of it.
  factory.register_factory(make_component_type_id("Name"),
                           [&](StableEntityId id, const ComponentRecord& record, RuntimeRegistry& registry) {
                             seen.push_back(nalvo::decode_name_payload(record.payload).value);
                             registry.set_component(id, record);
                           });
  RuntimeRegistry registry;
  // Records are handed over one by one in their order, and the two names are not merged
  // beforehand: the builder sees "first" and then "second". The registry keeps one record per
  // type, so the later name stays.
  factory.instantiate_entity(entity(kA, {name_record("first"), transform_record(1.0f), name_record("second")}),
                             registry);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(registry.name(kA), "second");
  // Without any builder the record still reaches the registry.
  EntityFactory empty;
  empty.replace_component(kB, name_record("plain"), registry);
  EXPECT_EQ(registry.name(kB), "plain");
}

}  // namespace
