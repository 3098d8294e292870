#include "nalvo/world/transform_hierarchy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/world/transform_math.h"

namespace {

using nalvo::RuntimeRegistry;
using nalvo::RuntimeTransform;
using nalvo::StableEntityId;

StableEntityId id(std::uint64_t v) { return StableEntityId{v}; }

RuntimeTransform at(float x, float y = 0, float z = 0) {
  RuntimeTransform t;
  t.translation = {x, y, z};
  return t;
}

void place(RuntimeRegistry& r, StableEntityId e, const RuntimeTransform& pose,
           std::optional<StableEntityId> parent = std::nullopt) {
  r.ensure_entity(e);
  r.set_parent(e, parent);
  auto& reg = r.entt_registry();
  reg.emplace_or_replace<RuntimeTransform>(*r.entt_entity(e), pose);
  reg.emplace_or_replace<nalvo::BaseRuntimeTransform>(*r.entt_entity(e), nalvo::BaseRuntimeTransform{pose});
}

RuntimeTransform& live(RuntimeRegistry& r, StableEntityId e) {
  return r.entt_registry().get<RuntimeTransform>(*r.entt_entity(e));
}

void expect_translation(const RuntimeTransform& t, float x, float y, float z) {
  EXPECT_NEAR(t.translation[0], x, 1e-5f);
  EXPECT_NEAR(t.translation[1], y, 1e-5f);
  EXPECT_NEAR(t.translation[2], z, 1e-5f);
}

TEST(HierarchyOrder, ParentsFirstRootsAscendingAndCycleCut) {
  RuntimeRegistry r;
  // 5 -> 9 -> 2 (child -> parent), 7 root, 3 and 4 form a cycle, 8 names a missing parent.
  r.set_parent(id(5), id(9));
  r.set_parent(id(9), id(2));
  r.ensure_entity(id(2));
  r.ensure_entity(id(7));
  r.set_parent(id(3), id(4));
  r.set_parent(id(4), id(3));
  r.set_parent(id(8), id(1000));
  const std::vector<StableEntityId> order = nalvo::build_hierarchy_order(r);
  // 3 enters the cycle first, so it is appended after 4.
  EXPECT_EQ(order, (std::vector<StableEntityId>{id(2), id(4), id(3), id(9), id(5), id(7), id(8)}));
}

TEST(HierarchyOrder, VeryLongChainNeedsNoDeepRecursion) {
  RuntimeRegistry r;
  constexpr std::uint64_t n = 200000;
  // Each entity's parent has the next higher id, so the walk starts at the deepest leaf.
  for (std::uint64_t i = 1; i < n; ++i) r.set_parent(id(i), id(i + 1));
  r.ensure_entity(id(n));
  const std::vector<StableEntityId> order = nalvo::build_hierarchy_order(r);
  ASSERT_EQ(order.size(), n);
  EXPECT_EQ(order.front(), id(n));
  EXPECT_EQ(order.back(), id(1));
}

TEST(AuthoredHierarchy, ComposesParentsBeforeChildrenOnce) {
  RuntimeRegistry r;
  RuntimeTransform root = at(10);
  root.scale = {2, 1, 1};
  place(r, id(3), root);
  place(r, id(2), at(1, 1), id(3));
  place(r, id(1), at(1), id(2));  // grandchild has the smallest id
  nalvo::apply_authored_hierarchy(r, nalvo::build_hierarchy_order(r));
  expect_translation(live(r, id(2)), 12, 1, 0);
  expect_translation(live(r, id(1)), 14, 1, 0);
}

TEST(AuthoredHierarchy, CycleIsComposedAtMostOnceAndResolutionCutsIt) {
  RuntimeRegistry r;
  place(r, id(1), at(1), id(2));
  place(r, id(2), at(10), id(1));
  const std::vector<StableEntityId> order = nalvo::build_hierarchy_order(r);
  EXPECT_EQ(order.size(), 2u);

  // A's resolution walks A -> B and stops at the revisit of A.
  const auto resolved = nalvo::resolved_runtime_world_transform(r, id(1));
  ASSERT_TRUE(resolved);
  expect_translation(*resolved, 11, 0, 0);

  nalvo::apply_authored_hierarchy(r, order);  // order is 2, 1
  expect_translation(live(r, id(2)), 11, 0, 0);
  expect_translation(live(r, id(1)), 12, 0, 0);
}

TEST(AuthoredHierarchy, SubsetComposesListedEntitiesOnly) {
  RuntimeRegistry r;
  place(r, id(1), at(100));           // outside the subset: taken as a world pose
  place(r, id(2), at(1), id(1));      // in the subset
  place(r, id(3), at(1), id(2));      // in the subset
  place(r, id(4), at(5), id(1));      // outside: untouched
  place(r, id(5), at(1), id(6));      // cycle inside the subset
  place(r, id(6), at(1), id(5));
  nalvo::apply_authored_hierarchy(r, std::unordered_set<StableEntityId>{id(3), id(2), id(5), id(6)});
  expect_translation(live(r, id(2)), 101, 0, 0);
  expect_translation(live(r, id(3)), 102, 0, 0);
  expect_translation(live(r, id(4)), 5, 0, 0);
  // In a cycle one entity composes on the other at most once.
  const float a = live(r, id(5)).translation[0];
  const float b = live(r, id(6)).translation[0];
  EXPECT_EQ(a + b, 3.0f);
}

TEST(AuthoredHierarchy, MissingParentOrPoseMakesARoot) {
  RuntimeRegistry r;
  place(r, id(1), at(3), id(77));  // parent not in the registry
  r.ensure_entity(id(2));          // parent without a pose
  place(r, id(3), at(4), id(2));
  nalvo::apply_authored_hierarchy(r, nalvo::build_hierarchy_order(r));
  expect_translation(live(r, id(1)), 3, 0, 0);
  expect_translation(live(r, id(3)), 4, 0, 0);
  EXPECT_EQ(nalvo::resolved_runtime_world_transform(r, id(2)), std::nullopt);
  EXPECT_EQ(nalvo::resolved_runtime_world_transform(r, id(99)), std::nullopt);
  expect_translation(*nalvo::resolved_runtime_world_transform(r, id(3)), 4, 0, 0);
}

TEST(ExpandWithDescendants, AddsDescendantsAtAnyDepth) {
  RuntimeRegistry r;
  // A chain below 1000 (missing from the registry) whose ids shrink with depth, so the
  // ascending walk meets deep entities before their ancestors joined the set: 100 is at
  // depth 1, 37 at depth 64, 36 at depth 65, 30 at depth 71. An entity that goes with its
  // subtree (an expired lifetime) must not leave the deeper levels under a parent that is gone.
  r.set_parent(id(100), id(1000));
  for (std::uint64_t i = 99; i >= 30; --i) r.set_parent(id(i), id(i + 1));
  r.ensure_entity(id(500));
  std::unordered_set<StableEntityId> set{id(1000)};
  nalvo::expand_with_descendants(r, set);
  EXPECT_TRUE(set.contains(id(100)));
  EXPECT_TRUE(set.contains(id(37)));
  EXPECT_TRUE(set.contains(id(36)));
  EXPECT_TRUE(set.contains(id(30)));
  EXPECT_FALSE(set.contains(id(500)));

  // The set grows while it is walked: with ascending ids along the chain, a deep entity
  // joins through an ancestor added just before it.
  RuntimeRegistry deep;
  deep.set_parent(id(1), id(1000));
  for (std::uint64_t i = 2; i <= 70; ++i) deep.set_parent(id(i), id(i - 1));
  std::unordered_set<StableEntityId> grown{id(1000)};
  nalvo::expand_with_descendants(deep, grown);
  EXPECT_TRUE(grown.contains(id(70)));

  std::unordered_set<StableEntityId> empty;
  nalvo::expand_with_descendants(r, empty);
  EXPECT_TRUE(empty.empty());
}

TEST(TransformReset, ResetToBaseAndOverrides) {
  RuntimeRegistry r;
  place(r, id(1), at(1));
  place(r, id(2), at(2));
  live(r, id(1)).translation[0] = 50;
  live(r, id(2)).translation[0] = 60;
  nalvo::reset_transforms_to_base(r, {id(2), id(99)});
  EXPECT_EQ(live(r, id(1)).translation[0], 50.0f);
  EXPECT_EQ(live(r, id(2)).translation[0], 2.0f);
  nalvo::reset_transforms_to_base(r);
  EXPECT_EQ(live(r, id(1)).translation[0], 1.0f);

  nalvo::RuntimeTransformOverride o;
  o.value = at(7, 8, 9);
  o.value.scale = {3, 3, 3};
  o.value.rotation = {0, 1, 0, 0};
  o.translation = true;
  o.scale = true;
  r.entt_registry().emplace<nalvo::RuntimeTransformOverride>(*r.entt_entity(id(1)), o);
  nalvo::apply_runtime_transform_overrides(r);
  expect_translation(live(r, id(1)), 7, 8, 9);
  EXPECT_EQ(live(r, id(1)).scale, (std::array<float, 3>{3, 3, 3}));
  EXPECT_EQ(live(r, id(1)).rotation, (std::array<float, 4>{1, 0, 0, 0}));
}

// A dynamic body under a scaled, rotated parent: physics writes the world position and
// rotation; after localising and recomposing, the body keeps them and shows the parent's
// scale times its own.
TEST(PhysicsHierarchy, DynamicBodyUnderScaledParentKeepsPhysicsPose) {
  RuntimeRegistry r;
  RuntimeTransform parent = at(5, 0, 0);
  parent.scale = {2, 2, 2};
  parent.rotation = nalvo::quat_to_array(nalvo::quat_from_euler_xyz({0, 0, 0.7f}));
  place(r, id(1), parent);
  RuntimeTransform body_local = at(1, 1, 0);
  body_local.scale = {0.5f, 1, 1};
  place(r, id(2), body_local, id(1));
  r.entt_registry().emplace<nalvo::RigidBody>(*r.entt_entity(id(2)));  // dynamic by default
  const auto has_body = [](StableEntityId) { return true; };

  // What physics wrote: a world pose with the local scale untouched.
  RuntimeTransform& body = live(r, id(2));
  body.translation = {3, 4, 5};
  body.rotation = nalvo::quat_to_array(nalvo::quat_from_euler_xyz({0.1f, 0.2f, 0.3f}));
  const RuntimeTransform physics_pose = body;

  nalvo::localize_dynamic_physics_transforms(r, has_body);
  EXPECT_NE(live(r, id(2)).translation, physics_pose.translation);
  nalvo::apply_authored_hierarchy(r, nalvo::build_hierarchy_order(r));
  const RuntimeTransform& shown = live(r, id(2));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(shown.translation[i], physics_pose.translation[i], 1e-4f);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(shown.rotation[i], physics_pose.rotation[i], 1e-5f);
  EXPECT_NEAR(shown.scale[0], 1.0f, 1e-6f);
  EXPECT_NEAR(shown.scale[1], 2.0f, 1e-6f);
}

TEST(PhysicsHierarchy, PostPhysicsCompositionFollowsBodiesAndSkipsThem) {
  RuntimeRegistry r;
  place(r, id(1), at(0));                 // dynamic body, root
  place(r, id(2), at(1), id(1));          // child of the body
  place(r, id(3), at(0, 2), id(2));       // grandchild
  r.entt_registry().emplace<nalvo::RigidBody>(*r.entt_entity(id(1)));
  std::unordered_map<StableEntityId, RuntimeTransform> locals{{id(1), at(999)}, {id(2), at(1)}, {id(3), at(0, 2)}};
  const std::vector<StableEntityId> order = nalvo::build_hierarchy_order(r);
  live(r, id(1)).translation = {10, 0, 0};  // the body moved in this step
  live(r, id(2)).translation = {77, 0, 0};  // a stale world pose from before the step
  nalvo::compose_post_physics_hierarchy(r, [](StableEntityId) { return true; }, locals, order);
  expect_translation(live(r, id(1)), 10, 0, 0);
  expect_translation(live(r, id(2)), 11, 0, 0);
  expect_translation(live(r, id(3)), 11, 2, 0);

  // Without a body in physics the entity is composed like any other.
  nalvo::compose_post_physics_hierarchy(r, [](StableEntityId) { return false; }, locals, order);
  expect_translation(live(r, id(1)), 999, 0, 0);
}

}  // namespace
