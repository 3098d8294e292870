// The runtime query for tools and the physics queries handed to scripts.

#include <gtest/gtest.h>

#include <algorithm>

#include "nalvo/runtime_world/script_physics.h"
#include "world_fixture.h"

namespace nalvo {
namespace {

using test::box_body_record;
using test::id_of;
using test::put;
using test::record;
using test::SceneBuilder;
using test::transform_record;

// Two static boxes stacked on the y axis over a floor, a dynamic box resting on the floor
// elsewhere, and a switched-off group.
struct QueryScene {
  RuntimeWorld world;
  // The ticks belong to the setup: they let the dynamic box settle, and the tests rely on the
  // resulting tick 30. Boxes without a size are 1 on a side, so "low" has its top at y 1.5 and
  // "high" at y 4.5, the heights behind the expected ray distances.
  QueryScene() {
    world.load_snapshot(
        SceneBuilder()
            .revision(3)
            .entity("floor", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {40, 1, 40})})
            .entity("low", std::nullopt, {transform_record(0, 1, 0), box_body_record(0)})
            .entity("high", std::nullopt, {transform_record(0, 4, 0), box_body_record(0)})
            .entity("rolling", std::nullopt, {transform_record(8, 0.5f, 0), box_body_record(1)})
            .entity("group", std::nullopt, {transform_record(0, 0, 10), record("Name", encode_name_payload({"G"}))})
            .entity("group/child", "group", {transform_record(0, 0, 0)})
            .build());
    // "group/child" gets no component of its own, so it counts as disabled just through its
    // parent.
    put(world, id_of("group"), RuntimeDisabled{});
    for (int i = 0; i < 30; ++i) world.tick(1.0f / 60.0f);
  }
};

// The path of the entity with the lowest id among the names: the first a walk in id order meets.
std::string lowest(std::vector<std::string> names) {
  // Ids do not follow the order of the names, so the first one has to be worked out. The list is a
  // copy and may be sorted freely, but it must not be empty because its front is read.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return id_of(a) < id_of(b); });
  return "/World/" + names.front();
}

std::vector<std::string> paths_of(const RuntimeQueryResult& result) {
  std::vector<std::string> paths;
  for (const RuntimeEntityState& entity : result.entities) paths.push_back(entity.path);
  // Results come in id order; sorting by path lets them be compared with a written list.
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(RuntimeQuery, FiltersBoundsAndTruncation) {
  QueryScene scene;
  // An empty id list, prefix or component list restricts nothing, so a case fills in just the
  // filters it is about. A component name that is not known matches no entity and is not skipped
  // as a filter.
  const auto query = [](std::vector<StableEntityId> ids, std::string prefix, std::vector<std::string> components,
                        bool include_disabled, std::uint64_t max) {
    return RuntimeQuery{std::move(ids), std::move(prefix), std::move(components), include_disabled, max};
  };
  const struct {
    const char* label;
    RuntimeQuery query;
    std::vector<std::string> paths;
    // True when a further match was left out, not when the limit was merely reached: two matches
    // under a limit of 2 give false, under a limit of 1 true. A limit of 0 acts as 1, so one
    // entity comes back instead of none.
    bool truncated;
  } cases[] = {
      {"everything", query({}, "", {}, true, 100),
       {"/World/floor", "/World/group", "/World/group/child", "/World/high", "/World/low", "/World/rolling"}, false},
      {"enabled only", query({}, "", {}, false, 100), {"/World/floor", "/World/high", "/World/low", "/World/rolling"}, false},
      {"disabled through a parent", query({}, "/World/group", {}, true, 100), {"/World/group", "/World/group/child"}, false},
      {"left out when disabled", query({}, "/World/group", {}, false, 100), {}, false},
      {"bodies", query({}, "", {"RigidBody"}, false, 100), {"/World/floor", "/World/high", "/World/low", "/World/rolling"}, false},
      {"an unknown component", query({}, "", {"Teleporter"}, true, 100), {}, false},
      {"exactly the limit", query({id_of("low"), id_of("high")}, "", {}, false, 2), {"/World/high", "/World/low"}, false},
      {"one over the limit", query({id_of("low"), id_of("high")}, "", {}, false, 1), {lowest({"low", "high"})}, true},
      {"a limit of zero is one", query({}, "/World/", {}, true, 0),
       {lowest({"floor", "low", "high", "rolling", "group", "group/child"})}, true},
  };
  for (const auto& c : cases) {
    const RuntimeQueryResult result = scene.world.query_runtime(c.query);
    std::vector<std::string> expected = c.paths;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths_of(result), expected) << c.label;
    EXPECT_EQ(result.truncated, c.truncated) << c.label;
  }
}

