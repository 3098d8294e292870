/*
 * Runs runtime_entity_matches_query over a small fixed scene and compares the ids that pass. The
 * conditions of a query combine, so an entity has to meet the path, id, component and enabled
 * conditions together. Besides two ordinary entities, the scene has one disabled through its
 * hierarchy, one without a path and an id that is not registered.
 */
#include "nalvo/state/runtime_query.h"

#include <gtest/gtest.h>

#include "nalvo/payloads/component_payloads.h"

namespace nalvo {
namespace {

class RuntimeQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.ensure_entity(player);
    registry.set_entity_path(player, "/World/Player");
    registry.set_component(player, ComponentRecord{make_component_type_id("Transform"), encode_transform_payload({})});
    registry.set_component(player, ComponentRecord{make_component_type_id("RigidBody"), encode_rigid_body_payload({})});
    registry.ensure_entity(platform);
    registry.set_entity_path(platform, "/World/Platform");
    // No RigidBody here, which is what separates platform from player when both components are
    // required.
    registry.set_component(platform, ComponentRecord{make_component_type_id("Transform"), encode_transform_payload({})});
    registry.ensure_entity(hidden);
    registry.set_entity_path(hidden, "/World/Hidden");
    registry.entt_registry().emplace<RuntimeDisabledInHierarchy>(*registry.entt_entity(hidden));
    // The tag is present so that a query for RuntimeTag finds nothing because of the name, not
    // because no entity carries it.
    registry.entt_registry().emplace<RuntimeTag>(*registry.entt_entity(hidden));
    registry.ensure_entity(pathless);
  }

  // Asks for the ids in a fixed order, which the expected lists must follow. missing is asked as
  // well, although the registry has no entity for it.
  std::vector<StableEntityId> matches(const RuntimeQuery& query) {
    std::vector<StableEntityId> out;
    for (const StableEntityId id : {player, platform, hidden, pathless, missing}) {
      if (runtime_entity_matches_query(registry, id, query)) out.push_back(id);
    }
    return out;
  }

  RuntimeRegistry registry;
  static constexpr StableEntityId player{1}, platform{2}, hidden{3}, pathless{4}, missing{5};
};

TEST_F(RuntimeQueryTest, FiltersInTurn) {
  auto query = [](auto&& fill) {
    RuntimeQuery q;
    fill(q);
    return q;
  };
  // A default query drops missing along with hidden. Prefixes are compared as plain text, so
  // /World/Pl takes in both Player and Platform. No entity holds a RuntimeTransform component; the
  // authored Transform satisfies that name.
  const struct {
    const char* label;
    RuntimeQuery query;
    std::vector<StableEntityId> expected;
  } cases[] = {
      {"everything", query([](RuntimeQuery& q) { q.include_disabled = true; }), {player, platform, hidden, pathless, missing}},
      {"enabled only", RuntimeQuery{}, {player, platform, pathless}},
      {"prefix mid-segment", query([](RuntimeQuery& q) { q.path_prefix = "/World/Pl"; }), {player, platform}},
      {"prefix is case-sensitive", query([](RuntimeQuery& q) { q.path_prefix = "/world"; }), {}},
      {"prefix longer than the path", query([](RuntimeQuery& q) { q.path_prefix = "/World/Player/Arm"; }), {}},
      {"ids", query([](RuntimeQuery& q) { q.entity_ids = {platform, missing}; }), {platform}},
      {"ids none match", query([](RuntimeQuery& q) { q.entity_ids = {StableEntityId{99}}; q.include_disabled = true; }), {}},
      {"Entity", query([](RuntimeQuery& q) { q.require_components = {"Entity"}; q.include_disabled = true; }),
       {player, platform, hidden, pathless}},
      {"two components", query([](RuntimeQuery& q) { q.require_components = {"Transform", "RigidBody"}; }), {player}},
      {"RuntimeTransform from the authored transform",
       query([](RuntimeQuery& q) { q.require_components = {"RuntimeTransform"}; }), {player, platform}},
      {"not an accepted name", query([](RuntimeQuery& q) { q.require_components = {"RuntimeTag"}; q.include_disabled = true; }), {}},
      {"disabled mark is accepted",
       query([](RuntimeQuery& q) { q.require_components = {"RuntimeDisabled"}; q.include_disabled = true; }), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.query), c.expected) << c.label;
}

TEST_F(RuntimeQueryTest, MissingEntityMatchesOnlyAnUnrestrictedQueryWithDisabledIncluded) {
  RuntimeQuery query;
  query.include_disabled = true;
  // With no condition left to fail, even an unregistered id passes. Requiring Entity, which the
  // registered ones satisfy, is enough to reject it.
  EXPECT_TRUE(runtime_entity_matches_query(registry, missing, query));
  query.require_components = {"Entity"};
  EXPECT_FALSE(runtime_entity_matches_query(registry, missing, query));
}

}  // namespace
}  // namespace nalvo
