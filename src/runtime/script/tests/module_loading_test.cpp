// Loading modules: what the loader accepts and the diagnostic for each broken module, the
// prelude's constructors, module names, replacement with init and shutdown, and retries.

#include <gtest/gtest.h>

#include "direct_scripts.h"

namespace nalvo::test {
namespace {

const std::string update_fn = "update = function(world, dt) end";

std::string module_table(const std::string& fields) { return "return { " + fields + " }"; }

TEST(ModuleLoading, BrokenModulesAreRefusedWithTheirDiagnostics) {
  const struct {
    const char* name;
    std::string source;
    std::vector<std::string> messages;
  } cases[] = {
      {"returns nothing", "local x = 1", {"module must return a table"}},
      {"no schema", module_table(update_fn), {"module.schema must be a table"}},
      {"schema without writes",
       module_table("schema = { reads = {} }, " + update_fn),
       {"schema.writes must be an array of component names"}},
      {"Transform written",
       module_table("schema = { reads = {}, writes = { 'Transform' } }, " + update_fn),
       {"component 'Transform' is not writable from scripts"}},
      {"unknown write",
       module_table("schema = { reads = {}, writes = { 'Mana' } }, " + update_fn),
       {"schema.writes contains unknown component 'Mana'"}},
      {"unknown read and a non-string entry",
       module_table("schema = { reads = { 'Mana', true }, writes = {} }, " + update_fn),
       {"schema.reads entries must be strings", "schema.reads contains unknown component 'Mana'"}},
      {"undeclared schedule query component",
       module_table("schema = { reads = {}, writes = {} }, schedule = { query = { all = { 'RigidBody' } } }, " + update_fn),
       {"schedule.query component 'RigidBody' was not declared in schema.reads or schema.writes"}},
      {"unknown schedule query component",
       module_table("schema = { reads = {}, writes = {} }, schedule = { query = { none = { 'Mana' } } }, " + update_fn),
       {"schedule.query contains unknown component 'Mana'"}},
      {"negative interval",
       module_table("schema = { reads = {}, writes = {} }, schedule = { interval = -1 }, " + update_fn),
       {"schedule.interval must be a finite non-negative number"}},
      {"infinite interval",
       module_table("schema = { reads = {}, writes = {} }, schedule = { interval = math.huge }, " + update_fn),
       {"schedule.interval must be a finite non-negative number"}},
      {"boolean interval",
       module_table("schema = { reads = {}, writes = {} }, schedule = { interval = true }, " + update_fn),
       {"schedule.interval must be a number"}},
      {"schedule not a table", module_table("schema = { reads = {}, writes = {} }, schedule = 5, " + update_fn),
       {"module.schedule must be a table"}},
      {"query lists and flag of wrong types",
       module_table("schema = { reads = {}, writes = {} }, schedule = { query = { all = 'Entity', "
                    "include_disabled = 1 } }, " + update_fn),
       {"schedule.query.all must be an array of strings", "schedule.query.include_disabled must be a boolean"}},
      {"no update", module_table("schema = { reads = {}, writes = {} }"), {"module.update must be a function"}},
      {"syntax error", "return {", {"[string \"m\"]:1: unexpected symbol near <eof>"}},
      {"error in the main chunk", "error('refused')", {"[string \"m\"]:1: refused"}},
      {"a source longer than a script may be", "return {} --" + std::string(std::size_t{1} << 20, ' '),
       {"the script's source is 1048588 bytes, more than the 1 MiB a script may be"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectScripts s;
    s.script("m", c.source).load();
    EXPECT_EQ(s.messages("m"), c.messages) << s.diagnostics();
    EXPECT_FALSE(s.scripts.has_modules());
  }
}

TEST(ModuleLoading, AcceptedSchedulesAndDeclarations) {
  DirectScripts s;
  s.script("entity_query", module_table("schema = { reads = {}, writes = {} }, schedule = { query = { all = { 'Entity' }, "
                                        "groups = { 'NotAComponent' } } }, " + update_fn))
      .script("text_interval", module_table("schema = { reads = {}, writes = {} }, schedule = { interval = '2' }, update = "
                                            "function(world) world:state_add('text_interval') end"))
      .load();
  EXPECT_EQ(s.diagnostics(), "");
  s.tick(0.5f, 5);  // clock 0.5 to 2.5: runs at 0.5, then at 2.5
  EXPECT_EQ(s.number("text_interval"), 2.0);
}

TEST(ModuleLoading, PreludeConstructorsDeclareTheirComponents) {
  DirectScripts s;
  s.entity("Hero", std::nullopt, {transform_record(0, 0, 0), script_record("mover")})
      .entity("Other", std::nullopt, {transform_record(0, 0, 0), script_record("mover.extra")})
      .script("mover", "return nalvo.behavior('mover', function(world, entity, dt, script)\n"
                       "  world:translate(entity, 1, 0, 0)\n"
                       "  world:state_add('calls')\n"
                       "end)")
      .script("readonly", "return nalvo.behavior('mover', { writes = {} }, function(world, entity, dt, script)\n"
                          "  world:translate(entity, 1, 0, 0)\n"
                          "end)")
      .script("system", "return nalvo.system('system', { interval = '5' }, function(world, dt) world:state_add('system') end)")
      .script("broken", "return nalvo.system('broken')")
      .load();
  s.tick(0.1f, 2);
  // Only the entity whose Script names exactly "mover" is visited.
  EXPECT_EQ(s.number("calls"), 2.0);
  EXPECT_EQ(s.registry.runtime_transform(id_of("Hero"))->translation[0], 2.0f);
  EXPECT_EQ(s.messages("readonly"),
            (std::vector<std::string>(2, "RuntimeTransform was not declared in schema.writes")));
  // A text interval is not a number to the constructor: the system runs every update.
  EXPECT_EQ(s.number("system"), 2.0);
  ASSERT_EQ(s.messages("broken").size(), 2u);
  EXPECT_NE(s.messages("broken")[0].find("attempt to call a nil value"), std::string::npos);
}

TEST(ModuleLoading, BehavioursSkipDisabledEntities) {
  DirectScripts s;
  s.entity("On", std::nullopt, {transform_record(0, 0, 0), script_record("b")})
      .entity("Off", std::nullopt, {transform_record(0, 0, 0), script_record("b")})
      .script("b", "return nalvo.behavior('b', function(world, entity) world:entity_state_set(entity, 'seen', true) end)")
      .script("switch", system_module("switch", "", "world:set_enabled('/World/Off', false)"))
      .load();
  s.tick();  // Off is disabled at the end of this update
  s.scripts.restore_native_state(LuaNativeState{});
  s.tick();
  const LuaNativeState native = s.scripts.capture_native_state();
  EXPECT_TRUE(native.entity_values.contains(id_of("On")));
  EXPECT_FALSE(native.entity_values.contains(id_of("Off")));
}

TEST(ModuleLoading, ModuleNamesComeFromTheAssetNameOrItsSource) {
  DirectScripts s;
  CookedAssetBlob by_uri = script_asset("ignored", system_module("x", "", "world:state_set('uri', true)"));
  by_uri.name.clear();
  by_uri.source_uri = "scripts/from_uri.lua";
  CookedAssetBlob nameless = script_asset("nameless", "return nil");
  nameless.name.clear();
  nameless.source_uri.clear();
  s.assets.emplace(by_uri.asset_id, by_uri);
  s.assets.emplace(nameless.asset_id, nameless);
  s.load();
  s.tick();
  EXPECT_EQ(s.state("uri"), std::optional<LuaValue>(true));
  EXPECT_EQ(s.scripts.capture_native_state().module_random_states.count("scripts/from_uri.lua"), 1u);
  EXPECT_EQ(s.messages(""), std::vector<std::string>{"script asset is missing a module name"});
}

TEST(ModuleLoading, ReplacingAModuleRunsShutdownThenInitAndAFailedReloadKeepsTheOldOne) {
  const auto version = [](const std::string& tag) {
    return "return { schema = { reads = {}, writes = {} },\n"
           "  init = function(world) world:state_set('log', (world:state_get('log') or '') .. 'init " + tag + ";') end,\n"
           "  shutdown = function(world) world:state_set('log', world:state_get('log') .. 'shutdown " + tag + ";') end,\n"
           "  update = function(world) world:state_set('running', '" + tag + "') end }";
  };
  DirectScripts s;
  s.script("m", version("v1")).load();
  s.tick();
  EXPECT_EQ(s.text("running"), "v1");

  s.script("m", version("v2"));
  s.scripts.apply_patch(s.registry, s.assets, LiveEditPatch{});
  s.tick();
  EXPECT_EQ(s.text("log"), "init v1;shutdown v1;init v2;");
  EXPECT_EQ(s.text("running"), "v2");

  // A broken version is reported once and the running one stays; the same content is not
  // tried again by a live edit.
  s.script("m", "return { schema = {}, update = 5 }");
  s.scripts.apply_patch(s.registry, s.assets, LiveEditPatch{});
  s.scripts.apply_patch(s.registry, s.assets, LiveEditPatch{});
  s.tick();
  EXPECT_EQ(s.text("running"), "v2");
  EXPECT_EQ(s.messages("m"), (std::vector<std::string>{"schema.reads must be an array of component names",
                                                       "schema.writes must be an array of component names",
                                                       "module.update must be a function"}));
  // Loading the snapshot again clears the failure record and retries it.
  s.load();
  EXPECT_EQ(s.messages("m").size(), 3u);
  EXPECT_FALSE(s.scripts.has_modules());
}

TEST(ModuleLoading, UnchangedAssetsKeepTheirModuleAndGlobals) {
  DirectScripts s;
  s.script("m", system_module("m", "", "counter = (counter or 0) + 1\nworld:state_set('counter', counter)")).load();
  s.tick();
  s.scripts.apply_patch(s.registry, s.assets, LiveEditPatch{});
  s.tick();
  EXPECT_EQ(s.number("counter"), 2.0);
  s.load();  // a fresh state: Lua globals start over
  s.tick();
  EXPECT_EQ(s.number("counter"), 1.0);
}

TEST(ModuleLoading, RemovedOrRetypedAssetsUnloadTheirModule) {
  DirectScripts s;
  s.script("a", system_module("a", "", "")).script("b", system_module("b", "", "")).load();
  ASSERT_EQ(s.scripts.capture_native_state().module_random_states.size(), 2u);
  s.assets.erase(make_stable_asset_id("script:a"));
  s.assets.at(make_stable_asset_id("script:b")).kind = AssetKind::Texture;
  s.scripts.apply_patch(s.registry, s.assets, LiveEditPatch{});
  EXPECT_FALSE(s.scripts.has_modules());
}

}  // namespace
}  // namespace nalvo::test