TEST(RuntimeQuery, CarriesTheWorldStateAndOnlyTheReturnedBodies) {
  QueryScene scene;
  scene.world.set_keyboard_axis(0.5f, 0);
  // Taken after the axis was set, so a difference in the bytes could come from nothing but the
  // query.
  const Bytes before = test::state_bytes(scene.world);
  const RuntimeQueryResult result =
      scene.world.query_runtime(RuntimeQuery{{id_of("rolling"), id_of("group")}, "", {}, true, 10});
  EXPECT_EQ(test::state_bytes(scene.world), before) << "a query changes nothing";
  EXPECT_EQ(result.revision, 3u);
  EXPECT_EQ(result.tick, 30u);
  // 30 ticks of 1/60 s make 0.5 s; the tolerance is there because 1/60 has no exact float value.
  EXPECT_NEAR(result.elapsed_seconds, 0.5, 1e-5);
  EXPECT_EQ(result.input.keyboard_axis[0], 0.5f);
  // "group" has no body, and the bodies of the floor and the two stacked boxes stay out because
  // their entities were not asked for.
  ASSERT_EQ(result.physics_bodies.size(), 1u);
  EXPECT_EQ(result.physics_bodies[0].entity, id_of("rolling"));
  // Looked up by id, since the order of the result is not the order of the ids in the query.
  const auto group = std::find_if(result.entities.begin(), result.entities.end(),
                                  [](const RuntimeEntityState& e) { return e.id == id_of("group"); });
  ASSERT_NE(group, result.entities.end());
  // The two are the transform and the name from the snapshot. RuntimeDisabled was put on
  // afterwards, so it appears among the components without raising this count.
  EXPECT_EQ(group->authored_components.size(), 2u);
  EXPECT_TRUE(std::any_of(group->components.begin(), group->components.end(),
                          [](const RuntimeComponentState& c) { return c.type == "RuntimeDisabled"; }));
}

TEST(ScriptPhysicsQueries, ANullContextAnswersFalseAndTouchesNothing) {
  QueryScene scene;
  RuntimeRegistry& registry = scene.world.registry();
  // Recognisable values fill the outputs, so even a partial write by a refused query would show up
  // in the comparisons at the end.
  LuaRaycastHit hit{StableEntityId{77}, {1, 2, 3}, {4, 5, 6}, 7};
  const LuaRaycastHit untouched = hit;
  std::array<float, 3> velocity{9, 9, 9};
  EXPECT_FALSE(runtime_world_ground_query(nullptr, registry, id_of("rolling"), 0.1f));
  EXPECT_FALSE(runtime_world_raycast_query(nullptr, registry, {0, 10, 0}, {0, -1, 0}, 20, StableEntityId{0}, hit));
  EXPECT_FALSE(runtime_world_box_sweep_query(nullptr, registry, {0, 10, 0}, {0.2f, 0.2f, 0.2f}, {1, 0, 0, 0},
                                             {0, -20, 0}, StableEntityId{0}, hit));
  EXPECT_FALSE(runtime_world_velocity_query(nullptr, registry, id_of("rolling"), false, velocity));
  EXPECT_EQ(hit, untouched);
  EXPECT_EQ(velocity, (std::array<float, 3>{9, 9, 9}));
}

