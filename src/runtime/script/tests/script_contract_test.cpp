// The scripting contract tools: the text validator's findings, offline validation of a
// cooked snapshot, the contract document and the reference.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "nalvo/script/lua_script_contract.h"
#include "script_fixture.h"
#include "script_objects.h"

namespace nalvo::test {
namespace {

using Findings = std::vector<std::string>;

TEST(ContractValidator, FindingsForBrokenSources) {
  const struct {
    const char* name;
    std::string source;
    Findings findings;
  } cases[] = {
      {"a clean behaviour",
       "return nalvo.behavior('m', { writes = { 'RuntimeTransform' } }, function(world, entity, dt, script)\n"
       "  local t = world:get_transform(entity)\n"
       "  world:set_transform(entity, { position = { t.position[1] + script.speed * dt, 0, 0 } })\n"
       "end)\n",
       {}},
      {"require of nalvo, even inside a comment",
       "-- local nalvo = require(\"nalvo\")\nreturn nalvo.system('m', function(world) end)",
       {"line 1: nalvo is a prebound Vesk runtime global; do not call require(\"nalvo\"). Start the module with return "
        "nalvo.behavior(...) or return nalvo.system(...)."}},
      {"Transform in a writes list",
       "return nalvo.system('m', {\n  reads = {},\n  writes = { \"Transform\" },\n}, function(world) end)",
       {"line 3: Transform is authored OpenUSD data and is not script-writable. Declare \"RuntimeTransform\" in "
        "schema.writes for world:set_transform(), translate(), rotate(), scale_by(), or native transform jobs."}},
      {"assignment to the script argument",
       "return nalvo.behavior('m', function(world, entity, dt, props)\n"
       "  if props.speed == 3 then return end\n"
       "  props.speed = 3\n"
       "  props['speed'] = 4\n"
       "end)",
       {"line 3: the nalvo.behavior script argument exposes read-only authored Script properties and is rebuilt for "
        "every callback. Use world:state_get/state_set for shared persistent state or "
        "world:entity_state_get/entity_state_set for per-entity persistent state."}},
      {"unknown methods in code but not in comments, once per line",
       "world:fly() world:fly()\n-- world:teleport()\nlocal s = 'world:warp()'\nworld:fly()",
       {"line 1: unknown World method world:fly(). Request the relevant vesk_inspect.luaTopics and use a documented "
        "World method before writing.",
        "line 4: unknown World method world:fly(). Request the relevant vesk_inspect.luaTopics and use a documented "
        "World method before writing."}},
      {"UI method without its component declared",
       "world:ui_set_text(e, 'x')\nworld:tween_uv(e, {})\nlocal w = { writes = { 'RuntimeUvAnimation' } }",
       {"line 1: world:ui_set_text() requires \"UiText\" in schema.writes. Add the component before writing the script."}},
      {"dot call", "myworld.x = 1\nworld.translate(e, 1, 0, 0)",
       {"line 2: World methods use ':'; write world:translate(...) instead of world.translate(...)."}},
      {"input fields",
       "local i = world:input()\nlocal a = i.x\nlocal b = i.jump\nlocal c = i.fire\nlocal d = i.move_y\n"
       "local e = world:input().jumpPressed",
       {"line 2: Lua input uses input.move_x, or use world:input_axis(); playtest x/y fields are not Lua table field "
        "names.",
        "line 3: Lua input uses input.jump_pressed (snake_case), or call world:jump_pressed(). The playtest field is "
        "jump and runtime inspection reports jumpPressed.",
        "line 4: unknown world:input() field i.fire. Request vesk_inspect.luaTopics=[\"input\"] for the exact snake_case "
        "fields.",
        "line 6: Lua input uses input.jump_pressed (snake_case), or call world:jump_pressed(). The playtest field is "
        "jump and runtime inspection reports jumpPressed."}},
      {"transform fields",
       "local t = world:get_transform(e)\nlocal x = t.position.x\nlocal w = t.rotation_quaternion.w\n"
       "local p = t.translation\nlocal q = t.pose",
       {"line 2: t.position is a 1-based numeric Lua array; use [1], [2], [3] instead of .x.",
        "line 3: t.rotation_quaternion is a 1-based numeric Lua array; use [1], [2], [3], [4] instead of .w.",
        "line 4: t.position is the transform position field; get_transform does not return translation. Request "
        "vesk_inspect.luaTopics=[\"transform\"] for the exact table shape.",
        "line 5: unknown transform field t.pose. get_transform returns position, rotation_quaternion, and scale."}},
      {"direct transform reads",
       "local y = world:get_world_transform(e).scale.y\nlocal z = world:get_transform(e).translation",
       {"line 1: get_transform().scale is a 1-based numeric Lua array; use numeric indexes instead of .y.",
        "line 2: world:get_transform(...).position is the transform position field; get_transform does not return "
        "translation. Request vesk_inspect.luaTopics=[\"transform\"] for the exact table shape."}},
      {"velocity fields", "local v = world:get_linear_velocity(e)\nprint(v.x, v[2])",
       {"line 2: v is a 1-based numeric Lua array; use [1], [2], [3] instead of .x."}},
  };
  for (const auto& c : cases) {
    // All cases share one assertion, so the case name is what tells a reader of a failure which
    // source went wrong.
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so a missing, extra, reordered or reworded finding fails the case.
    // A change to a message in the validator has to be made here too.
    EXPECT_EQ(validate_lua_script_contract(c.source), c.findings);
  }
}

TEST(ContractValidator, KnowsEveryRegisteredWorldMethod) {
  const std::vector<std::string> registered = registered_world_method_names();
  // The exact count makes adding or removing a registered method a deliberate change, since this
  // number must follow it.
  EXPECT_EQ(registered.size(), 94u);
  // A set drops duplicates, so the two sizes differ as soon as one name is registered twice.
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()).size(), registered.size());
  for (const std::string& method : registered) {
    // The generated call has no arguments and no schema around it, so other findings, such as a
    // component that is not declared, may turn up. They are tolerated; the one failure is a
    // registered method that the validator calls unknown.
    for (const std::string& finding : validate_lua_script_contract("world:" + method + "()")) {
      EXPECT_EQ(finding.find("unknown World method"), std::string::npos) << finding;
    }
  }
}

