// The finer rules of the world API and its objects, each case a module body run in one
// update and the values (or the error) it leaves behind.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "direct_scripts.h"

namespace nalvo::test {
namespace {

using Expected = std::map<std::string, std::optional<LuaValue>>;

struct RuleCase {
  const char* name;
  std::string options;  // the system's options table contents
  std::string body;     // runs once
  Expected values;      // world:state_get keys and their values (nullopt: absent)
  std::string error = {};  // the module's diagnostic, when the body must fail
};

LuaValue num(double v) { return LuaValue(v); }
LuaValue str(const char* v) { return LuaValue(std::string(v)); }
LuaValue yes() { return LuaValue(true); }
LuaValue no() { return LuaValue(false); }

// A (0, 0, 0) with authored script properties; its child B (1, 0, 0) scaled 0 on X; C far
// away; a speaker.
void build_scene(DirectScripts& s) {
  Transform flat;
  flat.translation = {1, 0, 0};
  flat.scale = {0, 1, 1};
  s.entity("A", std::nullopt,
           {name_record("A"), transform_record(0, 0, 0),
            script_record("m", {{"speed", "number", "abc"}, {"on", "bool", "yes"}, {"one", "bool", "1"}, {"tag", "text", "hi"}})})
      .entity("B", "A", {name_record("B"), transform_record(flat)})
      .entity("C", std::nullopt, {name_record("C"), transform_record(0, 0, -10)})
      .entity("Speaker", std::nullopt,
              {transform_record(0, 0, 0), record("AudioSource", encode_audio_source_payload(AudioSource{}))});
}

void run_rules(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    DirectScripts s;
    build_scene(s);
    s.script("m", system_module("m", c.options, c.body)).load();
    ASSERT_TRUE(s.scripts.has_modules()) << s.diagnostics();
    s.tick();
    if (c.error.empty()) {
      EXPECT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
    } else {
      ASSERT_EQ(s.messages("m").size(), 1u) << s.diagnostics();
      EXPECT_NE(s.messages("m")[0].find(c.error), std::string::npos) << s.messages("m")[0];
    }
    for (const auto& [key, value] : c.values) EXPECT_EQ(s.state(key), value) << key;
  }
}

TEST(WorldApiRules, ObjectModel) {
  run_rules({
      {"an integer handle keeps its id even without an entity", "",
       "local e = world:find_path('nowhere') or nil\n"
       "local h = world:root(42)\n"
       "world:state_set('id', h.id); world:state_set('name', h.name); world:state_set('enabled', h.enabled)",
       {{"id", num(42)}, {"name", std::nullopt}, {"enabled", no()}}},
      {"unknown world field", "", "local f = world.teleport", {}, "unknown World field 'teleport'"},
      {"a world method called on an entity handle", "", "local f = world.time\nf(world:find_path('/World/A'))", {},
       "nalvo.World expected, got nalvo.Entity"},
      {"an entity method argument of another object kind", "writes = { 'AnimationPlayback' }",
       "world:play_animation(world, 'Run')", {}, "nalvo.Entity expected, got nalvo.World"},
      {"unknown entity field", "", "local x = world:find_path('/World/A').speed", {}, "unknown Entity field 'speed'"},
      {"vector tables: named keys win, numeric texts count", "writes = { 'RuntimeTransform' }",
       "world:set_transform('/World/C', { position = { 1, 2, 3, x = 9 }, scale = { '4', '5', '6' } })\n"
       "local t = world:get_transform('/World/C')\n"
       "world:state_set('x', t.position[1]); world:state_set('y', t.position[2]); world:state_set('sz', t.scale[3])",
       {{"x", num(9)}, {"y", num(2)}, {"sz", num(6)}}},
      {"script properties are typed", "reads = { 'Script' }",
       "for e, script in world:view('Script') do\n"
       "  world:state_set('speed', script.speed); world:state_set('on', script.on); world:state_set('one', script.one)\n"
       "  world:state_set('tag', script.tag); world:state_set('module', script.module)\nend",
       {{"speed", num(0)}, {"on", no()}, {"one", yes()}, {"tag", str("hi")}, {"module", str("m")}}},
      {"read-only transform handles refuse every write first", "reads = { 'RuntimeTransform' }",
       "for e, t in world:view('RuntimeTransform') do t.rotation_w = 1 end", {},
       "RuntimeTransform was not declared in schema.writes"},
      {"writable transform handles refuse the rotation fields", "writes = { 'RuntimeTransform' }",
       "for e, t in world:view('RuntimeTransform') do t.rotation_w = 1 end", {},
       "unknown writable RuntimeTransform field 'rotation_w'"},
      {"handle rotate applies Euler degrees in local space", "writes = { 'RuntimeTransform' }",
       "for e, t in world:view('RuntimeTransform') do if e.name == 'C' then t:rotate(0, 90, 0)\n"
       "  world:state_set('w', math.floor(t.rotation_w * 1e4 + 0.5))\n"
       "  world:state_set('ry', math.floor(t.rotation_y * 1e4 + 0.5)) end end",
       {{"w", num(7071)}, {"ry", num(7071)}}},
      {"audio handles: autoplay false also stops", "writes = { 'AudioSource' }",
       "for e, a in world:view('AudioSource') do a.autoplay = false; a.volume = 0.5\n"
       "  world:state_set('playing', a.playing); world:state_set('volume', a.volume) end",
       {{"playing", no()}, {"volume", num(0.5)}}},
  });
}

TEST(WorldApiRules, EntitiesAndEvents) {
  run_rules({
      {"a spawned handle works with known-entity methods at once", "",
       "local e = world:spawn('/World/C')\n"
       "world:state_set('again', world:spawn(e) ~= nil)\n"
       "world:state_set('enable', world:set_enabled(e, false))\n"
       "world:state_set('alive', world:is_alive(e))\n"
       "local f = world:spawn_effect('/World/C')\n"
       "world:state_set('path', f.id == world:spawn('/World/C').id)",
       {{"again", no()}, {"enable", yes()}, {"alive", yes()}, {"path", no()}}},
      {"emit refuses empty and overlong names", "",
       "world:state_set('empty', world:emit(''))\n"
       "world:state_set('long', world:emit(string.rep('n', 129)))\n"
       "world:state_set('max', world:emit(string.rep('n', 128)))",
       {{"empty", no()}, {"long", no()}, {"max", yes()}}},
      {"is_enabled with and without the effective flag", "",
       "world:state_set('default', world:is_enabled('/World/B'))\n"
       "world:state_set('self', world:is_enabled('/World/B', nil))\n"
       "world:state_set('missing', world:is_enabled('/World/Z'))",
       {{"default", yes()}, {"self", yes()}, {"missing", no()}}},
      {"reparent under a descendant is refused", "",
       "world:state_set('cycle', world:reparent('/World/A', '/World/B'))\n"
       "world:state_set('missing', world:reparent('/World/A', '/World/Z'))",
       {{"cycle", no()}, {"missing", no()}}},
      {"groups need a name of 1 to 128 bytes", "",
       "world:state_set('empty', world:add_to_group('/World/A', ''))\n"
       "world:state_set('long', world:add_to_group('/World/A', string.rep('g', 129)))\n"
       "world:state_set('ok', world:add_to_group('/World/A', 'g'))",
       {{"empty", no()}, {"long", no()}, {"ok", yes()}}},
      {"overlap finds a descendant box", "reads = { 'RuntimeTransform' }",
       "local hit = world:find_transform_overlap('/World/A', { 1, 0, 0 }, { 0.1, 0.1, 0.1 })\n"
       "world:state_set('hit', hit and hit.name)\n"
       "world:state_set('miss', world:find_transform_overlap('/World/A', { 5, 5, 5 }, { 0.1, 0.1, 0.1 }) == nil)",
       {{"hit", str("B")}, {"miss", yes()}}},
      {"overlap needs RuntimeTransform declared", "",
       "world:find_transform_overlap('/World/A', { 0, 0, 0 }, { 1, 1, 1 })", {},
       "RuntimeTransform was not declared in schema.reads or schema.writes"},
      {"destroy_after needs its seconds", "", "world:destroy_after('/World/A')", {}, "number expected, got no value"},
  });
}

TEST(WorldApiRules, TransformsAndMotions) {
  run_rules({
      {"scale_by repeats the first factor", "writes = { 'RuntimeTransform' }",
       "world:scale_by('/World/A', 2)\nworld:scale_by('/World/C', 2, 3)\n"
       "local a, c = world:get_transform('/World/A').scale, world:get_transform('/World/C').scale\n"
       "world:state_set('a', a[1] .. ',' .. a[2] .. ',' .. a[3]); world:state_set('c', c[1] .. ',' .. c[2] .. ',' .. c[3])",
       {{"a", str("2.0,2.0,2.0")}, {"c", str("2.0,3.0,2.0")}}},
      {"translate and rotate show in the local read only", "writes = { 'RuntimeTransform' }",
       "world:translate('/World/C', 1, 0, 0)\nworld:rotate('/World/C', 0, 90, 0)\n"
       "local t, w = world:get_transform('/World/C'), world:get_world_transform('/World/C')\n"
       "world:state_set('x', t.position[1]); world:state_set('qy', math.floor(t.rotation_quaternion[3] * 1e4 + 0.5))\n"
       "world:state_set('wx', w.position[1]); world:state_set('wqy', w.rotation_quaternion[3])",
       {{"x", num(1)}, {"qy", num(7071)}, {"wx", num(0)}, {"wqy", num(0)}}},
      {"inverse point on a zero scale axis", "",
       "local p = world:transform_point('/World/B', { 3, 2, 0 }, true)\n"
       "world:state_set('x', p[1]); world:state_set('y', p[2])",
       {{"x", num(0)}, {"y", num(2)}}},
      {"default direction is forward", "",
       "local d = world:transform_direction('/World/C')\nworld:state_set('z', d[3])", {{"z", num(-1)}}},
      {"distance to nothing is infinite", "",
       "world:state_set('far', world:distance('/World/A', '/World/Z') == math.huge)", {{"far", yes()}}},
      {"writes need RuntimeTransform declared, stop_motion does not", "",
       "world:stop_motion('/World/A')\nworld:translate('/World/A', 1, 0, 0)", {},
       "RuntimeTransform was not declared in schema.writes"},
  });
}

// When a motion call checks what: the declared write first, then a set or tween's table (even
// for an entity that is not there), numbers before a missing entity is refused, and an
// orbit's or ping-pong's table only for an entity that exists.
TEST(WorldApiRules, MotionArgumentsAreCheckedInTheirOrder) {
  const std::string writes = "writes = { 'RuntimeTransform' }";
  run_rules({
      {"the declared write comes before the table", "", "world:tween_transform('/World/Z', 5)", {},
       "RuntimeTransform was not declared in schema.writes"},
      {"set_transform needs its table for a missing entity", writes, "world:set_transform('/World/Z', 5)", {},
       "table expected"},
      {"set_world_transform needs its table for a missing entity", writes, "world:set_world_transform('/World/Z', 5)",
       {}, "table expected"},
      {"translate reads its numbers for a missing entity", writes, "world:translate('/World/Z', 1)", {},
       "number expected"},
      {"pulse reads its numbers for a missing entity", writes, "world:pulse('/World/Z', 'x')", {}, "number expected"},
      {"orbit of a missing entity is refused before its table is read", writes, "world:orbit('/World/Z', 5)", {},
       "world:orbit: argument 1 (entity) is not an entity (got the path \"/World/Z\")"},
      {"orbit of an entity needs its table", writes, "world:orbit('/World/A', 5)", {}, "table expected"},
      {"ping_pong of an entity needs its table", writes, "world:ping_pong('/World/A')", {}, "table expected"},
      {"look_at of a missing target is refused", writes, "world:look_at('/World/A', '/World/Z')", {},
       "world:look_at: argument 2 (target) is not an entity (got the path \"/World/Z\")"},
  });
}

TEST(WorldApiRules, MotionOptionsBecomeTheirComponents) {
  DirectScripts s;
  build_scene(s);
  s.script("m", system_module("m", "writes = { 'RuntimeTransform' }",
                              "world:tween_transform('/World/A', { scale = 3, duration = 0, easing = 'bouncy' })\n"
                              "world:orbit('/World/B', { radius = -2, degrees_per_second = 180, phase_degrees = 90 })\n"
                              "world:orbit('/World/C', { center = { y = 4 } })\n"
                              "world:ping_pong('/World/A', { axis = { 1, 0, 0 }, cycles_per_second = '2' })\n"
                              "world:pulse('/World/C', 0.5, 2)\n"
                              "world:follow('/World/B', '/World/C', { response = -1, look_at = 1 })"))
      .load();
  s.tick();
  ASSERT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
  constexpr float degrees = 0.017453292f;
  const RuntimeTransformTween& tween = *s.registry.try_get<RuntimeTransformTween>(id_of("A"));
  EXPECT_EQ(tween.duration_seconds, 1e-4f);
  EXPECT_EQ(tween.easing, 1u);
  EXPECT_TRUE(tween.scale && !tween.translation && !tween.rotation);
  EXPECT_EQ(tween.target.scale, (std::array<float, 3>{3, 3, 3}));
  // Without a center the orbit turns about the entity's own position.
  const RuntimeOrbitMotion& b = *s.registry.try_get<RuntimeOrbitMotion>(id_of("B"));
  EXPECT_EQ(b.center, (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(b.axis, (std::array<float, 3>{0, 1, 0}));
  EXPECT_EQ(b.radius, 0.0f);
  EXPECT_FLOAT_EQ(b.radians_per_second, 180 * degrees);
  EXPECT_FLOAT_EQ(b.angle, 90 * degrees);
  const RuntimeOrbitMotion& c = *s.registry.try_get<RuntimeOrbitMotion>(id_of("C"));
  EXPECT_EQ(c.center, (std::array<float, 3>{0, 4, 0}));
  EXPECT_EQ(c.radius, 1.0f);
  const RuntimePingPongMotion& ping = *s.registry.try_get<RuntimePingPongMotion>(id_of("A"));
  EXPECT_EQ(ping.axis, (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(ping.amplitude, 0.25f);
  EXPECT_FLOAT_EQ(ping.radians_per_second, 2 * 6.2831855f);
  const RuntimePulseMotion& pulse = *s.registry.try_get<RuntimePulseMotion>(id_of("C"));
  EXPECT_EQ(pulse.amplitude, 0.5f);
  EXPECT_FLOAT_EQ(pulse.radians_per_second, 2 * 6.2831855f);
  const RuntimeFollowTarget& follow = *s.registry.try_get<RuntimeFollowTarget>(id_of("B"));
  EXPECT_EQ(follow.target_id, id_of("C"));
  EXPECT_EQ(follow.response, 0.0f);
  EXPECT_FALSE(follow.look_at);  // only the boolean true counts
}

TEST(WorldApiRules, WorldSpaceWritesAndParentCycles) {
  DirectScripts s;
  Transform parent;
  parent.translation = {1, 2, 3};
  parent.scale = {2, 2, 2};
  s.entity("P", std::nullopt, {transform_record(parent)})
      .entity("K", "P", {transform_record(0, 1, 0)})
      .entity("X", "Y", {transform_record(0, 0, 0)})
      .entity("Y", "X", {transform_record(0, 0, 0)});
  s.script("m", system_module("m", "writes = { 'RuntimeTransform' }",
                              "world:set_world_transform('/World/K', { position = { 5, 2, 3 } })\n"
                              "world:set_transform('/World/P', {})\n"
                              "world:state_set('cycle', world:get_world_transform('/World/X') == nil)\n"
                              "world:state_set('cycle_point', world:transform_point('/World/Y') == nil)\n"
                              "world:state_set('local', world:get_transform('/World/X') ~= nil)"))
      .load();
  s.tick();
  ASSERT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
  // World (5, 2, 3) under the parent at (1, 2, 3) scaled 2 is local (2, 0, 0); the rotation
  // and scale that were not given stay as they were.
  const RuntimeTransformOverride& k = *s.registry.try_get<RuntimeTransformOverride>(id_of("K"));
  EXPECT_TRUE(k.translation && !k.rotation && !k.scale);
  EXPECT_EQ(s.registry.runtime_transform(id_of("K"))->translation, (std::array<float, 3>{2, 0, 0}));
  EXPECT_EQ(s.registry.runtime_transform(id_of("K"))->scale, (std::array<float, 3>{1, 1, 1}));
  // An empty set_transform changes nothing.
  const RuntimeTransformOverride& p = *s.registry.try_get<RuntimeTransformOverride>(id_of("P"));
  EXPECT_TRUE(!p.translation && !p.rotation && !p.scale);
  EXPECT_EQ(s.registry.runtime_transform(id_of("P"))->translation, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(s.state("cycle"), std::optional<LuaValue>(true));
  EXPECT_EQ(s.state("cycle_point"), std::optional<LuaValue>(true));
  EXPECT_EQ(s.state("local"), std::optional<LuaValue>(true));
}

// A vector is read from keys 1, 2, 3 and then x, y, z (the named ones win), raw, numbers
// and numeric texts alike, whatever the table's size and however it was built. C starts
// at (0, 0, -10); a table without any vector key leaves the position alone.
TEST(WorldApiRules, VectorTablesOfEveryShape) {
  struct Case {
    const char* name;
    const char* vector;  // a Lua expression
    double x, y, z;
  };
  const Case cases[] = {
      {"a sequence", "{ 1, 2, 3 }", 1, 2, 3},
      {"named keys", "{ x = 4, y = 5, z = 6 }", 4, 5, 6},
      {"named keys win", "{ 1, 2, 3, x = 9 }", 9, 2, 3},
      {"numeric texts", "{ '4', '5', '0x10' }", 4, 5, 16},
      {"one named key", "{ y = 7 }", 0, 7, 0},
      {"a hole", "{ 1, nil, 3 }", 1, 0, 3},
      {"texts and other keys are skipped", "{ 5, 'a', x = 'b', w = 1, [4] = 2, [0] = 3, [true] = 4 }", 5, 0, 0},
      {"integer keys stored by hash", "(function() local v = { w = 0 } v[3] = 3; v[2] = 2; v[1] = 1; v.z = 8 return v end)()",
       1, 2, 8},
      {"eight entries", "{ 1, 2, 3, 4, 5, 6, 7, x = 9 }", 9, 2, 3},
      {"nine entries", "{ 1, 2, 3, 4, 5, 6, 7, 8, x = 9 }", 9, 2, 3},
      {"a large table", "(function() local v = {} for i = 1, 50 do v[i] = i * 10 end v.k = 1; v.y = -1 return v end)()",
       10, -1, 30},
      {"no vector key", "{ w = 1 }", 0, 0, -10},
  };
  std::vector<std::string> bodies;
  std::vector<RuleCase> rules;
  for (const Case& c : cases) {
    bodies.push_back(std::string("world:set_transform('/World/C', { position = ") + c.vector + " })\n" +
                     "local p = world:get_transform('/World/C').position\n"
                     "world:state_set('x', p[1]); world:state_set('y', p[2]); world:state_set('z', p[3])");
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    rules.push_back({c.name, "writes = { 'RuntimeTransform' }", bodies[i], {{"x", num(c.x)}, {"y", num(c.y)}, {"z", num(c.z)}}});
  }
  run_rules(rules);
}

// World poses compose every ancestor, however deep the chain, and a parent cycle anywhere
// above the entity (not only through the entity itself) leaves it without one.
TEST(WorldApiRules, WorldPosesOfDeepChainsAndOfEntitiesBelowACycle) {
  constexpr int depth = 40;
  DirectScripts s;
  for (int i = 0; i < depth; ++i) {
    const std::optional<std::string> parent = i == 0 ? std::nullopt : std::optional("N" + std::to_string(i - 1));
    s.entity("N" + std::to_string(i), parent, {transform_record(1, 0.5f, 0)});
  }
  s.entity("Loop1", "Loop2", {transform_record(0, 0, 0)})
      .entity("Loop2", "Loop3", {transform_record(0, 0, 0)})
      .entity("Loop3", "Loop1", {transform_record(0, 0, 0)})
      .entity("Tail", "Loop1", {transform_record(0, 0, 0)})
      .entity("Self", "Self", {transform_record(0, 0, 0)});
  struct Case {
    const char* entity;
    std::optional<float> world_x;  // nullopt: no world pose
  };
  const Case cases[] = {
      {"N0", 1.0f}, {"N14", 15.0f}, {"N15", 16.0f}, {"N16", 17.0f}, {"N39", 40.0f},
      {"Tail", std::nullopt}, {"Loop2", std::nullopt}, {"Self", std::nullopt},
  };
  std::string body;
  for (const Case& c : cases) {
    body += std::string("do local w = world:get_world_transform('/World/") + c.entity + "')\n" +
            "world:state_set('" + c.entity + "', w and w.position[1] or 'none')\n" +
            "world:state_set('" + c.entity + "_y', w and w.position[2] or 'none') end\n";
  }
  s.script("m", system_module("m", "reads = { 'RuntimeTransform' }", body)).load();
  s.tick();
  ASSERT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    if (c.world_x) {
      EXPECT_NEAR(s.number(c.entity), *c.world_x, 1e-4);
      EXPECT_NEAR(s.number(std::string(c.entity) + "_y"), *c.world_x * 0.5, 1e-4);
    } else {
      EXPECT_EQ(s.text(c.entity), "none");
    }
  }
}

TEST(WorldApiRules, StateAndTimers) {
  run_rules({
      {"toggle from missing, add with start", "",
       "world:state_set('t1', world:state_toggle('flag'))\nworld:state_set('t2', world:state_toggle('flag'))\n"
       "world:state_set('n', world:state_add('count', 2, 10))",
       {{"t1", yes()}, {"t2", no()}, {"n", num(12)}}},
      {"numeric texts are stored as numbers, defaults come back", "",
       "world:state_set('k', '12')\nworld:state_set('kind', type(world:state_get('k')))\n"
       "world:state_set('def', world:state_get('missing', false))\nworld:state_set('none', world:state_get('missing') == nil)",
       {{"kind", str("number")}, {"def", no()}, {"none", yes()}}},
      {"adding to a boolean", "", "world:state_set('k', true)\nworld:state_add('k')", {}, "state 'k' is not numeric"},
      {"toggling a number", "", "world:state_set('k', 1)\nworld:state_toggle('k')", {}, "state 'k' is not boolean"},
      {"tables are not state values", "", "world:state_set('k', {})", {},
       "state values must be numbers, booleans, strings, or nil"},
      {"erasing an entity's last key", "",
       "world:entity_state_set('/World/A', 'hp', 3)\nworld:entity_state_set('/World/A', 'hp', nil)\n"
       "world:state_set('hp', world:entity_state_get('/World/A', 'hp', 'gone'))",
       {{"hp", str("gone")}}},
      {"every with no delay fires once per update", "",
       "local n = 0\nfor i = 1, 5 do if world:every('e', 0) then n = n + 1 end end\nworld:state_set('n', n)",
       {{"n", num(1)}}},
  });
}

TEST(WorldApiRules, MediaAndScenes) {
  run_rules({
      {"scene ids are normalized and checked", "",
       "world:state_set('first', world:load_scene('a/./b//Level.USDA'))\n"
       "world:state_set('same', world:load_scene('a/b/Level.USDA'))\n"
       "world:state_set('other', world:load_scene('a/c.usd'))",
       {{"first", yes()}, {"same", yes()}, {"other", no()}}},
      {"scene id with a parent segment", "", "world:load_scene('a/../b.usda')", {},
       "load_scene requires a project-relative .usd, .usda, or .usdc scene id without '..'"},
      {"scene id with a leading slash", "", "world:load_scene('/b.usda')", {}, "without '..'"},
      {"scene id with a colon", "", "world:load_scene('c:b.usda')", {}, "without '..'"},
      {"scene id of another kind", "", "world:load_scene('b.png')", {}, "without '..'"},
      {"clip range end before start", "writes = { 'AnimationPlayback' }",
       "world:play_animation_clip_range(world:find_path('/World/A'), 'Run', 10, 5)", {},
       "animation clip end frame must be at or after start frame"},
      {"empty clip name", "writes = { 'AnimationPlayback' }", "world:play_animation(world:find_path('/World/A'), '')",
       {}, "animation clip name must not be empty"},
      {"preloads are queued once per asset and kind", "",
       "world:state_set('a', world:preload_asset(7))\nworld:state_set('b', world:preload_asset(7))\n"
       "world:state_set('c', world:release_asset(7))\nworld:state_set('d', world:preload_asset(''))",
       {{"a", yes()}, {"b", yes()}, {"c", yes()}, {"d", no()}}},
  });
}

TEST(WorldApiRules, QueriesAndViews) {
  run_rules({
      {"Entity needs no declaration", "", "world:state_set('n', world:query_count({ all = { 'Entity' } }))",
       {{"n", num(4)}}},
      {"query lists must be arrays", "", "world:query({ all = 'Entity' })", {}, "query.all must be an array of strings"},
      {"unknown components are named", "", "world:query_count({ any = { 'Mana' } })", {}, "unknown component 'Mana'"},
      {"undeclared components are refused", "", "world:query_count({ none = { 'Light' } })", {},
       "component 'Light' was not declared in schema.reads or schema.writes"},
      {"view needs a name", "", "world:view()", {}, "world:view requires at least one component name"},
      {"view of a marker component", "reads = { 'Transform' }", "world:view('Transform')", {},
       "component 'Transform' is not directly readable; use world:query/has_component for marker components"},
      {"has_component checks the name even for unknown entities", "", "world:has_component('/World/Z', 'Mana')", {},
       "unknown component 'Mana'"},
      {"query yields ascending ids", "",
       "local last, sorted = nil, true\n"
       "for e in world:query({ all = { 'Entity' } }) do\n"
       "  if last and math.ult(e.id, last) then sorted = false end\n"
       "  last = e.id\n"
       "end\n"
       "world:state_set('sorted', sorted)",
       {{"sorted", yes()}}},
  });
}

TEST(WorldApiRules, PhysicsCallbacksReceiveTheCheckedArguments) {
  struct Seen {
    float probe = -1;
    std::array<float, 3> half{};
  };
  static Seen seen;
  seen = {};
  DirectScripts s;
  build_scene(s);
  s.queries.ground = [](void*, RuntimeRegistry&, StableEntityId, float probe) {
    seen.probe = probe;
    return true;
  };
  s.queries.box_sweep = [](void*, RuntimeRegistry&, const std::array<float, 3>&, const std::array<float, 3>& half,
                           const std::array<float, 4>&, const std::array<float, 3>&, StableEntityId, LuaRaycastHit& hit) {
    seen.half = half;
    hit.entity = make_stable_entity_id("C");
    hit.distance = 2;
    return true;
  };
  s.script("m", system_module("m", "reads = { 'RigidBody' }",
                              "world:state_set('ground', world:is_on_ground(world:find_path('/World/A'), -3))\n"
                              "local hit = world:sweep_box({ 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 }, { 0, -1, 0 })\n"
                              "world:state_set('d', hit.distance)\n"
                              "world:is_on_ground(7)"))
      .load();
  s.tick();
  EXPECT_EQ(s.state("ground"), std::optional<LuaValue>(true));
  EXPECT_EQ(s.state("d"), std::optional<LuaValue>(2.0));
  EXPECT_EQ(seen.probe, 0.0f);
  EXPECT_EQ(seen.half, (std::array<float, 3>{0.001f, 0.001f, 0.001f}));
  ASSERT_EQ(s.messages("m").size(), 1u);
  EXPECT_NE(s.messages("m")[0].find("nalvo.Entity expected"), std::string::npos) << s.messages("m")[0];
}

TEST(WorldApiRules, MovementAxisIsClampedThenNormalized) {
  RuntimeInputFrame input;
  input.keyboard_axis = {1, 0};
  input.touch_axis = {1, 1};
  const std::array<float, 2> axis = runtime_movement_axis(input);
  EXPECT_NEAR(axis[0], 0.70710677f, 1e-6f);
  EXPECT_NEAR(axis[1], 0.70710677f, 1e-6f);
}

TEST(WorldApiRules, PhysicsControlAndMovementHelpers) {
  DirectScripts s;
  build_scene(s);
  s.entity("Ball", std::nullopt, {transform_record(0, 0, 0), box_body_record(1)});
  s.input.keyboard_axis = {-1, 0};
  s.input.jump_pressed = true;
  s.script("m", system_module("m", "writes = { 'RuntimeTransform', 'RuntimePhysicsControl' }",
                              "world:set_velocity_2d('/World/A', nil, 5)\n"
                              "world:move_by_input_2d(world:find_path('/World/C'), 2, 0.5)\n"
                              "world:move_by_input(world:find_path('/World/Ball'), { speed = 3 }, 0.5, 4)\n"
                              "world:apply_angular_impulse('/World/Ball', 0, 1, 0)"))
      .load();
  s.tick();
  ASSERT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
  const RuntimePhysicsControl* a = s.registry.try_get<RuntimePhysicsControl>(id_of("A"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->controlled_axes, (std::array<bool, 3>{false, true, true}));
  EXPECT_EQ(a->linear_velocity, (std::array<float, 3>{0, 5, 0}));
  // A kinematic entity moved left turns to -90 degrees about Y and stays on z = 0.
  const RuntimeTransform c = *s.registry.runtime_transform(id_of("C"));
  EXPECT_EQ(c.translation, (std::array<float, 3>{-1, 0, 0}));
  EXPECT_NEAR(c.rotation[0], 0.70710677f, 1e-6f);
  EXPECT_NEAR(c.rotation[2], -0.70710677f, 1e-6f);
  // A dynamic body gets velocities on X and Z and the jump on Y.
  const RuntimePhysicsControl* ball = s.registry.try_get<RuntimePhysicsControl>(id_of("Ball"));
  ASSERT_NE(ball, nullptr);
  EXPECT_EQ(ball->linear_velocity, (std::array<float, 3>{-3, 4, 0}));
  EXPECT_EQ(ball->controlled_axes, (std::array<bool, 3>{true, true, true}));
  EXPECT_TRUE(ball->has_angular_impulse);
  EXPECT_NE(s.registry.try_get<RuntimeStableContactMotion>(id_of("Ball")), nullptr);
  EXPECT_TRUE(s.scripts.consume_immediate_physics_step_request());
  EXPECT_FALSE(s.scripts.consume_immediate_physics_step_request());
}

TEST(WorldApiRules, AnimationCrossFadesAndUvChannels) {
  DirectScripts s;
  build_scene(s);
  s.script("m", system_module("m", "reads = { 'Name' }, writes = { 'AnimationPlayback', 'RuntimeUvAnimation' }",
                              "local a = world:find_path('/World/A')\n"
                              "local step = world:state_add('step')\n"
                              "if step == 1 then\n"
                              "  world:play_animation(a, 'Walk')\n"
                              "  world:tween_uv(a, { offset_v = 1, duration = 2 })\n"
                              "elseif step == 2 then\n"
                              "  world:play_animation(a, 'Walk', 0.5, false)\n"
                              "  world:tween_uv(a, { offset_u = 0.25 })\n"
                              "  world:tween_uv(a, { scale_u = 2, relative = true })\n"
                              "else\n"
                              "  world:play_animation(a, 'Jump', 0.5)\n"
                              "  for e, p in world:view('AnimationPlayback') do world:state_set('alpha', p.transition_alpha) end\n"
                              "end"))
      .load();
  s.tick();
  AnimationPlayback& walk = *s.registry.try_get<AnimationPlayback>(id_of("A"));
  walk.elapsed_seconds = 1.5f;  // as if the world had played it
  s.tick();
  const AnimationPlayback same = *s.registry.try_get<AnimationPlayback>(id_of("A"));
  EXPECT_EQ(same.elapsed_seconds, 1.5f);  // the same clip is not restarted
  EXPECT_FALSE(same.loop);
  const RuntimeUvAnimation uv = *s.registry.try_get<RuntimeUvAnimation>(id_of("A"));
  EXPECT_EQ(uv.offset[0], 0.25f);
  EXPECT_EQ(uv.scale[0], 2.0f);
  EXPECT_EQ(uv.target_offset[1], 1.0f);  // the running V tween is left alone
  EXPECT_EQ(uv.offset_duration_seconds[1], 2.0f);
  EXPECT_TRUE(uv.playing);
  s.tick();
  const AnimationPlayback jump = *s.registry.try_get<AnimationPlayback>(id_of("A"));
  EXPECT_EQ(jump.clip, "Jump");
  EXPECT_EQ(jump.fade_from_clip, "Walk");
  EXPECT_EQ(jump.fade_from_elapsed_seconds, 1.5f);
  EXPECT_EQ(jump.fade_duration_seconds, 0.5f);
  EXPECT_EQ(s.state("alpha"), std::optional<LuaValue>(0.0));
}

TEST(WorldApiRules, LoopSoundsAndUiFlags) {
  DirectScripts s;
  build_scene(s);
  s.entity("Label", std::nullopt, {record("UiText", encode_ui_text_payload(UiText{}))});
  CookedAssetBlob blip;
  blip.asset_id = make_stable_asset_id("blip");
  blip.kind = AssetKind::Sound;
  blip.name = "blip";
  s.assets.emplace(blip.asset_id, blip);
  s.registry.try_get<UiText>(id_of("Label"))->text = "same";
  s.script("m", system_module("m", "writes = { 'UiText' }",
                              "world:set_loop_sound('wind', 'unknown', false)\n"
                              "world:play_sound('blip', 0)\n"
                              "world:state_set('ui', world:ui_set_text('/World/Label', 'same'))"))
      .load();
  s.tick();
  EXPECT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
  EXPECT_EQ(s.scripts.take_sound_requests(), (std::vector<LuaSoundRequest>{{StableAssetId{}, 1.0f, "wind", true, false}}));
  EXPECT_EQ(s.state("ui"), std::optional<LuaValue>(true));
  EXPECT_FALSE(s.scripts.consume_ui_changed());
}

TEST(WorldApiRules, ViewStepsSkipEntitiesDisabledSinceTheCall) {
  DirectScripts s;
  build_scene(s);
  s.script("m", system_module("m", "reads = { 'RuntimeTransform' }",
                              "if not it then\n"
                              "  it = world:view('RuntimeTransform')\n"
                              "  world:set_enabled('/World/C', false)\n"
                              "else\n"
                              "  local names, count = '', 0\n"
                              "  for e in it do names = names .. (e.name or '?'); count = count + 1 end\n"
                              "  world:state_set('names', names); world:state_set('count', count)\n"
                              "end"))
      .load();
  s.tick(0.1f, 2);
  ASSERT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
  EXPECT_EQ(s.number("count"), 3.0);
  EXPECT_EQ(s.text("names").find('C'), std::string::npos) << s.text("names");
}

}  // namespace
}  // namespace nalvo::test
