/*
 * Compares two state frames and checks the exact list of differences. Entities are matched by id
 * and components by type name, whatever their position in the frame. The result is ordered by id
 * and then by component name, and the limit cuts that ordered list.
 */
#include "nalvo/state/runtime_state_diff.h"

#include <gtest/gtest.h>

namespace nalvo {
namespace {

RuntimeEntityState entity(std::uint64_t id, std::string path, std::vector<RuntimeComponentState> components) {
  RuntimeEntityState e;
  e.id = StableEntityId{id};
  e.path = std::move(path);
  e.components = std::move(components);
  return e;
}

RuntimeComponentState component(std::string type, Bytes bytes, std::uint32_t version = 1) {
  return RuntimeComponentState{std::move(type), version, std::move(bytes)};
}

using Diff = RuntimeStateDifference;

TEST(RuntimeStateDiff, ListsExactlyTheChangedEntitiesAndComponentsInOrder) {
  RuntimeStateFrame before, after;
  // The highest bit is set, so this id sorts last as an unsigned number; a signed comparison would
  // put it first.
  const std::uint64_t top = 0x8000000000000000ull;
  before.entities = {
      entity(top, "/Top", {}),
      entity(5, "/Old/Five", {component("RuntimeTransform", {1}), component("RuntimeTag", {}),
                              component("RuntimeLifetime", {1, 2})}),
      entity(3, "/Gone", {component("RuntimeTag", {})}),
      entity(8, "/Same", {component("RuntimeTransform", {4}, 1)}),
  };
  after.entities = {
      entity(8, "/Same", {component("RuntimeTransform", {4}, 2)}),  // version alone differs
      entity(5, "/New/Five", {component("RuntimeLifetime", {1, 3}), component("RuntimeTransform", {1}),
                              component("AudioSource", {})}),
      entity(1, "/Born", {component("RuntimeTag", {}), component("RuntimeGroups", {})}),
      entity(top, "/Top", {component("RuntimeTag", {})}),
  };
  // Entity 1 gives one added record, without its components. Entity 5 reports its new path, but
  // the path change itself is no difference, and neither is the moved RuntimeTransform. Entity 8
  // is absent because a version alone does not count.
  const std::vector<Diff> expected = {
      {StableEntityId{1}, "/Born", "Entity", "added"},
      {StableEntityId{3}, "/Gone", "Entity", "removed"},
      {StableEntityId{5}, "/New/Five", "AudioSource", "added"},
      {StableEntityId{5}, "/New/Five", "RuntimeLifetime", "changed"},
      {StableEntityId{5}, "/New/Five", "RuntimeTag", "removed"},
      {StableEntityId{top}, "/Top", "RuntimeTag", "added"},
  };
  EXPECT_EQ(diff_runtime_states(before, after, 100), expected);
  EXPECT_TRUE(diff_runtime_states(before, before, 100).empty());
  EXPECT_TRUE(diff_runtime_states(before, after, 0).empty());
  // Four records end inside entity 5, after RuntimeLifetime, and equal the start of the full list.
  EXPECT_EQ(diff_runtime_states(before, after, 4), std::vector<Diff>(expected.begin(), expected.begin() + 4));
}

TEST(RuntimeStateDiff, LimitStopsInsideAnEntityAtTheSmallestNames) {
  RuntimeStateFrame before, after;
  before.entities = {entity(1, "/A", {})};
  after.entities = {entity(1, "/A", {component("RuntimeTag", {}), component("AudioSource", {}),
                                     component("RuntimeLifetime", {}), component("KeyboardMove2D", {})})};
  // Four components were added and three fit. Names are sorted before the cut, so RuntimeTag drops
  // out although it comes first in the input.
  const auto result = diff_runtime_states(before, after, 3);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].component, "AudioSource");
  EXPECT_EQ(result[1].component, "KeyboardMove2D");
  EXPECT_EQ(result[2].component, "RuntimeLifetime");
}

TEST(RuntimeStateDiff, RepeatedIdsAndNamesTakeTheLaterEntry) {
  RuntimeStateFrame before, after;
  // The second entity replaces the first, and within it the bytes {3} replace {2}. That equals the
  // state after, so no difference remains.
  before.entities = {entity(1, "/A", {component("RuntimeLifetime", {1})}),
                     entity(1, "/A", {component("RuntimeLifetime", {2}), component("RuntimeLifetime", {3})})};
  after.entities = {entity(1, "/A", {component("RuntimeLifetime", {3})})};
  EXPECT_TRUE(diff_runtime_states(before, after, 10).empty());
}

}  // namespace
}  // namespace nalvo
