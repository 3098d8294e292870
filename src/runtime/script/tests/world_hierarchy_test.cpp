// Hierarchy changes scripts make to bodies: a rigid body reparented (or spawned) under
// another entity keeps its place in the world and keeps colliding, and the reparents of one
// update are checked against each other, so their answers say what is applied.

#include <gtest/gtest.h>

#include <algorithm>

#include "script_fixture.h"

namespace nalvo::test {
namespace {

ComponentRecord sphere_body_record(float mass) {
  return record("RigidBody", encode_rigid_body_payload(RigidBody{1, 2, mass, 0.4f, 0.5f, 1.0f, {0.6f, 0.6f, 0.6f}}));
}

// The demo's ground, a crate resting on it and a ball dropped beside it; the module runs
// `body` at its update number `at`, and `later` ten updates after.
CookedSceneSnapshot bodies_scene(int at, const std::string& body, const std::string& later = "") {
  const std::string source = "return nalvo.system('mover', { writes = { 'RuntimeTransform' } }, function(world, dt)\n"
                             "  local n = world:state_add('n')\n"
                             "  if n == " + std::to_string(at) + " then\n" + body + "\n  end\n"
                             "  if n == " + std::to_string(at + 10) + " then\n" + later + "\n  end\nend)\n";
  return SceneBuilder()
      .entity("Ground", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {20, 1, 20})})
      .entity("Crate", std::nullopt, {transform_record(0, 0.5f, 0), box_body_record(1)})
      .entity("Ball", std::nullopt, {transform_record(-2, 4, 0.5f), sphere_body_record(0.5f)})
      .asset(script_asset("mover", source))
      .build();
}

// A chain of `depth` entities, L1 at the root and each next one the child of the one before,
// 0.1 above it.
SceneBuilder chain_scene(int depth) {
  SceneBuilder scene;
  for (int i = 1; i <= depth; ++i) {
    const std::optional<std::string> parent = i == 1 ? std::nullopt : std::optional("L" + std::to_string(i - 1));
    scene.entity("L" + std::to_string(i), parent, {transform_record(0, 0.1f, 0)});
  }
  return scene;
}

// Lua that makes such a chain in the script, S1 to S`depth`, each spawned from L1 alone under
// the one before.
std::string spawn_chain_source(int depth) {
  return "local parent\n"
         "for i = 1, " + std::to_string(depth) + " do\n"
         "  parent = world:spawn('/World/L1', { path = '/World/S' .. i, parent = parent, include_children = false })\n"
         "end\n";
}