TEST(ScriptPhysicsQueries, RaysAndSweepsHitMissIgnoreAndForgetDestroyedEntities) {
  QueryScene scene;
  RuntimeRegistry& registry = scene.world.registry();
  // The callbacks get the physics system back through q.context, which is a plain pointer, so the
  // scene has to outlive q.
  const ScriptPhysicsQueries q = runtime_world_physics_queries(&scene.world.physics_system());
  const LuaRaycastHit blank{StableEntityId{77}, {1, 2, 3}, {4, 5, 6}, 7};
  const struct {
    const char* label;
    std::array<float, 3> direction;
    float max_distance;
    std::string ignored;
    std::optional<std::string> hit;
    // The rays start at y 10, so the top of "high" is 10 - 4.5 = 5.5 away and that of "low" 10 -
    // 1.5 = 8.5. The direction (0, -5, 0) still gives 5.5 and not 1.1, so distances are lengths
    // and not multiples of the vector. A limit of 5 ends at y 5, just above the upper box.
    float distance;
  } rays[] = {
      {"the upper box first", {0, -1, 0}, 20, "", "high", 5.5f},
      {"past an ignored box", {0, -1, 0}, 20, "high", "low", 8.5f},
      {"an unnormalised direction", {0, -5, 0}, 20, "", "high", 5.5f},
      {"too short", {0, -1, 0}, 5, "", std::nullopt, 0},
      {"away from everything", {0, 1, 0}, 20, "", std::nullopt, 0},
  };
  for (const auto& c : rays) {
    LuaRaycastHit hit = blank;
    // Id 0 means that no entity is ignored.
    const StableEntityId ignored = c.ignored.empty() ? StableEntityId{0} : id_of(c.ignored);
    const bool found = q.raycast(q.context, registry, {0, 10, 0}, c.direction, c.max_distance, ignored, hit);
    EXPECT_EQ(found, c.hit.has_value()) << c.label;
    if (c.hit) {
      EXPECT_EQ(hit.entity, id_of(*c.hit)) << c.label;
      EXPECT_NEAR(hit.distance, c.distance, 1e-3f) << c.label;
      // The rays that hit come from above and meet a top face, so the normal points up.
      EXPECT_NEAR(hit.normal[1], 1.0f, 1e-3f) << c.label;
    } else {
      EXPECT_EQ(hit, blank) << c.label << ": a miss leaves the record";
    }
  }

  LuaRaycastHit swept = blank;
  // The extents are half sizes: the swept box has its underside at y 9.75 and meets the top of
  // "high" at 4.5 after 5.25. The distance is the length travelled, not a fraction of the 20 units
  // of motion.
  ASSERT_TRUE(q.box_sweep(q.context, registry, {0, 10, 0}, {0.25f, 0.25f, 0.25f}, {1, 0, 0, 0}, {0, -20, 0},
                          StableEntityId{0}, swept));
  EXPECT_EQ(swept.entity, id_of("high"));
  EXPECT_NEAR(swept.distance, 5.25f, 0.05f);
  LuaRaycastHit missed = blank;
  EXPECT_FALSE(q.box_sweep(q.context, registry, {20, 10, 20}, {0.25f, 0.25f, 0.25f}, {1, 0, 0, 0}, {0, 5, 0},
                           StableEntityId{0}, missed));
  EXPECT_EQ(missed, blank);

  // A destroyed entity is gone from the answers at once.
  registry.destroy_entity(id_of("high"));
  LuaRaycastHit hit = blank;
  // No tick has run since the entity was destroyed, so the query cannot count on one to drop it.
  // The ray has to go on to "low" instead of reporting a miss.
  ASSERT_TRUE(q.raycast(q.context, registry, {0, 10, 0}, {0, -1, 0}, 20, StableEntityId{0}, hit));
  EXPECT_EQ(hit.entity, id_of("low"));
  std::array<float, 3> velocity{9, 9, 9};
  EXPECT_FALSE(q.velocity(q.context, registry, id_of("high"), false, velocity));
  EXPECT_EQ(velocity, (std::array<float, 3>{9, 9, 9}));
}

TEST(ScriptPhysicsQueries, VelocityAndGround) {
  QueryScene scene;
  RuntimeWorld& world = scene.world;
  const ScriptPhysicsQueries q = runtime_world_physics_queries(&world.physics_system());
  EXPECT_TRUE(q.ground(q.context, world.registry(), id_of("rolling"), 0.1f)) << "resting on the floor";
  EXPECT_FALSE(q.ground(q.context, world.registry(), id_of("low"), 0.1f)) << "a static body is never grounded";
  // Physics commands come from the scripts during the tick.
  test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
  // The callbacks are copied out during the tick so that they can be compared after it. The lambda
  // refers to this local variable, which must therefore stay alive for as long as ticks may call
  // it.
  ScriptPhysicsQueries handed;
  scripts.on_tick = [&](RuntimeRegistry& registry, float, const RuntimeInputFrame&, const ScriptPhysicsQueries& queries) {
    handed = queries;
    RuntimePhysicsControl spin_and_slide;
    spin_and_slide.linear_velocity = {3, 0, 0};
    // Just x of the linear and y of the angular velocity are controlled. The other axes stay with
    // the simulation, so the box goes on resting on the floor while it slides and turns.
    spin_and_slide.controlled_axes = {true, false, false};
    spin_and_slide.angular_velocity = {0, 2, 0};
    spin_and_slide.controlled_angular_axes = {false, true, false};
    // Dereferencing the lookup requires that the entity exists; "rolling" comes from the loaded
    // scene.
    registry.entt_registry().emplace_or_replace<RuntimePhysicsControl>(*registry.entt_entity(id_of("rolling")),
                                                                        spin_and_slide);
  };
  world.tick(1.0f / 60.0f);
  std::array<float, 3> linear{}, angular{};
  // The flag selects the kind of velocity: false gives the linear one, true the angular one.
  ASSERT_TRUE(q.velocity(q.context, world.registry(), id_of("rolling"), false, linear));
  ASSERT_TRUE(q.velocity(q.context, world.registry(), id_of("rolling"), true, angular));
  // Set before the step; friction with the floor takes a little during it.
  EXPECT_NEAR(linear[0], 3.0f, 0.15f);
  EXPECT_NEAR(angular[1], 2.0f, 0.15f);
  // The world hands the scripts the same callbacks, with its physics as the context.
  EXPECT_EQ(handed.context, &world.physics_system());
  EXPECT_EQ(handed.raycast, &runtime_world_raycast_query);
  EXPECT_EQ(handed.velocity, &runtime_world_velocity_query);
}

}  // namespace
}  // namespace nalvo
