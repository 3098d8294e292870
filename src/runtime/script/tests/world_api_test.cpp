// One small module per world API family, run in a live world; each case checks what the
// module left on the world's components, queues and state.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "nalvo/world/transform_math.h"
#include "script_fixture.h"

namespace nalvo::test {
namespace {

// Step length passed to every tick, so a case with N ticks simulates N/60 seconds: 12 ticks are
// 0.2 s. Timer, input movement and lifetime expectations below all depend on this value.
constexpr float kDt = 1.0f / 60.0f;

ComponentRecord box_shape() { return render_shape_record(0, {1, 1, 1, 1}, {1, 1, 1}); }

// Only the text is set; the other UiText fields keep their defaults, so a case that checks the
// label sees nothing but what the module changed.
ComponentRecord ui_text_record(const std::string& text) {
  UiText ui;
  ui.text = text;
  return record("UiText", encode_ui_text_payload(ui));
}

// Hero (1, 2, 3) with its child Arm (0, 1, 0); Crate (5, 0, 0); a UI label; a speaker; a
// static ground slab whose top is at y = 0; and a sound asset "blip".
CookedSceneSnapshot api_scene(const std::vector<CookedAssetBlob>& scripts) {
  SceneBuilder scene;
  // Scripts address entities as '/World/' plus the name, and a child is not nested under its
  // parent: Arm is '/World/Arm', not '/World/Hero/Arm'. Arm's transform is local, so its world
  // position is (1, 3, 3). Of these entities only Ground gets a body. Its box is 1 high and
  // centred at y = -0.5, which puts the top at -0.5 + 0.5 = 0, the height the raycast case
  // expects. Moving or renaming anything here changes numbers in many cases.
  scene.entity("Hero", std::nullopt, {name_record("Hero"), transform_record(1, 2, 3)})
      .entity("Arm", "Hero", {name_record("Arm"), transform_record(0, 1, 0)})
      .entity("Crate", std::nullopt, {name_record("Crate"), transform_record(5, 0, 0), box_shape()})
      .entity("Label", std::nullopt,
              {name_record("Label"), ui_text_record("Hi"),
               record("UiLayout", encode_ui_layout_payload(UiLayout{})),
               record("UiInteraction", encode_ui_interaction_payload(UiInteraction{}))})
      .entity("Ground", std::nullopt,
              {name_record("Ground"), transform_record(0, -0.5f, 0), box_body_record(0, {20, 1, 20})});
  CookedAssetBlob blip;
  // The id is derived from the text 'blip'. The sound case asks for this asset once by name and
  // once by source_uri and expects both to give this same id, so all three strings must stay in
  // step with that case.
  blip.asset_id = make_stable_asset_id("blip");
  blip.kind = AssetKind::Sound;
  blip.name = "blip";
  blip.source_uri = "sounds/blip.ogg";
  blip.content_hash = 77;
  scene.asset(blip);
  for (const CookedAssetBlob& script : scripts) scene.asset(script);
  return scene.build();
}

// A system module that runs `body` once, on its first update (world and dt in scope).
std::string once(const std::string& reads, const std::string& writes, const std::string& body) {
  // reads and writes are pasted into Lua table braces as source text, so callers pass quoted names
  // separated by commas, such as "'UiText', 'RenderShape'", and an empty string gives an empty
  // table. The done flag lives in world state and is set before the body, so later ticks return
  // early. The newline before the closing end keeps a body that finishes with a Lua comment from
  // swallowing it.
  return "return nalvo.system('probe', { reads = {" + reads + "}, writes = {" + writes +
         "} }, function(world, dt)\n"
         "  if world:state_get('probe.done') then return end\n"
         "  world:state_set('probe.done', true)\n" +
         body + "\nend)\n";
}

// A system module that runs `body` on every update.
std::string every_update(const std::string& reads, const std::string& writes, const std::string& body) {
  // There is no guard here, so a body must cope with being repeated. Cases use this to build
  // something in one update and observe it in the next, with world state carrying values between
  // them.
  return "return nalvo.system('probe', { reads = {" + reads + "}, writes = {" + writes +
         "} }, function(world, dt)\n" + body + "\nend)\n";
}

// Cases are written as positional aggregates, so field order matters. before comes last and
// defaults to null so that most cases can leave it out, although it runs earlier than check.
struct ApiCase {
  const char* name;
  std::string source;
  int ticks;
  std::function<void(ScriptWorld&)> check;
  std::function<void(ScriptWorld&)> before = nullptr;
};

// Each case gets its own ScriptWorld, so no state, component or queued request leaks from one case
// to the next. The order is load, before, tick, diagnostics, check; before can therefore rely on
// the scene being loaded and still act ahead of the first update.
void run_cases(const std::vector<ApiCase>& cases) {
  for (const ApiCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptWorld w;
    w.load(api_scene({script_asset("probe", c.source)}));
    if (c.before) c.before(w);
    w.tick(c.ticks, kDt);
    // This comes ahead of check so that a script error is reported with its message and not as a
    // puzzling missing component. A failed ASSERT here returns from run_cases, so the remaining
    // cases of that test are skipped. An ASSERT inside a check lambda leaves only that lambda, and
    // the loop goes on.
    ASSERT_TRUE(w.scripts().diagnostics().empty()) << w.diagnostics();
    c.check(w);
  }
}

TEST(WorldApi, EntitiesHierarchyEventsAndSpawning) {
  run_cases({
      {"spawn places a tagged copy under the generated path",
       once("", "", "world:spawn('/World/Crate', { name = 'Copy', position = { 1, 2, 3 }, lifetime = 4 })"), 2,
       [](ScriptWorld& w) {
         // The path takes the 'probe' name and a numbered form of the requested name, while the
         // entity's own name stays plain 'Copy'. The lifetime of 4 s is far longer than the two
         // ticks, so the copy still exists here.
         const StableEntityId copy = make_stable_entity_id("/Runtime/probe/Copy_1");
         ASSERT_TRUE(w.registry().contains(copy));
         EXPECT_NE(w.registry().try_get<RuntimeTag>(copy), nullptr);
         EXPECT_EQ(w.registry().name(copy), std::optional<std::string>("Copy"));
         EXPECT_EQ(pose(w.world, copy).translation, (std::array<float, 3>{1, 2, 3}));
         // The spawn options never mention a shape, so finding one shows that the source's
         // components were copied.
         ASSERT_NE(w.registry().try_get<RenderShape>(copy), nullptr);
         ASSERT_NE(w.registry().try_get<RuntimeLifetime>(copy), nullptr);
       }},
      {"reparent keeps the world pose and remembers the authored parent",
       once("", "", "assert(world:reparent('/World/Crate', '/World/Hero'))"), 2,
       [](ScriptWorld& w) {
         EXPECT_EQ(w.registry().parent(id_of("Crate")), std::optional(id_of("Hero")));
         const RuntimeParentOverride* original = w.component<RuntimeParentOverride>("Crate");
         ASSERT_NE(original, nullptr);
         // Crate is authored as a root, so the record must say that there was no parent to go back
         // to.
         EXPECT_FALSE(original->had_original_parent);
         const RuntimeTransform world_pose = pose(w.world, id_of("Crate"));
         // Keeping the local position instead would have put the crate at (5, 0, 0) + (1, 2, 3) =
         // (6, 2, 3), so these three values tell the two behaviours apart.
         EXPECT_NEAR(world_pose.translation[0], 5.0f, 1e-4f);
         EXPECT_NEAR(world_pose.translation[1], 0.0f, 1e-4f);
         EXPECT_NEAR(world_pose.translation[2], 0.0f, 1e-4f);
       }},
      {"set_enabled false disables the entity and its subtree",
       once("", "", "assert(world:set_enabled('/World/Hero', false))"), 1,
       [](ScriptWorld& w) {
         // Hero, the entity named in the call, carries RuntimeDisabled; Arm, which is only below
         // it, is marked with RuntimeDisabledInHierarchy.
         EXPECT_NE(w.component<RuntimeDisabled>("Hero"), nullptr);
         EXPECT_NE(w.component<RuntimeDisabledInHierarchy>("Arm"), nullptr);
         EXPECT_FALSE(w.registry().enabled_in_hierarchy(id_of("Arm")));
       }},
      {"groups are added and then found by a query",
       every_update("", "",
                    "world:add_to_group('/World/Crate', 'loot')\n"
                    "world:state_set('in_group', world:query_count({ groups = { 'loot' } }))"),
       2,
       [](ScriptWorld& w) {
         ASSERT_NE(w.component<RuntimeGroups>("Crate"), nullptr);
         // The body adds the group in both updates, yet the list holds a single 'loot': adding a
         // group again must not create a duplicate.
         EXPECT_EQ(w.component<RuntimeGroups>("Crate")->groups, std::vector<std::string>{"loot"});
         EXPECT_EQ(w.number("in_group"), 1.0);
       }},
      {"an event emitted in one update arrives in the next",
       every_update("", "",
                    "for e in world:events('ping') do world:state_set('got', e.value); "
                    "world:state_set('to', e.target.path) end\n"
                    "world:emit('ping', { target = '/World/Crate', value = '7' })"),
       2,
       [](ScriptWorld& w) {
         // The body reads events before it emits, so with two ticks the value can only come from
         // the event emitted in the first update.
         EXPECT_EQ(w.number("got"), 7.0);  // a numeric text arrives as a number
         EXPECT_EQ(w.text("to"), "/World/Crate");
       }},
      {"destroy removes the entity after the update",
       once("", "", "assert(world:destroy('/World/Arm'))\nworld:state_set('alive', world:is_alive('/World/Arm'))"), 1,
       [](ScriptWorld& w) {
         EXPECT_FALSE(w.registry().contains(id_of("Arm")));
         EXPECT_TRUE(w.flag("alive"));  // still alive while the update ran
       }},
      {"lookups by name, path, parent and root",
       once("", "",
            "world:state_set('by_name', world:find_name('Arm').path)\n"
            "world:state_set('parent', world:parent('/World/Arm').name)\n"
            "world:state_set('root', world:root('/World/Arm').name)\n"
            "local n = 0 for c in world:children('/World/Hero') do n = n + 1 end\n"
            "world:state_set('children', n)"),
       1,
       [](ScriptWorld& w) {
         EXPECT_EQ(w.text("by_name"), "/World/Arm");
         EXPECT_EQ(w.text("parent"), "Hero");
         EXPECT_EQ(w.text("root"), "Hero");
         EXPECT_EQ(w.number("children"), 1.0);
       }},
  });
}

TEST(WorldApi, TransformsAndMotions) {
  run_cases({
      {"set_transform overrides position, rotation and scale",
       once("", "'RuntimeTransform'",
            "world:set_transform('/World/Crate', { position = { 0, 4, 0 }, rotation = { 0, 90, 0 }, scale = 2 })"),
       2,
       [](ScriptWorld& w) {
         const RuntimeTransformOverride* o = w.component<RuntimeTransformOverride>("Crate");
         ASSERT_NE(o, nullptr);
         // The call supplies all three parts, so all three must be present in the override.
         EXPECT_TRUE(o->translation && o->rotation && o->scale);
         const RuntimeTransform t = pose(w.world, id_of("Crate"));
         EXPECT_EQ(t.translation, (std::array<float, 3>{0, 4, 0}));
         // A single number for scale is spread over the three axes.
         EXPECT_EQ(t.scale, (std::array<float, 3>{2, 2, 2}));
         // Angles are given in degrees and the quaternion is stored with w first. For 90 degrees
         // about Y, w = cos 45 and y = sin 45, both about 0.7071, at indices 0 and 2.
         EXPECT_NEAR(t.rotation[0], 0.70710677f, 1e-5f);
         EXPECT_NEAR(t.rotation[2], 0.70710677f, 1e-5f);
       }},
      {"a read replays the module's own queued edits",
       once("", "'RuntimeTransform'",
            "world:translate('/World/Crate', 1, 0, 0)\n"
            "world:state_set('x', world:get_transform('/World/Crate').position[1])\n"
            "world:state_set('world_x', world:get_world_transform('/World/Crate').position[1])"),
       1,
       [](ScriptWorld& w) {
         // Lua indices start at 1, so position[1] is x. Crate starts at 5 and the queued translate
         // adds 1, so the local read gives 6. The world read in the same update still gives 5, and
         // the world pose reaches 6 only once the update is over.
         EXPECT_EQ(w.number("x"), 6.0);
         EXPECT_EQ(w.number("world_x"), 5.0);
         EXPECT_EQ(pose(w.world, id_of("Crate")).translation[0], 6.0f);
       }},
      {"world transforms compose through the parent",
       once("", "",
            "local p = world:get_world_transform('/World/Arm').position\n"
            "world:state_set('y', p[2])\n"
            "world:state_set('d', world:distance('/World/Hero', '/World/Arm'))"),
       1,
       [](ScriptWorld& w) {
         // p[2] is y: Hero's 2 plus Arm's local 1. The distance is 1 because the two differ only
         // by that offset.
         EXPECT_EQ(w.number("y"), 3.0);
         EXPECT_NEAR(w.number("d"), 1.0, 1e-6);
       }},
      {"native motions become components",
       once("", "'RuntimeTransform'",
            "world:spin('/World/Crate', 45)\n"
            "world:tween_transform('/World/Hero', { position = { 0, 0, 0 }, duration = 2, easing = 'linear' })\n"
            "world:follow('/World/Arm', '/World/Crate', { offset = { 0, 1, 0 } })\n"
            "world:destroy_after('/World/Crate', 30)"),
       1,
       [](ScriptWorld& w) {
         ASSERT_NE(w.component<RuntimeSpinMotion>("Crate"), nullptr);
         // The script passes degrees per second and the component stores radians: 45 x pi / 180 =
         // 0.7853982. The 2 s tween and the 30 s lifetime outlast the single tick, so their
         // components are still there to inspect.
         EXPECT_NEAR(w.component<RuntimeSpinMotion>("Crate")->radians_per_second, 0.7853982f, 1e-6f);
         ASSERT_NE(w.component<RuntimeTransformTween>("Hero"), nullptr);
         EXPECT_EQ(w.component<RuntimeTransformTween>("Hero")->duration_seconds, 2.0f);
         EXPECT_EQ(w.component<RuntimeTransformTween>("Hero")->easing, 0u);
         ASSERT_NE(w.component<RuntimeFollowTarget>("Arm"), nullptr);
         EXPECT_EQ(w.component<RuntimeFollowTarget>("Arm")->target_id, id_of("Crate"));
         ASSERT_NE(w.component<RuntimeLifetime>("Crate"), nullptr);
       }},
      {"stop_motion removes the motions again",
       every_update("", "'RuntimeTransform'",
                    "if world:state_get('stop') then world:stop_motion('/World/Crate') else "
                    "world:spin('/World/Crate'); world:pulse('/World/Crate') end\n"
                    "world:state_set('stop', true)"),
       2,
       [](ScriptWorld& w) {
         // The first update finds no 'stop' value, adds both motions and sets it; the second takes
         // the other branch. Exactly two ticks are needed, since one would end with the motions
         // still present.
         EXPECT_EQ(w.component<RuntimeSpinMotion>("Crate"), nullptr);
         EXPECT_EQ(w.component<RuntimePulseMotion>("Crate"), nullptr);
       }},
      {"look_at turns -Z towards the target",
       once("", "'RuntimeTransform'", "world:look_at('/World/Crate', '/World/Hero')"), 1,
       [](ScriptWorld& w) {
         // The crate looks from (5, 0, 0) towards (1, 2, 3).
         const RuntimeTransform t = pose(w.world, id_of("Crate"));
         // Rotating the local forward axis by the resulting quaternion tests the direction itself,
         // whatever roll look_at picks. The expected vector is (-4, 2, 3) / sqrt(29), about
         // (-0.743, 0.371, 0.557).
         const Vec3 forward = rotate_quat({0, 0, -1}, quat_from_array(t.rotation));
         const float dx = -4, dy = 2, dz = 3;
         const float length = std::sqrt(dx * dx + dy * dy + dz * dz);
         EXPECT_NEAR(forward.x, dx / length, 1e-4f);
         EXPECT_NEAR(forward.y, dy / length, 1e-4f);
         EXPECT_NEAR(forward.z, dz / length, 1e-4f);
       }},
  });
}

TEST(WorldApi, InputPhysicsAndMovement) {
  run_cases({
      {"input fields and the movement axis",
       once("", "",
            "local i = world:input()\n"
            "world:state_set('move_x', i.move_x)\n"
            "world:state_set('jump', i.jump_pressed)\n"
            "local x, y = world:input_axis()\n"
            "world:state_set('axis_y', y)"),
       1,
       [](ScriptWorld& w) {
         EXPECT_EQ(w.number("move_x"), 1.0);
         EXPECT_TRUE(w.flag("jump"));
         EXPECT_EQ(w.number("axis_y"), 0.0);
       },
       [](ScriptWorld& w) {
         // The module reads input in its only update, so the axis and the jump press must be in
         // place before the tick.
         w.world.set_keyboard_axis(1, 0);
         w.world.set_jump_pressed(true);
       }},
      {"move_by_input moves an entity without a body",
       every_update("", "'RuntimeTransform'", "world:move_by_input(world:find_path('/World/Hero'), 3, dt)"), 2,
       [](ScriptWorld& w) {
         // The offset accumulates: 3 x dt after the first update, 2 x 3 x dt after the second.
         EXPECT_NEAR(pose(w.world, id_of("Hero")).translation[0], 1.0f + 2 * 3 * kDt, 1e-5f);
       },
       [](ScriptWorld& w) { w.world.set_keyboard_axis(1, 0); }},
      {"physics control is written at once",
       once("", "'RuntimePhysicsControl'",
            "world:set_linear_velocity('/World/Crate', 1, 2, 3)\n"
            "world:apply_impulse('/World/Crate', 0, 5, 0)"),
       1,
       [](ScriptWorld& w) {
         const RuntimePhysicsControl* c = w.component<RuntimePhysicsControl>("Crate");
         ASSERT_NE(c, nullptr);
         // Both calls write to the same component, so this also checks that the later impulse
         // leaves the velocity intact. Setting a full velocity marks all three axes as controlled.
         EXPECT_EQ(c->linear_velocity, (std::array<float, 3>{1, 2, 3}));
         EXPECT_EQ(c->controlled_axes, (std::array<bool, 3>{true, true, true}));
         EXPECT_TRUE(c->has_linear_impulse);
         EXPECT_EQ(c->linear_impulse, (std::array<float, 3>{0, 5, 0}));
       }},
      {"a raycast down finds the ground body",
       every_update("'RigidBody'", "",
                    "local hit = world:raycast({ 0, 5, 0 }, { 0, -1, 0 }, 20)\n"
                    "if hit then world:state_set('hit', hit.entity.path); world:state_set('y', hit.position[2]) end"),
       2,
       [](ScriptWorld& w) {
         // The ray starts 5 above the slab and may travel 20, so it reaches the top at y = 0. The
         // module casts in both updates and records nothing on a miss, so the case does not
         // require the very first cast to hit.
         EXPECT_EQ(w.text("hit"), "/World/Ground");
         EXPECT_NEAR(w.number("y"), 0.0, 1e-3);
       }},
  });
}

TEST(WorldApi, AnimationUvSoundUiAssetsAndScenes) {
  // These outlive the cases on purpose: each ScriptWorld is destroyed at the end of its loop pass,
  // so the check moves the requests out and they are compared after run_cases returns. If that
  // case never reaches its check, they stay empty and the comparisons fail.
  std::vector<LuaSoundRequest> sounds;
  std::vector<LuaAssetRequest> assets;
  std::vector<LuaSceneRequest> scenes;
  run_cases({
      {"play_animation starts a looping clip",
       once("", "'AnimationPlayback'", "world:play_animation(world:find_path('/World/Hero'), 'Run')"), 1,
       [](ScriptWorld& w) {
         const AnimationPlayback* p = w.component<AnimationPlayback>("Hero");
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->clip, "Run");
         // The id is built from the lower-case clip name behind a prefix, while clip keeps the
         // spelling the script used, 'Run'.
         EXPECT_EQ(p->clip_id, make_stable_asset_id("animation-clip:run").value);
         EXPECT_TRUE(p->playing);
         EXPECT_TRUE(p->loop);
       }},
      {"an instant UV tween applies its values",
       once("", "'RuntimeUvAnimation'", "world:tween_uv('/World/Crate', { offset_u = 0.5, scale = { 2, 3 } })"), 1,
       [](ScriptWorld& w) {
         const RuntimeUvAnimation* uv = w.component<RuntimeUvAnimation>("Crate");
         ASSERT_NE(uv, nullptr);
         // offset_u sets only the first offset component. With no duration given, the values apply
         // straight away and playing ends up false.
         EXPECT_EQ(uv->offset[0], 0.5f);
         EXPECT_EQ(uv->scale, (std::array<float, 2>{2, 3}));
         EXPECT_FALSE(uv->playing);
       }},
      {"sound, asset and scene requests reach the world",
       once("", "",
            "world:play_sound('blip', 10)\n"
            "world:set_loop_sound('wind', 'sounds/blip.ogg', true, 0.5)\n"
            "assert(world:preload_asset('blip'))\n"
            "assert(world:load_scene('Levels/./Two.USDA'))"),
       1,
       [&](ScriptWorld& w) {
         sounds = w.world.take_sound_requests();
         assets = w.world.take_asset_requests();
         scenes = w.world.take_scene_requests();
       }},
      {"ui_set_text changes the label",
       once("", "'UiText'", "assert(world:ui_set_text('/World/Label', 'Score'))"), 1,
       [](ScriptWorld& w) { EXPECT_EQ(w.component<UiText>("Label")->text, "Score"); }},
  });
  const StableAssetId blip = make_stable_asset_id("blip");
  // The requested level of 10 comes back as 4, while 0.5 passes unchanged. The one-shot sound has
  // an empty key and the loop carries 'wind'. The order matches the order of the calls.
  EXPECT_EQ(sounds, (std::vector<LuaSoundRequest>{{blip, 4.0f, "", false, true}, {blip, 0.5f, "wind", true, true}}));
  EXPECT_EQ(assets, (std::vector<LuaAssetRequest>{{blip, true}}));
  // The '.' segment is dropped from the path, but the upper-case extension is kept.
  EXPECT_EQ(scenes, (std::vector<LuaSceneRequest>{{"Levels/Two.USDA"}}));
}

TEST(WorldApi, StateTimersQueriesAndViews) {
  run_cases({
      {"state counters and toggles persist across updates",
       every_update("", "", "world:state_add('n')\nworld:state_toggle('flip')\nworld:entity_state_set('/World/Hero', 'hp', 10)"),
       3,
       [](ScriptWorld& w) {
         EXPECT_EQ(w.number("n"), 3.0);
         // Three toggles from an unset value go true, false, true. An even number of ticks would
         // leave the flag false.
         EXPECT_TRUE(w.flag("flip"));
         const LuaNativeState native = w.scripts().capture_native_state();
         // Entity state is kept apart from world state and is looked up by entity id first, then
         // by key.
         EXPECT_EQ(native.entity_values.at(id_of("Hero")).at("hp"), LuaValue(10.0));
       }},
      {"after fires once and every fires each period",
       every_update("", "",
                    "if world:after('once', 0.03) then world:state_add('after') end\n"
                    "if world:every('tick', 0.05) then world:state_add('every') end"),
       12,
       [](ScriptWorld& w) {
         // 0.03 s has passed within the first few ticks, and the body keeps asking with the same
         // key until tick 12. A count of 1 shows that those later calls neither fire again nor
         // restart the timer.
         EXPECT_EQ(w.number("after"), 1.0);
         EXPECT_EQ(w.number("every"), 3.0);  // at 0.05, 0.1 and 0.15 of 0.2 seconds
       }},
      {"a view hands out live writable transform handles",
       every_update("'Name'", "'RuntimeTransform'",
                    "for e, t in world:view('RuntimeTransform') do if e.name == 'Crate' then t.translation_y = 9 end end"),
       1,
       [](ScriptWorld& w) { EXPECT_EQ(pose(w.world, id_of("Crate")).translation[1], 9.0f); }},
      {"queries select by component",
       once("'UiText', 'RenderShape'", "",
            "world:state_set('first', world:query_first({ all = { 'UiText' } }).name)\n"
            "world:state_set('shapes', world:query_count({ any = { 'RenderShape', 'UiText' } }))\n"
            "world:state_set('has', world:has_component('/World/Crate', 'RenderShape'))"),
       1,
       [](ScriptWorld& w) {
         // Label is the only entity with UiText, so the first match does not depend on iteration
         // order.
         EXPECT_EQ(w.text("first"), "Label");
         // any accepts an entity with at least one of the listed components: Crate through
         // RenderShape and Label through UiText, which makes 2.
         EXPECT_EQ(w.number("shapes"), 2.0);
         EXPECT_TRUE(w.flag("has"));
       }},
  });
}

}  // namespace
}  // namespace nalvo::test
