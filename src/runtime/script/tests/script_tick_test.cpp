// The script tick: module order, schedules, event delivery, and how the queued spawns,
// structural changes, motions and destructions are applied after the modules ran.

#include <gtest/gtest.h>

#include <cmath>

#include "direct_scripts.h"

namespace nalvo::test {
namespace {

TEST(ScriptTick, ModulesRunInByteOrderOfTheirNames) {
  DirectScripts s;
  // The scripts are added out of order, so the expected result cannot come from insertion order.
  // Capital B (0x42) sorts before a (0x61), and "a" comes before "a.b" because it is a prefix of
  // it. World state is shared between modules, which lets each one append its name to the same
  // string.
  for (const char* name : {"b", "a.b", "a", "B"}) {
    s.script(name, system_module(name, "", std::string("world:state_set('order', (world:state_get('order') or '') .. '") +
                                               name + " ')"));
  }
  s.load();
  s.tick();
  EXPECT_EQ(s.text("order"), "B a a.b b ");
}

// A behaviour pays for its own entities alone: with one entity of its own among 30,000 that
// name another module, it runs at every update. Finding its entities by walking every
// Script entity in Lua spent its whole instruction budget before it reached its own.
TEST(ScriptTick, ABehaviourPaysForItsOwnEntitiesAlone) {
  DirectScripts s;
  s.entity("Mine", std::nullopt, {script_record("mine")});
  for (int i = 0; i < 30000; ++i) s.entity("Other" + std::to_string(i), std::nullopt, {script_record("other")});
  // The guard lets the counter rise only for the module's own entity with its own script record,
  // so a call for one of the other entities would not be counted.
  s.script("mine", "return nalvo.behavior('mine', { reads = {}, writes = {} }, function(world, entity, dt, script)\n"
                   "  if entity.path == '/World/Mine' and script.module == 'mine' then world:state_add('runs') end\n"
                   "end)\n");
  s.script("other", system_module("other", "", ""));
  s.load();
  s.tick(0.1f, 3);
  // A module that ran out of its instruction budget would leave a diagnostic, so this is checked
  // along with the count: three updates, one matching entity, three runs.
  EXPECT_EQ(s.diagnostics(), "");
  EXPECT_EQ(s.number("runs"), 3);
}

TEST(ScriptTick, IntervalsSkipMissedUpdatesInsteadOfCatchingUp) {
  DirectScripts s;
  s.script("sys", "return { schema = { reads = {}, writes = {} }, schedule = { interval = 0.5 }, update = function(world)\n"
                  "  world:state_set('at', (world:state_get('at') or '') .. string.format('at %.1f ', world:time()))\n"
                  "end }")
      .load();
  // The ten updates end at 0.2, 0.4 and so on up to 2.0 seconds. The first one runs the module and
  // makes it due at 0.7. It then runs at 0.8, the first update past that time, and is due at 1.2,
  // not 1.3: the next time is counted from the due time, so a late run does not shift the
  // schedule.
  for (int i = 0; i < 10; ++i) s.scripts.tick(s.registry, 0.2f, s.input, s.queries);
  EXPECT_EQ(s.text("at"), "at 0.2 at 0.8 at 1.2 at 1.8 ");
  // After the run at 1.8, which was due at 1.7, the next due time is 2.2, beyond the last update.
  EXPECT_NEAR(s.scripts.capture_native_state().module_next_update_seconds.at("sys"), 2.2, 1e-6);
}

TEST(ScriptTick, AQueryWithoutMatchesSkipsTheUpdateButAdvancesTheSchedule) {
  DirectScripts s;
  s.entity("Lamp", std::nullopt, {transform_record(0, 0, 0)})
      .script("lights", system_module("lights", "reads = { 'Light' }, query = { all = { 'Light' } }, interval = 1",
                                      "world:state_add('ran')"))
      .load();
  // Lamp has a transform but no Light, so the query matches nothing and the body does not run.
  s.tick(0.25f);
  EXPECT_EQ(s.state("ran"), std::nullopt);
  // The due time moves from 0.25 to 1.25 as if the update had run. Without that, a module with no
  // matches would be due again at every tick, and its interval would mean nothing until a match
  // appeared.
  EXPECT_NEAR(s.scripts.capture_native_state().module_next_update_seconds.at("lights"), 1.25, 1e-6);
}

TEST(ScriptTick, QueriesHonourGroupsAndDisabledEntities) {
  DirectScripts s;
  // The time check confines the setup to the first update, at 0.1 seconds; the second is at 0.2.
  // The name z_count sorts after setup, so the counting module runs later in each update, and the
  // counts of the second update are the ones left in the state.
  s.entity("A", std::nullopt, {transform_record(0, 0, 0)})
      .entity("B", std::nullopt, {transform_record(0, 0, 0)})
      .script("setup", system_module("setup", "",
                                     "if world:time() < 0.15 then\n"
                                     "  world:add_to_group('/World/A', 'red'); world:add_to_group('/World/A', 'big')\n"
                                     "  world:add_to_group('/World/B', 'red'); world:set_enabled('/World/B', false)\n"
                                     "end"))
      .script("z_count", system_module("z_count", "",
                                       "world:state_set('red', world:query_count({ groups = { 'red' } }))\n"
                                       "world:state_set('red_big', world:query_count({ groups = { 'red', 'big' } }))\n"
                                       "world:state_set('red_all', world:query_count({ groups = { 'red' }, include_disabled = true }))\n"
                                       "world:state_set('red_one', world:query_count({ groups = { 'red' }, include_disabled = 1 }))"))
      .load();
  s.tick(0.1f, 2);
  // A and B are both in the group red, but B is disabled and is left out by default.
  EXPECT_EQ(s.number("red"), 1.0);
  // An entity must be in all the groups listed. A alone is in both red and big.
  EXPECT_EQ(s.number("red_big"), 1.0);
  EXPECT_EQ(s.number("red_all"), 2.0);
  EXPECT_EQ(s.number("red_one"), 1.0);  // only the boolean true includes disabled entities
}

TEST(ScriptTick, EventsOfOneUpdateAreSeenInTheNextOnly) {
  DirectScripts s;
  // The listener sorts before the speaker, so in the first update it has already counted when the
  // event is emitted. It sees 0, then 1 in the second update, then 0 in the third, because the
  // event has expired by then: "n0n1n0".
  s.script("a_listen", system_module("a_listen", "",
                                     "local n = 0 for e in world:events('hello') do n = n + 1 end\n"
                                     "world:state_set('seen', (world:state_get('seen') or '') .. 'n' .. n)"))
      .script("b_speak", system_module("b_speak", "", "if world:time() < 0.15 then world:emit('hello', true) end"))
      .load();
  s.tick(0.1f, 3);
  EXPECT_EQ(s.text("seen"), "n0n1n0");
  // Events queued by the host between ticks follow the same rule and are delivered in the next
  // update. Names must be non-empty, and one of 129 characters is already too long.
  s.scripts.queue_event("hello", StableEntityId{}, LuaValue(1.0));
  s.scripts.queue_event("", StableEntityId{}, LuaValue(1.0));               // dropped
  s.scripts.queue_event(std::string(129, 'x'), StableEntityId{}, LuaValue(1.0));  // dropped
  s.tick();
  EXPECT_EQ(s.text("seen"), "n0n1n0n1");
}

// A transform read replays the edits queued earlier in the same update, and only those:
// once an update's edits are applied, a later update reads the live pose, whatever the
// host made of it in between. Cases: without an update before, and after an update that
// edited so many other entities that the index of edits is rebuilt.
TEST(ScriptTick, TransformReadsReplayOnlyTheEditsOfTheirOwnUpdate) {
  for (const int crowd : {0, 1500}) {
    SCOPED_TRACE(crowd);
    DirectScripts s;
    s.entity("A", std::nullopt, {transform_record(1, 0, 0)}).entity("B", std::nullopt, {transform_record(2, 0, 0)});
    for (int i = 0; i < crowd; ++i) s.entity("F" + std::to_string(i), std::nullopt, {transform_record(0, 0, 0)});
    // The first update moves only the crowd; with a crowd of 0 the Lua loop runs from 0 to -1,
    // which is no pass at all. The second update edits A and B and reads them back at once. The
    // third reads them before making an edit of its own, then once more after it.
    s.script("m", system_module("m", "writes = { 'RuntimeTransform' }",
                                "local function x(path) return world:get_transform(path).position[1] end\n"
                                "local update = world:state_add('update')\n"
                                "if update == 1 then\n"
                                "  for i = 0, " + std::to_string(crowd - 1) +
                                    " do world:translate('/World/F' .. i, 1, 0, 0) end\n"
                                "elseif update == 2 then\n"
                                "  world:set_transform('/World/A', { position = { 5, 0, 0 } })\n"
                                "  world:translate('/World/B', 10, 0, 0)\n"
                                "  world:state_set('first_a', x('/World/A'))\n"
                                "  world:state_set('first_b', x('/World/B'))\n"
                                "else\n"
                                "  world:state_set('later_a', x('/World/A'))\n"
                                "  world:state_set('later_b', x('/World/B'))\n"
                                "  world:translate('/World/B', 100, 0, 0)\n"
                                "  world:state_set('later_b_moved', x('/World/B'))\n"
                                "end"))
        .load();
    s.tick(0.1f, 2);
    // The edits are still queued when these reads happen, so the values come from replaying them:
    // A is set to 5, and B goes from 2 to 2 + 10 = 12.
    EXPECT_EQ(s.number("first_a"), 5.0);
    EXPECT_EQ(s.number("first_b"), 12.0);
    // By the end of the tick the queued edit has reached the registry, so what the host writes
    // next replaces an applied pose.
    ASSERT_EQ(s.registry.runtime_transform(id_of("A"))->translation[0], 5.0f);
    // The host moves both entities between the updates.
    for (const auto& [name, x] : {std::pair{"A", 7.0f}, std::pair{"B", 20.0f}}) {
      const ecs::Entity e = *s.registry.entt_entity(id_of(name));
      // Writing the component directly bypasses the queue of script edits, so the script system is
      // not told of the move.
      s.registry.entt_registry().get<RuntimeTransform>(e).translation[0] = x;
    }
    s.tick();
    ASSERT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
    // Replaying the previous update's edits over the host's pose would give 5 for A and 30 for B
    // in place of 7 and 20.
    EXPECT_EQ(s.number("later_a"), 7.0);
    EXPECT_EQ(s.number("later_b"), 20.0);
    // The edit of this update is replayed on top of the host's value: 20 + 100 = 120.
    EXPECT_EQ(s.number("later_b_moved"), 120.0);
  }
}

// A view a script keeps and resumes in a later update skips the entities destroyed in
// between, and yields the entity that took over a destroyed one's id.
TEST(ScriptTick, AKeptViewFollowsEntitiesDestroyedAndMadeAgain) {
  for (const bool respawn : {false, true}) {
    SCOPED_TRACE(respawn);
    DirectScripts s;
    for (const char* name : {"A", "B", "C", "D"}) s.entity(name, std::nullopt, {transform_record(1, 0, 0)});
    // The view is stored in a global of the module, which survives between updates, and is not
    // iterated until the third. B and C are destroyed in the meantime, and in the second case a
    // copy of A is made before iteration starts. The names are sorted, so the test does not depend
    // on the order in which the view yields entities.
    s.script("m", system_module("m", "reads = { 'RuntimeTransform' }",
                                std::string("local update = world:state_add('update')\n"
                                            "if update == 1 then\n"
                                            "  kept = world:view('RuntimeTransform')\n"
                                            "  world:destroy('/World/B'); world:destroy('/World/C')\n"
                                            "elseif update == 2 then\n") +
                                    (respawn ? "  world:spawn('/World/A', { path = 'B', position = { 5, 0, 0 } })\n" : "") +
                                    "else\n"
                                    "  local seen = {}\n"
                                    "  for e, t in kept do seen[#seen + 1] = e.path .. '@' .. t.translation_x end\n"
                                    "  table.sort(seen)\n"
                                    "  world:state_set('seen', table.concat(seen, ' '))\n"
                                    "end"))
        .load();
    s.tick(0.1f, 3);
    ASSERT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
    EXPECT_EQ(s.text("seen"), respawn ? "/World/A@1.0 /World/D@1.0 B@5.0" : "/World/A@1.0 /World/D@1.0");
  }
}

// Every call of a module is handed the same world object, so one a script keeps works in
// later updates; anything else in its place is still refused.
TEST(ScriptTick, EveryCallIsHandedTheSameWorld) {
  DirectScripts s;
  s.entity("A", std::nullopt, {transform_record(0, 0, 0)})
      .script("m", system_module("m", "",
                                 "if not kept then kept = world return end\n"
                                 "kept:state_set('same', kept == world)\n"
                                 "local time = world.time\n"
                                 "local ok, message = pcall(time, world:find_path('/World/A'))\n"
                                 "world:state_set('refused', not ok and message:find('nalvo.World expected') ~= nil)"))
      .load();
  s.tick(0.1f, 2);
  ASSERT_TRUE(s.scripts.diagnostics().empty()) << s.diagnostics();
  EXPECT_EQ(s.state("same"), std::optional<LuaValue>(true));
  EXPECT_EQ(s.state("refused"), std::optional<LuaValue>(true));
}

TEST(ScriptTick, SpawnsCopyTheTemplateAndItsChildrenUnderNewPaths) {
  DirectScripts s;
  s.entity("Tree", std::nullopt, {name_record("Tree"), transform_record(1, 0, 0), script_record("x")})
      .entity("TreeLeaf", "Tree", {name_record("Leaf Big"), transform_record(0, 1, 0)})
      .script("spawner", system_module("spawner", "",
                                       "if world:time() > 0.15 then return end\n"
                                       "world:spawn('/World/Tree', { path = '/World/Taken', include_children = true,\n"
                                       "  rotation = { 0, 0, 90 }, scale = 2 })\n"
                                       "world:spawn('/World/Tree', { name = 'Tree' })\n"
                                       "world:destroy('/World/Tree')"))
      .load();
  // Both paths are occupied before the tick: the one the script asks for, and the one the child's
  // copy would be given.
  s.registry.ensure_entity(make_stable_entity_id("/World/Taken"));
  s.registry.ensure_entity(make_stable_entity_id("/Runtime/spawner/Tree_2/Leaf_Big"));
  s.tick();
  // The taken options path falls back to the generated one. The child's path "/World/TreeLeaf"
  // continues the template's without a "/", so the copy is named from the child's sanitized
  // name; that path is taken too, so it gets a suffix.
  const StableEntityId first = make_stable_entity_id("/Runtime/spawner/Tree_2");
  const StableEntityId leaf = make_stable_entity_id("/Runtime/spawner/Tree_2/Leaf_Big_2");
  const StableEntityId second = make_stable_entity_id("/Runtime/spawner/Tree_3");
  ASSERT_TRUE(s.registry.contains(first)) << s.diagnostics();
  ASSERT_TRUE(s.registry.contains(leaf));
  ASSERT_TRUE(s.registry.contains(second));
  EXPECT_EQ(s.registry.parent(leaf), std::optional(first));
  EXPECT_EQ(s.registry.try_get<Script>(first), nullptr);  // scripts are left out unless asked for
  const Transform placed = *s.registry.transform(first);
  // The options set no position, so the template's (1, 0, 0) is kept. The rotation is given in
  // degrees and stored in radians, 90 becoming about 1.5708, and the single number 2 scales all
  // three axes.
  EXPECT_EQ(placed.translation, (std::array<float, 3>{1, 0, 0}));
  EXPECT_NEAR(placed.rotation_radians[2], 1.5707963f, 1e-6f);
  EXPECT_EQ(placed.scale, (std::array<float, 3>{2, 2, 2}));
  // Destruction runs last, so spawning a template destroyed in the same update still works.
  EXPECT_FALSE(s.registry.contains(id_of("Tree")));
  const LuaEntityMutations mutations = s.scripts.take_entity_mutations();
  // Spawned entities are listed in the order of the calls, with a parent ahead of its child. The
  // second spawn did not ask for children, so it adds one entry.
  EXPECT_EQ(mutations.spawned, (std::vector<StableEntityId>{first, leaf, second}));
  // Destroying Tree takes its child along, and both are listed, the parent first.
  EXPECT_EQ(mutations.destroyed, (std::vector<StableEntityId>{id_of("Tree"), id_of("TreeLeaf")}));
  // The counter stands at the last number used in a generated path, Tree_3. It is part of the
  // captured state, so numbering can continue after a restore.
  EXPECT_EQ(s.scripts.capture_native_state().spawn_counter, 3u);
}

TEST(ScriptTick, ReparentingRefusesCyclesAndCanKeepTheWorldPose) {
  DirectScripts s;
  s.entity("Root", std::nullopt, {transform_record(10, 0, 0)})
      .entity("Child", "Root", {transform_record(1, 0, 0)})
      .entity("Other", std::nullopt, {transform_record(0, 5, 0)})
      .script("r", system_module("r", "",
                                 "if world:time() > 0.15 then return end\n"
                                 "world:state_set('cycle', world:reparent('/World/Root', '/World/Child'))\n"
                                 "world:state_set('self', world:reparent('/World/Root', '/World/Root'))\n"
                                 "world:state_set('keep', world:reparent('/World/Child', '/World/Other'))\n"
                                 "world:state_set('plain', world:reparent('/World/Other', nil, nil))"))
      .load();
  s.tick();
  EXPECT_EQ(s.state("cycle"), std::optional<LuaValue>(false));
  EXPECT_EQ(s.state("self"), std::optional<LuaValue>(false));
  EXPECT_EQ(s.registry.parent(id_of("Root")), std::nullopt);
  EXPECT_EQ(s.registry.parent(id_of("Child")), std::optional(id_of("Other")));
  // Child stays at world (11, 0, 0) under Other at (0, 5, 0).
  EXPECT_EQ(s.registry.runtime_transform(id_of("Child"))->translation, (std::array<float, 3>{11, -5, 0}));
  const RuntimeParentOverride* original = s.registry.try_get<RuntimeParentOverride>(id_of("Child"));
  ASSERT_NE(original, nullptr);
  // The authored parent is remembered beside the new one.
  EXPECT_EQ(original->original_parent, id_of("Root"));
  const LuaEntityMutations mutations = s.scripts.take_entity_mutations();
  // The refused requests leave no trace, so Root is not listed. Other is listed although it had no
  // parent before and was given none.
  EXPECT_EQ(mutations.hierarchy_changed, (std::vector<StableEntityId>{id_of("Child"), id_of("Other")}));
  // A changed parent also asks for the physics body to be rebuilt, for the same entities in the
  // same order.
  EXPECT_EQ(mutations.body_rebuild, mutations.hierarchy_changed);
}

TEST(ScriptTick, TransformCommandsSteerDynamicBodiesThroughTheirControl) {
  DirectScripts s;
  // Ball has a physics body and Prop has none; that difference decides how a transform command is
  // carried out.
  s.entity("Ball", std::nullopt, {transform_record(0, 1, 0), box_body_record(1)})
      .entity("Prop", std::nullopt, {transform_record(0, 1, 0)})
      .script("t", system_module("t", "writes = { 'RuntimeTransform' }",
                                 "if world:time() > 0.15 then return end\n"
                                 "world:set_transform('/World/Ball', { scale = 3 })\n"
                                 "world:set_transform('/World/Prop', { position = { 4, 0, 0 } })"))
      .load();
  s.tick();
  // A change of scale alone sets no target position or rotation, so no control component is
  // created.
  EXPECT_EQ(s.registry.try_get<RuntimePhysicsControl>(id_of("Ball")), nullptr);
  const LuaEntityMutations mutations = s.scripts.take_entity_mutations();
  // The new scale is reported for the entity with a body. Prop was only moved, and it is not
  // listed.
  EXPECT_EQ(mutations.rescaled, std::vector<StableEntityId>{id_of("Ball")});

  s.script("t", system_module("t", "writes = { 'RuntimeTransform' }",
                              "world:translate('/World/Ball', 2, 0, 0)\nworld:rotate('/World/Ball', 0, 90, 0)"));
  // The patch itself is empty. Applying it makes the system look at the assets again, where the
  // content hash of the replaced source has changed, so the new module is loaded before the next
  // tick.
  s.scripts.apply_patch(s.registry, s.assets, LiveEditPatch{});
  s.tick();
  const RuntimePhysicsControl* control = s.registry.try_get<RuntimePhysicsControl>(id_of("Ball"));
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(control->has_target_position);
  // The target is absolute: the body's position (0, 1, 0) plus the step (2, 0, 0).
  EXPECT_EQ(control->target_position, (std::array<float, 3>{2, 1, 0}));
  EXPECT_TRUE(control->has_target_rotation);
  // A turn of 90 degrees about y has sin(45°) = 0.7071 as its y part. Finding it at index 2 shows
  // that the quaternion is stored with w first.
  EXPECT_NEAR(control->target_rotation[2], 0.70710677f, 1e-5f);
}

TEST(ScriptTick, DisablingMarksTheSubtreeAndEnablingClearsIt) {
  DirectScripts s;
  s.entity("Top", std::nullopt, {transform_record(0, 0, 0)})
      .entity("Mid", "Top", {transform_record(0, 0, 0)})
      .entity("Low", "Mid", {transform_record(0, 0, 0)})
      .script("toggle", system_module("toggle", "", "world:set_enabled('/World/Top', world:time() > 0.15)"))
      .load();
  s.tick();
  for (const char* name : {"Top", "Mid", "Low"}) {
    EXPECT_NE(s.registry.try_get<RuntimeDisabledInHierarchy>(id_of(name)), nullptr) << name;
  }
  s.tick();
  for (const char* name : {"Top", "Mid", "Low"}) {
    // Enabling removes the marker component itself, so code may test for its presence without
    // looking at a value.
    EXPECT_EQ(s.registry.try_get<RuntimeDisabledInHierarchy>(id_of(name)), nullptr) << name;
  }
}

TEST(ScriptTick, ComponentHandlesDoNotOutliveTheirCall) {
  DirectScripts s;
  s.entity("A", std::nullopt, {transform_record(0, 0, 0)})
      .script("h", system_module("h", "reads = { 'RuntimeTransform' }",
                                 "if kept then local x = kept.translation_x end\n"
                                 "for e, t in world:view('RuntimeTransform') do kept = t end"))
      .load();
  s.tick(0.1f, 2);
  // Exactly one message is expected: the first update, which used its handles while they were
  // valid, reports nothing.
  EXPECT_EQ(s.messages("h"), std::vector<std::string>{"RuntimeTransform component is no longer valid"});
}

TEST(ScriptTick, NativeStateIsCapturedAndRestored) {
  // The module touches several kinds of saved state: world values, values of an entity, a timer,
  // the random generator and, through its interval, the schedule. A new kind of state should be
  // used here too, or the comparisons below will not cover it.
  const std::string source = system_module("m", "interval = 0.3",
                                           "world:state_add('n')\nworld:entity_state_set('/World/A', 'k', 'v')\n"
                                           "world:after('later', 5)\nworld:state_set('r', nalvo.random())");
  DirectScripts first;
  first.entity("A", std::nullopt, {transform_record(0, 0, 0)}).script("m", source).load();
  first.tick(0.1f, 4);
  const LuaNativeState captured = first.scripts.capture_native_state();
  // With an interval of 0.3 the module runs at 0.1 and 0.4 seconds, so four ticks give two runs.
  // World values are stored under the prefix "global:".
  EXPECT_EQ(captured.world_values.at("global:n"), LuaValue(2.0));
  EXPECT_EQ(captured.entity_values.at(id_of("A")).at("k"), LuaValue(std::string("v")));
  // Timer keys start with the module's name, which keeps timers of the same name in different
  // modules apart.
  EXPECT_TRUE(captured.timers.contains("m:timer:later"));
  EXPECT_NEAR(captured.elapsed_seconds, 0.4, 1e-6);

  DirectScripts second;
  second.entity("A", std::nullopt, {transform_record(0, 0, 0)}).script("m", source).load();
  second.scripts.restore_native_state(captured);
  // Capturing straight after the restore, without a tick, shows that nothing is lost or added on
  // the way in.
  EXPECT_EQ(second.scripts.capture_native_state(), captured);
  // Equal state at one moment is not enough, so both worlds run on. The module is next due near
  // 0.7 seconds, the last of these ticks, where it draws another random number; the captures match
  // only if the schedule and the generator were restored as well.
  first.tick(0.1f, 3);
  second.tick(0.1f, 3);
  EXPECT_EQ(second.scripts.capture_native_state(), first.scripts.capture_native_state());
}

TEST(ScriptTick, RandomNumbersFollowXorshiftFromOne) {
  DirectScripts s;
  s.script("a", system_module("a", "", "world:state_set('a', nalvo.random())"))
      .script("b", system_module("b", "", "world:state_set('b', nalvo.random())"))
      .load();
  s.tick();
  // The same steps as the module's generator, in 32-bit arithmetic. From 1, the first shift gives
  // 8193, the second changes nothing because 8193 >> 17 is 0, and the third gives 270369. Dividing
  // by 4294967295, the largest 32-bit value, maps the result to at most 1.
  std::uint32_t x = 1;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  EXPECT_EQ(s.number("a"), x / 4294967295.0);
  // Each module has a generator of its own, starting from 1. With a shared one, b would get the
  // second number of the sequence.
  EXPECT_EQ(s.number("b"), s.number("a"));
  LuaNativeState zeroed = s.scripts.capture_native_state();
  // Xorshift maps 0 to 0, so a generator left at 0 would yield nothing but zeros. Counting it as 1
  // makes the next number the first of the sequence again.
  zeroed.module_random_states["a"] = 0;  // 0 counts as 1
  s.scripts.restore_native_state(zeroed);
  s.tick();
  EXPECT_EQ(s.number("a"), x / 4294967295.0);
}

TEST(ScriptTick, ResetUndoesTheScriptsAndStartsThemOver) {
  DirectScripts s;
  s.entity("Box", std::nullopt, {transform_record(0, 0, 0)})
      .entity("Holder", std::nullopt, {transform_record(0, 0, 0)})
      .script("m", system_module("m", "",
                                 "if world:state_get('done') then return end\n"
                                 "world:state_set('done', true)\n"
                                 "world:spawn('/World/Box')\n"
                                 "world:reparent('/World/Box', '/World/Holder')\n"
                                 "world:add_to_group('/World/Holder', 'g')"))
      .load();
  s.tick();
  // This must hold before the reset, or the check that Box has no parent afterwards would prove
  // nothing.
  ASSERT_EQ(s.registry.parent(id_of("Box")), std::optional(id_of("Holder")));
  s.scripts.reset(s.registry, s.assets);
  EXPECT_EQ(s.registry.entity_ids().size(), 2u);  // the spawned copy is gone
  // Box goes back to its authored place, which is at the top without a parent.
  EXPECT_EQ(s.registry.parent(id_of("Box")), std::nullopt);
  EXPECT_EQ(s.registry.try_get<RuntimeGroups>(id_of("Holder")), nullptr);
  EXPECT_EQ(s.state("done"), std::nullopt);
  s.tick();
  // With "done" gone the module spawns its copy again: Box, Holder and the copy make three.
  EXPECT_EQ(s.registry.entity_ids().size(), 3u);
}

TEST(ScriptTick, WarningsAreReportedOncePerMessageAndBounded) {
  DirectScripts s;
  // The script produces 301 different messages, "missing" and 300 numbered ones, and repeats them
  // in a second update. Repeats add nothing, and the list stops at 256.
  s.script("w", system_module("w", "",
                              "world:play_sound('missing')\nworld:play_sound('missing')\n"
                              "for i = 1, 300 do world:play_sound('missing' .. i) end"))
      .load();
  s.tick(0.1f, 2);
  const auto& all = s.scripts.diagnostics();
  // The size must hold before front() is used below, since calling it on an empty list is
  // undefined.
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.front().severity, 1u);
  // The first warning is still at the front, so reaching the limit does not push out the oldest
  // entries.
  EXPECT_EQ(all.front().message,
            "world:play_sound could not resolve sound asset 'missing'; use a registered sound asset id, name, path, or "
            "project-relative source path");
  // A sound that cannot be resolved ends as a warning; no request for it is passed on to the host.
  EXPECT_TRUE(s.scripts.take_sound_requests().empty());
}

}  // namespace
}  // namespace nalvo::test