TEST(ContractValidator, IdentifierAfterSkipsWhiteSpace) {
  // Offset 6 is the first character after "world:", whose colon sits at index 5. The blanks, tab
  // and newline before the name are skipped, and the name ends at the parenthesis.
  EXPECT_EQ(lua_identifier_after("world: \t\n spawn_effect(", 6), "spawn_effect");
  EXPECT_EQ(lua_identifier_after("world:(", 6), "");
  // Here the offset equals the length of the text, so there is nothing left to read and the result
  // is empty, as it is when a parenthesis comes first.
  EXPECT_EQ(lua_identifier_after("world:", 6), "");
  // Digits and underscores belong to an identifier: from offset 2 the name runs through b9_c and
  // stops at the plus sign.
  EXPECT_EQ(lua_identifier_after("a.b9_c+", 2), "b9_c");
}

TEST(ContractValidator, LargeSourcesAreCheckedQuickly) {
  // Linear-time matching: a megabyte of code with an unclosed behaviour call stays cheap.
  std::string source = "return nalvo.behavior('m', ";
  // The opening parenthesis of the behaviour call is never closed, so a search for its end can run
  // through all 20,000 lines. Each line also holds a method call and a comment, which gives the
  // other rules work to do.
  for (int i = 0; i < 20000; ++i) source += "local x" + std::to_string(i) + " = world:time() -- note\n";
  const Findings findings = validate_lua_script_contract(source);
  // world:time() is a known method, and a call left open is no finding in itself, so the list
  // stays empty.
  EXPECT_TRUE(findings.empty());
}

// The single entity, Box, always names the module "mover", whatever assets are passed in. An asset
// with another name, such as "corrupt", is therefore in the snapshot without an entity that uses
// it.
CookedSceneSnapshot snapshot_with(const std::vector<CookedAssetBlob>& scripts) {
  SceneBuilder scene;
  scene.entity("Box", std::nullopt, {transform_record(0, 0, 0), script_record("mover")});
  for (const CookedAssetBlob& script : scripts) scene.asset(script);
  return scene.build();
}

TEST(SnapshotValidation, AcceptsWorkingScriptsAndKeepsTheirWarnings) {
  // The snapshot is run for two steps of 0.1 seconds. The unresolved sound is requested in both,
  // but the same warning is kept once, hence the single diagnostic below.
  const LuaScriptValidationResult result = LuaScriptSystem::validate_snapshot(
      snapshot_with({script_asset("mover", "return nalvo.behavior('mover', function(world, entity, dt)\n"
                                           "  world:translate(entity, dt, 0, 0)\n  world:play_sound('nothing')\nend)")}),
      {0.1f, 0.1f});
  EXPECT_TRUE(result.accepted);
  ASSERT_EQ(result.diagnostics.size(), 1u);
  // Severity 1 is a warning: it is reported in diagnostics, but it neither rejects the snapshot
  // nor appears in errors.
  EXPECT_EQ(result.diagnostics[0].severity, 1u);
  EXPECT_TRUE(result.errors.empty());
}

