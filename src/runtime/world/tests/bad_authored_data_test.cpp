// Authored data never fails loudly at run time: unknown component types are stored and
// ignored, payloads that do not decode leave their components out, out-of-range values
// are replaced, and parent or follow cycles, missing parents and very long chains are
// walked without hanging or running out of stack. Every scene here goes through a load,
// ticks, a capture, a restore, a query, a patch and a reset.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "world_fixture.h"

namespace nalvo {
namespace {

using test::box_body_record;
using test::id_of;
using test::put;
using test::record;
using test::SceneBuilder;
using test::transform_record;

// Runs a table of damaged scenes, each in a RuntimeWorld of its own. The test loads the scene,
// lets check read what the load produced, lets before add runtime components, and then hands the
// world to exercise. The order matters: check has to see the load alone, while the lifetimes,
// follow targets and disabled marks have to be in place when the ticks start. A case without a
// check passes by getting through exercise.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Walks the world through everything a session does with a scene.
void exercise(RuntimeWorld& world, const std::string& label) {
  // The five frame times add up to 0.1 s, so 60 ticks cover 1.2 s, more than the 0.5 s and 0.2 s
  // lifetimes that cases install. The zero and negative entries confront every scene with time
  // that stops or runs backwards.
  static const float frames[] = {1.0f / 60, 0.1f, 0.0f, -0.05f, 1.0f / 30};
  for (int i = 0; i < 60; ++i) world.tick(frames[i % 5]);
  const RuntimeCapsule capsule = world.capture_capsule(RuntimeCapsule{}, true);
  // The capsule passes through its byte form before it is restored, so whatever the ticks made of
  // the bad data has to survive encoding and decoding too.
  const Bytes bytes = encode_runtime_capsule(capsule);
  std::string error;
  EXPECT_TRUE(world.restore_capsule(decode_runtime_capsule(bytes), &error)) << label << ": " << error;
  world.query_runtime(RuntimeQuery{{}, "", {"Transform", "RigidBody"}, true, 100});
  LiveEditPatch patch;
  patch.base_revision = world.revision();
  patch.revision = world.revision() + 1;
  for (StableEntityId id : world.registry().entity_ids()) patch.replace_components.push_back({id, transform_record(0, 1, 0)});
  EXPECT_TRUE(world.apply_patch(patch, true)) << label;
  for (int i = 0; i < 10; ++i) world.tick(1.0f / 60.0f);
  world.reset_game(false);
  world.tick(1.0f / 60.0f);
}

// Compares type ids in the stored records and ignores the payload, so it is true even for a record
// whose component failed to decode. False covers both an entity without a record list and a list
// without this type.
bool has_record(const RuntimeWorld& world, const std::string& entity, std::string_view type) {
  const std::vector<ComponentRecord>* records = world.registry().components(id_of(entity));
  if (records == nullptr) return false;
  for (const ComponentRecord& r : *records) {
    if (r.type_id == make_component_type_id(type)) return true;
  }
  return false;
}

TEST(BadAuthoredData, ScenesLoadTickAndRoundTripWithoutFailing) {
  Transform broken = test::at(nan, inf, -inf);
  broken.scale = {0, nan, -3};
  // Spoiling just the first byte of a valid encoding leaves the rest well formed, so the rejection
  // has to come from that byte.
  Bytes bad_canvas = encode_ui_canvas_payload(UiCanvas{});
  bad_canvas[0] = 'X';
  const auto self_parented = [] {
    CookedSceneSnapshot s = SceneBuilder().entity("loop", "loop", {transform_record(1, 0, 0), box_body_record(1)}).build();
    return s;
  };
  // link0 stands at y = 1 and each of the 19,999 links after it adds 0.001, which puts the last at
  // 20.999. The check allows 0.05 for the float error gathered over that many additions.
  const auto long_chain = [] {
    SceneBuilder scene;
    scene.entity("link0", std::nullopt, {transform_record(0, 1, 0)});
    for (int i = 1; i < 20000; ++i) {
      scene.entity("link" + std::to_string(i), "link" + std::to_string(i - 1), {transform_record(0, 0.001f, 0)});
    }
    return scene.build();
  };

  const struct {
    const char* label;
    CookedSceneSnapshot scene;
    std::function<void(RuntimeWorld&)> before;  // runtime additions after the load
    std::function<void(RuntimeWorld&)> check;   // what the load must have made of the data
  } cases[] = {
      {"unknown component types",
       SceneBuilder()
           .entity("thing", std::nullopt,
                   {transform_record(1, 2, 3), record("Teleporter", Bytes{1, 2, 3}), record("", Bytes{})})
           .build(),
       nullptr,
       [](RuntimeWorld& w) {
         EXPECT_TRUE(has_record(w, "thing", "Teleporter"));
         EXPECT_TRUE(w.registry().transform(id_of("thing")));
       }},
      {"payloads cut short",
       SceneBuilder()
           .entity("short", std::nullopt,
                   {record("Transform", Bytes(10)), record("RigidBody", Bytes(3)), record("Spin2D", Bytes(2)),
                    record("Name", Bytes{9, 0, 0, 0, 'a'})})
           .build(),
       nullptr,
       [](RuntimeWorld& w) {
         EXPECT_TRUE(has_record(w, "short", "Transform"));
         // The record is kept but nothing was decoded from it, and world_transform has no value
         // either, rather than falling back to a default pose.
         EXPECT_FALSE(w.registry().transform(id_of("short")));
         EXPECT_FALSE(w.world_transform(id_of("short")));
         EXPECT_EQ(w.registry().try_get<RigidBody>(id_of("short")), nullptr);
         EXPECT_FALSE(w.registry().name(id_of("short")));
       }},
      {"out-of-range values are replaced",
       SceneBuilder()
           .entity("odd", std::nullopt,
                   {transform_record(0, 3, 0),
                    record("RigidBody", encode_rigid_body_payload(RigidBody{7, 9, -5, -1, 9, -2, {-1, -1, -1}})),
                    record("Spin2D", encode_spin2d_payload({1, 5})),
                    record("RenderShape", encode_render_shape_payload(RenderShape{9, {1, 1, 1, 1}, {1, 1, 1}})),
                    record("Light", encode_light_payload(Light{5, {1, 1, 1}, 1, 1, true}))})
           .build(),
       nullptr,
       [](RuntimeWorld& w) {
         const RigidBody* body = w.registry().try_get<RigidBody>(id_of("odd"));
         // ASSERT_NE leaves only this lambda, so a missing body fails the test but the loop still
         // goes on to exercise the world.
         ASSERT_NE(body, nullptr);
         // Body type 7 becomes 1 and collider 9 becomes 0; below, axis 5 becomes 2, and the shape
         // and light kinds 9 and 5 become 0. The replacement is therefore not always zero.
         EXPECT_EQ(body->body_type, 1u);
         EXPECT_EQ(body->collider, 0u);
         EXPECT_EQ(w.registry().try_get<Spin2D>(id_of("odd"))->axis, 2u);
         EXPECT_EQ(w.registry().render_shape(id_of("odd"))->kind, 0u);
         EXPECT_EQ(w.registry().light(id_of("odd"))->kind, 0u);
       }},
      {"non-finite and zero transforms",
       SceneBuilder()
           .entity("floor", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {40, 1, 40})})
           .entity("broken", std::nullopt, {transform_record(broken), box_body_record(1)})
           .entity("flat", std::nullopt, {transform_record(Transform{{0, 2, 0}, {0, 0, 0}, {0, 0, 0}}), box_body_record(1)})
           .entity("child", "flat", {transform_record(1, 1, 1), box_body_record(1)})
           .build(),
       nullptr, nullptr},
      {"a UI payload with a bad header",
       SceneBuilder().entity("panel", std::nullopt, {record("UiCanvas", bad_canvas)}).build(), nullptr,
       [](RuntimeWorld& w) {
         EXPECT_EQ(w.registry().try_get<UiCanvas>(id_of("panel")), nullptr);
         EXPECT_TRUE(has_record(w, "panel", "UiCanvas"));
       }},
      {"two entities parented to each other",
       SceneBuilder()
           .entity("a", "b", {transform_record(1, 0, 0), box_body_record(1)})
           .entity("b", "a", {transform_record(0, 1, 0), record("Orbit2D", encode_orbit2d_payload({1, 1, 0}))})
           .build(),
       [](RuntimeWorld& w) { put(w, id_of("a"), RuntimeLifetime{0.5f}); },
       [](RuntimeWorld& w) { EXPECT_EQ(w.hierarchy_order().size(), 2u); }},
      {"an entity parented to itself", self_parented(), nullptr,
       [](RuntimeWorld& w) { EXPECT_EQ(w.hierarchy_order().size(), 1u); }},
      {"a three-way cycle under a root",
       SceneBuilder()
           .entity("root", std::nullopt, {transform_record(0, 0, 0)})
           .entity("x", "z", {transform_record(1, 0, 0)})
           .entity("y", "x", {transform_record(1, 0, 0)})
           .entity("z", "y", {transform_record(1, 0, 0)})
           .build(),
       [](RuntimeWorld& w) {
         // x, y and z are parented in a ring, and y and z also follow each other, so the parent
         // walk and the follow walk both meet a cycle. The disabled mark on x sits inside that
         // ring.
         put(w, id_of("x"), RuntimeDisabled{});
         put(w, id_of("y"), RuntimeFollowTarget{id_of("z"), {0, 0, 0}, 2});
         put(w, id_of("z"), RuntimeFollowTarget{id_of("y"), {0, 0, 0}, 0, true, true, true});
       },
       [](RuntimeWorld& w) { EXPECT_EQ(w.hierarchy_order().size(), 4u); }},
      {"a parent that does not exist",
       SceneBuilder().entity("orphan", "nowhere", {transform_record(2, 0, 0)}).build(), nullptr,
       [](RuntimeWorld& w) {
         // With its parent missing the entity is placed like a root, so its local translation is
         // also its world translation.
         EXPECT_EQ(w.world_transform(id_of("orphan"))->translation, (std::array<float, 3>{2, 0, 0}));
       }},
      {"a chain twenty thousand deep", long_chain(),
       [](RuntimeWorld& w) {
         // The last link follows the first, its own topmost ancestor. When link10's 0.2 s run out,
         // the removal has to take everything from link10 down, 19,990 entities, at once.
         put(w, id_of("link19999"), RuntimeFollowTarget{id_of("link0"), {0, 0, 0}, 1});
         put(w, id_of("link10"), RuntimeLifetime{0.2f});
       },
       [](RuntimeWorld& w) { EXPECT_NEAR(w.world_transform(id_of("link19999"))->translation[1], 1 + 19999 * 0.001f, 0.05f); }},
      {"followers of missing and disabled targets",
       SceneBuilder()
           .entity("off", std::nullopt, {transform_record(0, 0, 0)})
           .entity("seeker", std::nullopt, {transform_record(1, 1, 1)})
           .entity("chaser", std::nullopt, {transform_record(2, 2, 2), box_body_record(1)})
           .build(),
       [](RuntimeWorld& w) {
         put(w, id_of("off"), RuntimeDisabled{});
         // seeker names an id that no entity in the scene has, while chaser below follows one that
         // exists but is disabled.
         put(w, id_of("seeker"), RuntimeFollowTarget{id_of("gone"), {0, 0, 0}, 0});
         put(w, id_of("chaser"), RuntimeTransformOverride{});
         put(w, id_of("chaser"), RuntimeFollowTarget{id_of("off"), {0, 0, 0}, 0});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    RuntimeWorld world;
    world.load_snapshot(c.scene);
    // Either function may be empty, and calling an empty std::function throws, hence the tests.
    if (c.check) c.check(world);
    if (c.before) c.before(world);
    exercise(world, c.label);
  }
}

}  // namespace
}  // namespace nalvo