TEST(WorldHierarchy, AReparentedBodyKeepsItsPlaceAndStaysOnTheGround) {
  const struct {
    const char* label;
    const char* body;
    const char* later;
  } cases[] = {
      {"under a falling body", "world:reparent('/World/Crate', '/World/Ball')", ""},
      {"under a body, the world pose not kept", "world:reparent('/World/Crate', '/World/Ball', false)", ""},
      {"under a static body", "world:reparent('/World/Crate', '/World/Ground')", ""},
      {"under a body, then back to the root", "world:reparent('/World/Crate', '/World/Ball')",
       "world:reparent('/World/Crate', nil)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptWorld w;
    w.load(bodies_scene(90, c.body, c.later));
    w.tick(89);
    const RuntimeTransform before = pose(w.world, id_of("Crate"));
    ASSERT_NEAR(before.translation[1], 0.5f, 0.02f);
    w.tick(91);
    EXPECT_EQ(w.diagnostics(), "");
    EXPECT_EQ(w.registry().parent(id_of("Crate")).has_value(), std::string(c.later).empty());
    // Never below the ground; in place unless its local pose was to be kept instead.
    const RuntimeTransform after = pose(w.world, id_of("Crate"));
    EXPECT_GT(after.translation[1], 0.45f);
    EXPECT_LT(after.translation[1], 1.5f);
    if (std::string(c.label).find("not kept") != std::string::npos) continue;
    EXPECT_NEAR(after.translation[1], 0.5f, 0.05f);
    EXPECT_NEAR(after.translation[0], before.translation[0], 0.05f);
    EXPECT_NEAR(after.translation[2], before.translation[2], 0.05f);
  }
}

TEST(WorldHierarchy, ABodySpawnedUnderAParentStartsWhereTheSpawnPutsIt) {
  ScriptWorld w;
  w.load(bodies_scene(30, "world:spawn('/World/Crate', { path = '/World/Copy', parent = '/World/Ground', "
                          "position = { 3, 1.5, 0 } })"));
  w.tick(30);
  // The ground's centre is at y -0.5: the copy starts at y 1 in the world and settles on it.
  const RuntimeTransform spawned = pose(w.world, make_stable_entity_id("/World/Copy"));
  EXPECT_NEAR(spawned.translation[1], 1.0f, 0.05f);
  w.tick(120);
  EXPECT_EQ(w.diagnostics(), "");
  const RuntimeTransform settled = pose(w.world, make_stable_entity_id("/World/Copy"));
  EXPECT_NEAR(settled.translation[0], 3.0f, 0.05f);
  EXPECT_NEAR(settled.translation[1], 0.5f, 0.05f);
}

TEST(WorldHierarchy, ReparentsOfOneUpdateSeeEachOther) {
  const struct {
    const char* label;
    const char* body;
    bool first;
    bool second;
    std::optional<const char*> crate_parent;
    std::optional<const char*> ball_parent;
  } cases[] = {
      {"the second closes a cycle", "A = world:reparent('/World/Crate', '/World/Ball')\n"
                                    "B = world:reparent('/World/Ball', '/World/Crate')",
       true, false, "Ball", std::nullopt},
      {"a cycle through a third entity", "A = world:reparent('/World/Crate', '/World/Ball')\n"
                                         "world:reparent('/World/Ball', '/World/Ground')\n"
                                         "B = world:reparent('/World/Ground', '/World/Crate')",
       true, false, "Ball", "Ground"},
      {"undone before the second", "A = world:reparent('/World/Crate', '/World/Ball')\n"
                                   "world:reparent('/World/Crate', nil)\n"
                                   "B = world:reparent('/World/Ball', '/World/Crate')",
       true, true, std::nullopt, "Crate"},
      {"under an entity spawned below it", "A = world:reparent('/World/Ball', '/World/Crate')\n"
                                           "local s = world:spawn('/World/Ball', { path = '/World/Spawned', parent = '/World/Crate' })\n"
                                           "B = world:reparent('/World/Crate', s)",
       true, false, std::nullopt, "Crate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptWorld w;
    w.load(bodies_scene(1, std::string(c.body) + "\nworld:state_set('a', A)\nworld:state_set('b', B)"));
    w.tick();
    EXPECT_EQ(w.diagnostics(), "");
    EXPECT_EQ(w.flag("a"), c.first);
    EXPECT_EQ(w.flag("b"), c.second);
    const auto parent_of = [&](const char* name) -> std::optional<StableEntityId> {
      return w.registry().parent(id_of(name));
    };
    EXPECT_EQ(parent_of("Crate"), c.crate_parent ? std::optional(id_of(*c.crate_parent)) : std::nullopt);
    EXPECT_EQ(parent_of("Ball"), c.ball_parent ? std::optional(id_of(*c.ball_parent)) : std::nullopt);
  }
}

// A reparent under the entity's own descendant is refused however deep that descendant is:
// at the foot of a chain of 300 entities, directly or through a reparent queued earlier in
// the update, the chain's root keeps its place at the root and every entity of the chain its
// world pose.
TEST(WorldHierarchy, AReparentUnderADeepDescendantIsRefused) {
  constexpr int depth = 300;
  const struct {
    const char* label;
    const char* body;
    std::optional<const char*> loose_parent;
  } cases[] = {
      {"under the foot of the chain", "A = world:reparent('/World/L1', '/World/L300')", std::nullopt},
      {"under an entity queued below the foot", "world:reparent('/World/Loose', '/World/L300')\n"
                                                "A = world:reparent('/World/L1', '/World/Loose')",
       "L300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SceneBuilder scene = chain_scene(depth);
    scene.entity("Loose", std::nullopt, {transform_record(1, 0, 0)});
    const std::string source = "return nalvo.system('mover', { writes = { 'RuntimeTransform' } }, function(world, dt)\n"
                               "  if world:state_add('n') == 1 then\n" + std::string(c.body) +
                               "\n    world:state_set('a', A)\n  end\nend)\n";
    ScriptWorld w;
    w.load(scene.asset(script_asset("mover", source)).build());
    w.tick(2);
    EXPECT_EQ(w.diagnostics(), "");
    EXPECT_FALSE(w.flag("a"));
    EXPECT_EQ(w.registry().parent(id_of("L1")), std::nullopt);
    EXPECT_EQ(w.registry().parent(id_of("Loose")), c.loose_parent ? std::optional(id_of(*c.loose_parent)) : std::nullopt);
    const std::optional<RuntimeTransform> foot = w.world.world_transform(id_of("L300"));
    ASSERT_TRUE(foot.has_value());
    EXPECT_NEAR(foot->translation[1], 0.1f * depth, 0.01f);
  }
}

// A destroy reaches every level of a deep hierarchy: a chain of 300 entities (authored, or
// spawned by the script itself) goes whole with its root, and a destroy that is not
// recursive leaves the children.
TEST(WorldHierarchy, ADestroyTakesADeepChainWhole) {
  constexpr int depth = 300;
  const std::string spawn_chain = spawn_chain_source(depth);
  const struct {
    const char* label;
    const char* prefix;  // of the chain's paths
    std::string first_update;
    const char* destroy;
    int left;
  } cases[] = {
      {"an authored chain", "L", "", "world:destroy('/World/L1')", 0},
      {"an authored chain, its root alone", "L", "", "world:destroy('/World/L1', false)", depth - 1},
      {"a chain the script spawned", "S", spawn_chain, "world:destroy('/World/S1', true)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SceneBuilder scene = chain_scene(depth);
    const std::string source = "return nalvo.system('cutter', {}, function(world, dt)\n"
                               "  local n = world:state_add('n')\n"
                               "  if n == 1 then\n" + c.first_update + "  end\n"
                               "  if n == 2 then " + c.destroy + " end\n"
                               "end)\n";
    ScriptWorld w;
    w.load(scene.asset(script_asset("cutter", source)).build());
    w.tick(3);
    EXPECT_EQ(w.diagnostics(), "");
    int left = 0;
    for (int i = 1; i <= depth; ++i) {
      left += w.registry().entity_id_for_path("/World/" + std::string(c.prefix) + std::to_string(i)).has_value();
    }
    EXPECT_EQ(left, c.left);
  }
}

// A spawn with include_children copies every level of a deep template: a chain of 300
// entities (authored, or spawned by the script an update before) comes whole, each copy
// under the copy of its parent.
TEST(WorldHierarchy, ASpawnCopiesADeepTemplateWhole) {
  constexpr int depth = 300;
  const std::string spawn_chain = spawn_chain_source(depth);
  const struct {
    const char* label;
    std::string first_update;
    const char* root;  // of the chain copied
  } cases[] = {
      {"an authored chain", "", "/World/L1"},
      {"a chain the script spawned", spawn_chain, "/World/S1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SceneBuilder scene = chain_scene(depth);
    const std::string source = "return nalvo.system('copier', {}, function(world, dt)\n"
                               "  local n = world:state_add('n')\n"
                               "  if n == 1 then\n" + c.first_update + "  end\n"
                               "  if n == 2 then world:spawn('" + c.root + "', { path = '/World/Copy', include_children = true }) end\n"
                               "end)\n";
    ScriptWorld w;
    w.load(scene.asset(script_asset("copier", source)).build());
    w.tick(3);
    EXPECT_EQ(w.diagnostics(), "");
    const std::optional<StableEntityId> copy = w.registry().entity_id_for_path("/World/Copy");
    ASSERT_TRUE(copy.has_value());
    // Every entity whose parents lead to the copy, and the deepest level it reaches.
    int under = 0;
    int deepest = 0;
    for (StableEntityId id : w.registry().entity_ids()) {
      int steps = 0;
      for (std::optional<StableEntityId> at = w.registry().parent(id); at && steps <= 2 * depth;
           at = w.registry().parent(*at)) {
        ++steps;
        if (*at == *copy) {
          ++under;
          deepest = std::max(deepest, steps);
          break;
        }
      }
    }
    EXPECT_EQ(under, depth - 1);
    EXPECT_EQ(deepest, depth - 1);
  }
}

// Disabling the root of a deep chain disables every level under it, and enabling it again
// gives every level back: a chain of 300 entities, authored or spawned by the script.
TEST(WorldHierarchy, ADisabledRootDisablesADeepChainWhole) {
  constexpr int depth = 300;
  const std::string spawn_chain = spawn_chain_source(depth);
  const struct {
    const char* label;
    std::string first_update;
    const char* prefix;  // of the chain's paths
  } cases[] = {
      {"an authored chain", "", "L"},
      {"a chain the script spawned", spawn_chain, "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SceneBuilder scene = chain_scene(depth);
    const std::string root = "'/World/" + std::string(c.prefix) + "1'";
    const std::string source = "return nalvo.system('hider', {}, function(world, dt)\n"
                               "  local n = world:state_add('n')\n"
                               "  if n == 1 then\n" + c.first_update + "  end\n"
                               "  if n == 2 then world:set_enabled(" + root + ", false) end\n"
                               "  if n == 3 then world:set_enabled(" + root + ", true) end\n"
                               "end)\n";
    ScriptWorld w;
    w.load(scene.asset(script_asset("hider", source)).build());
    const auto enabled_levels = [&] {
      int enabled = 0;
      for (int i = 1; i <= depth; ++i) {
        const auto id = w.registry().entity_id_for_path("/World/" + std::string(c.prefix) + std::to_string(i));
        enabled += id.has_value() && w.registry().enabled_in_hierarchy(*id);
      }
      return enabled;
    };
    w.tick(2);
    EXPECT_EQ(enabled_levels(), 0);
    w.tick();
    EXPECT_EQ(enabled_levels(), depth);
    EXPECT_EQ(w.diagnostics(), "");
  }
}

// The children of an entity destroyed without them stay where they are in the world, now at
// the root: a box under a moved parent, and a body resting on the ground. A later entity that
// takes the parent's path (and so its id) does not take them over.
TEST(WorldHierarchy, TheChildrenOfAnEntityDestroyedAloneStayInPlaceAtTheRoot) {
  const std::string source = "return nalvo.system('cutter', {}, function(world, dt)\n"
                             "  local n = world:state_add('n')\n"
                             "  if n == 60 then world:destroy('/World/Holder', false) end\n"
                             "  if n == 61 then world:spawn('/World/Ground', { path = '/World/Holder', "
                             "position = { -4, 0, 60 } }) end\n"
                             "end)\n";
  ScriptWorld w;
  w.load(SceneBuilder()
             .entity("Ground", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {20, 1, 20})})
             .entity("Holder", std::nullopt, {transform_record(5, 2, 0)})
             .entity("Box", std::string("Holder"), {transform_record(1, 0, 0)})
             .entity("Crate", std::string("Holder"), {transform_record(-5, -1.5f, 0), box_body_record(1)})
             .asset(script_asset("cutter", source))
             .build());
  w.tick(59);
  const RuntimeTransform box_before = pose(w.world, id_of("Box"));
  const RuntimeTransform crate_before = pose(w.world, id_of("Crate"));
  ASSERT_NEAR(box_before.translation[0], 6.0f, 1e-4f);
  w.tick(30);
  EXPECT_EQ(w.diagnostics(), "");
  ASSERT_TRUE(w.registry().entity_id_for_path("/World/Holder").has_value()) << "the new holder";
  for (const char* name : {"Box", "Crate"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(w.registry().parent(id_of(name)).has_value());
  }
  const RuntimeTransform box = pose(w.world, id_of("Box"));
  const RuntimeTransform crate = pose(w.world, id_of("Crate"));
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_NEAR(box.translation[axis], box_before.translation[axis], 1e-4f) << axis;
    EXPECT_NEAR(crate.translation[axis], crate_before.translation[axis], 0.05f) << axis;
  }
}

}  // namespace
}  // namespace nalvo::test