TEST(SnapshotValidation, RejectsTextRuleFindingsRunErrorsAndBadPayloads) {
  CookedAssetBlob corrupt = script_asset("corrupt", "return {}");
  // Three bytes that are no zlib stream replace the payload, so the failure comes from
  // decompression, before there is any Lua text to check.
  corrupt.compressed_payload = {1, 2, 3};
  const struct {
    const char* name;
    std::vector<CookedAssetBlob> scripts;
    // One string holds all the lines of a failing module, each written as "module: message" and
    // ended by a newline. The update error appears twice because both steps run the module again.
    // The text rule case expects its finding alone, with no run error after it.
    std::string errors;
  } cases[] = {
      {"text rule",
       {script_asset("mover", "return nalvo.system('mover', function(world) world.emit('x') end)")},
       "mover: line 1: World methods use ':'; write world:emit(...) instead of world.emit(...).\n"},
      {"error during an update",
       {script_asset("mover", "return nalvo.system('mover', function(world, dt)\n  error('boom')\nend)")},
       "mover: [string \"mover\"]:2: boom\nmover: [string \"mover\"]:2: boom\n"},
      {"load error", {script_asset("mover", "return 1")}, "mover: module must return a table\n"},
      {"payload", {corrupt}, "corrupt: zlib failed to decompress cooked asset payload\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LuaScriptValidationResult result = LuaScriptSystem::validate_snapshot(snapshot_with(c.scripts), {0.1f, 0.1f});
    EXPECT_FALSE(result.accepted);
    // The braces build a list of one element, so several messages of one module must arrive joined
    // in a single entry.
    EXPECT_EQ(result.errors, std::vector<std::string>{c.errors});
  }
}

// The JSON document as Python's json module reads it, reduced to the top-level keys in
// order; a parse error yields its message.
std::string python_top_level_keys(const std::string& json) {
  const std::string path = ::testing::TempDir() + "/lua_contract.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it. Going through a file also keeps the quotes in the JSON away from
  // the shell.
  std::ofstream(path) << json;
  // Python dictionaries keep insertion order, so the first printed line shows the keys as the
  // document orders them. Standard error is joined to the output, so a traceback ends up in the
  // returned string and in the failure message.
  const std::string command =
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); print(','.join(d.keys())); "
      "print(len(d['compositionPatterns']), len(d['authoringRules']), len(d['nonGoals']), d['contract'], "
      "d['version'], sorted(d['schemaRequirements']['RigidBody'].keys())[0])\" '" +
      path + "' 2>&1";
  std::string out;
  // If the pipe cannot be opened the result stays empty, which fails the comparison in the caller.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

TEST(ContractDocument, IsJsonWithTheContractStructure) {
  // The second line reads as 6 composition patterns, 11 authoring rules, 4 non-goals, the contract
  // name, version 1 and the first RigidBody key in sorted order. Adding a rule or a top-level key
  // to the document means updating this text.
  EXPECT_EQ(python_top_level_keys(lua_script_api_contract_json()),
            "accepted,contract,version,principle,module,inputContract,world,schemaRequirements,compositionGuidance,"
            "transformContract,authoringLifecycle,compositionPatterns,authoringRules,verificationPattern,nonGoals\n"
            "6 11 4 vesk-lua-api 1 readsRequiredFor\n");
}

TEST(ContractDocument, ReferenceHasItsSections) {
  const std::string reference = LuaScriptSystem::scripting_reference();
  // This takes the text up to the first newline, so the title must be the whole first line.
  EXPECT_EQ(reference.substr(0, reference.find('\n')), "# Nalvo Lua Scripting Reference");
  for (const char* section : {"Module forms:", "Allowed components:", "ECS queries and hierarchy:",
                              "Lifecycle, state, and timing:", "Transforms and native motion:", "Input and physics:",
                              "Animation, audio, and streaming:", "Guardrails:", "nalvo:prop:"}) {
    // Presence is checked, not order, so sections may move within the reference without failing
    // here.
    EXPECT_NE(reference.find(section), std::string::npos) << section;
  }
}

}  // namespace
}  // namespace nalvo::test
