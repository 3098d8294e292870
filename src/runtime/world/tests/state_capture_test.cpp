// Capture, restore and recording: determinism of the whole tick, restore-and-continue,
// replay from a recording, asset payload modes, and restores that fail and roll back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "nalvo/content/content_key.h"
#include "world_fixture.h"

namespace nalvo {
namespace {

using test::box_body_record;
using test::id_of;
using test::pose;
using test::put;
using test::record;
using test::SceneBuilder;
using test::state_bytes;
using test::transform_record;

// A scene with something of everything the tick moves: bodies, a keyboard-driven body, an
// authored hierarchy with authored motions and a kinematic body in it, and assets. With
// contacts the crates fall onto a floor and onto each other; without, they fly apart in
// free fall, turning, far from anything they could touch.
CookedSceneSnapshot busy_scene(bool with_contacts = true) {
  // Both variants have the same entities except for the floor, so add_runtime_motions and drive
  // work on either of them.
  SceneBuilder scene;
  scene.revision(7);
  if (with_contacts) {
    scene.entity("floor", std::nullopt, {transform_record(0, -0.5f, 0), box_body_record(0, {60, 1, 60})});
  }
  for (int i = 0; i < 6; ++i) {
    // i / 3 is a whole-number division that splits the crates into two rows of three. Crate 4 gets
    // x 0.6 - 0.6 = 0, y 1 + 4.8 = 5.8 and z 0.4. The crates are 1 wide but 0.6 apart in x, and
    // 1.2 apart in height, so they start clear of each other and collide as they come down.
    Transform t = test::at(float(i % 3) * 0.6f - 0.6f, 1.0f + float(i) * 1.2f, float(i / 3) * 0.4f);
    if (!with_contacts) {
      // Crate 4 now starts at (0, 60, 8). Gaps of 8 sideways and 12 in height keep the unit boxes
      // apart, and the differing rotations make turned boxes part of the state.
      t.translation = {float(i % 3) * 8 - 8, 12.0f + float(i) * 12, float(i / 3) * 8};
      t.rotation_radians = {0.3f * float(i), 0.2f, 0.1f};
    }
    scene.entity("crate" + std::to_string(i), std::nullopt,
                 {transform_record(t), box_body_record(1, {1, 1, 1}, 1.0f + float(i))});
  }
  scene.entity("player", std::nullopt,
               {transform_record(5, 1, 0), box_body_record(1, {0.8f, 1.6f, 0.8f}, 70),
                record("KeyboardMove2D", encode_keyboard_move2d_payload({4, {0, 0}}))});
  // From here the entities form the chain hub, arm, hand, lantern, with a motion on the first
  // three links. The pose of the lantern's kinematic body depends on the whole chain, so an error
  // in the order or the phase of one motion reaches physics as well.
  scene.entity("hub", std::nullopt,
               {transform_record(0, 3, -5), record("Spin2D", encode_spin2d_payload({0.3f, 1}))});
  scene.entity("arm", "hub",
               {transform_record(2, 0, 0), record("Orbit2D", encode_orbit2d_payload({0.5f, 0.7f, 0.1f}))});
  scene.entity("hand", "arm",
               {transform_record(0, 1, 0), record("PingPongMotion", encode_ping_pong_motion_payload({2, 0.4f, 1.3f, 0})),
                record("PulseScale", encode_pulse_scale_payload({0.2f, 0.5f, 0.3f}))});
  scene.entity("lantern", "hand", {transform_record(0, 0.5f, 0), box_body_record(2, {0.2f, 0.2f, 0.2f})});
  // The sizes and fill bytes are checked again after restores without payloads, and "rock" has to
  // stay the first asset because a later test changes it by index.
  scene.asset(test::asset_blob("rock", AssetKind::Mesh, 11, Bytes(300, 0x5a)));
  scene.asset(test::asset_blob("song", AssetKind::Sound, 12, Bytes(200, 0x33)));
  return scene.build();
}

// Runtime motions a script would install, on the busy scene.
void add_runtime_motions(RuntimeWorld& world) {
  // The hub already has an authored spin, so the captured state holds authored and runtime motions
  // on the same entity.
  put(world, id_of("hub"), RuntimeTransformOverride{});
  put(world, id_of("hub"), RuntimeOrbitMotion{{0, 3, -5}, {0, 1, 0}, 1.5f, 0.4f, 0});
  put(world, id_of("crate5"), RuntimeTransformOverride{});
  RuntimeTransform lifted;
  lifted.translation = {20, 9, 20};
  // Start and end are the same pose, so the tween puts the crate at (20, 9, 20) without moving it
  // along a path. The determinism test compares the crate's final height with this 9.
  put(world, id_of("crate5"), RuntimeTransformTween{lifted, lifted, 0, 2.0f, 1, true, false, false});
  put(world, id_of("lantern"), RuntimePulseMotion{0.1f, 2, 0});
  put(world, id_of("arm"), RuntimeTransformOverride{});
  put(world, id_of("arm"), RuntimeSpinMotion{{1, 0, 0}, 0.25f});
  RuntimeFollowTarget follow;
  follow.target_id = id_of("player");
  follow.offset = {0, 3, 4};
  follow.response = 3;
  follow.look_at = true;
  // "camera" and "spark" are not in the snapshot; setting a component creates them. A restore must
  // therefore bring back entities that exist at runtime only, not just changes to authored ones.
  world.registry().set_component(id_of("camera"), transform_record(0, 5, 10));
  put(world, id_of("camera"), follow);
  world.registry().set_component(id_of("spark"), transform_record(1, 1, 1));
  put(world, id_of("spark"), RuntimeLifetime{30.0f});
}

// The same frame times and input for every world: tick i always gets the same.
void drive(RuntimeWorld& world, int first_tick, int ticks) {
  // The frame times depend on the absolute tick number, so a run may be split: driving 0 to 20 and
  // then 20 to 320 feeds the same values as driving 0 to 320 at once. Short and long frames are
  // mixed so that the physics accumulator carries differing remainders between ticks.
  static const float frames[] = {1.0f / 60, 1.0f / 30, 0.005f, 1.0f / 60, 0.1f, 0.02f};
  for (int i = first_tick; i < first_tick + ticks; ++i) {
    world.set_keyboard_axis(std::sin(float(i) * 0.013f), std::cos(float(i) * 0.007f));
    if (i % 250 == 0) world.set_jump_pressed(true);
    if (i % 97 == 0) world.set_primary_action(true, true, false);
    world.tick(frames[i % 6]);
  }
}

RuntimeWorld& started(RuntimeWorld& world, bool with_contacts = true) {
  // Loading comes first because the motions are put on entities from the snapshot.
  world.load_snapshot(busy_scene(with_contacts));
  add_runtime_motions(world);
  return world;
}

int long_run_ticks() {
  // A longer run by hand: VESK_WORLD_DETERMINISM_TICKS=100000.
  const char* value = std::getenv("VESK_WORLD_DETERMINISM_TICKS");
  // The frame times average about 0.032 s, so the spark's 30 seconds need roughly 940 ticks. A
  // smaller number set by hand ends before the spark is gone, and the test that checks for its
  // absence then fails.
  return value != nullptr ? std::atoi(value) : 10000;
}

TEST(WorldState, TwoWorldsFedTheSameTicksEndByteIdentical) {
  RuntimeWorld a, b;
  started(a);
  started(b);
  const int ticks = long_run_ticks();
  drive(a, 0, ticks);
  drive(b, 0, ticks);
  // One call to tick counts as one simulation tick whatever its length, including the 0.005 s
  // frames.
  EXPECT_EQ(a.simulation_tick(), std::uint64_t(ticks));
  EXPECT_EQ(state_bytes(a), state_bytes(b));
  // The run did move things: the crates fell and the spark's lifetime ran out.
  EXPECT_LT(pose(a, id_of("crate5")).translation[1], 9.0f);
  EXPECT_FALSE(a.registry().contains(id_of("spark")));
}

TEST(WorldState, CapturingChangesNothingAndARestoreCapturesBitForBit) {
  // Two separate claims are checked at both stops: a restored world encodes to the same bytes, and
  // the captured world goes on as if it had not been captured. The restored world is not driven
  // further, which is why the scene with contacts can be used here.
  for (const int stop_at : {20, 400}) {
    RuntimeWorld never_stopped, captured;
    started(never_stopped);
    started(captured);
    drive(never_stopped, 0, stop_at);
    drive(captured, 0, stop_at);
    const RuntimeStateFrame frame = captured.capture_state();
    const Bytes at_stop = state_bytes(captured);

    RuntimeWorld restored;
    std::string error;
    ASSERT_TRUE(restored.restore_state(frame, &error)) << error;
    EXPECT_EQ(state_bytes(restored), at_stop) << "tick " << stop_at;

    drive(never_stopped, stop_at, 300);
    drive(captured, stop_at, 300);
    EXPECT_EQ(state_bytes(captured), state_bytes(never_stopped)) << "capturing changed the run, tick " << stop_at;
  }
}

// Bodies touching each other carry contact caches the capsule does not hold, so this runs
// on the scene whose bodies never touch: everything else the tick moves is in it.
TEST(WorldState, CaptureRestoreAndContinueEqualsNeverStopping) {
  // The stops lie on both sides of the spark's end near tick 941. Stopping at 400 and driving 600
  // more ticks makes its lifetime run out in the restored world, so the time already used up has
  // to survive the restore. At 2500 the spark is gone and must not come back.
  for (const int stop_at : {20, 400, 2500}) {
    RuntimeWorld never_stopped, captured;
    started(never_stopped, false);
    started(captured, false);
    drive(never_stopped, 0, stop_at);
    drive(captured, 0, stop_at);

    RuntimeWorld restored;
    std::string error;
    ASSERT_TRUE(restored.restore_state(captured.capture_state(), &error)) << error;
    drive(never_stopped, stop_at, 600);
    drive(restored, stop_at, 600);
    EXPECT_EQ(state_bytes(restored), state_bytes(never_stopped)) << "tick " << stop_at;
  }
}

TEST(WorldState, ARecordingReplaysToTheSameEndState) {
  RuntimeWorld original;
  started(original, false);
  original.set_observation_mode(RuntimeObservationMode::Record);
  drive(original, 0, 300);
  // Recording ran from the first tick, so there is a state for exactly tick 180 and not merely an
  // earlier one.
  const std::optional<RuntimeCapsule> checkpoint = original.recorded_state_at_or_before(180);
  ASSERT_TRUE(checkpoint);
  ASSERT_EQ(checkpoint->state.tick, 180u);
  // Payloads the recorder shares between capsules are back in the one handed out.
  for (const CookedAssetBlob& blob : checkpoint->state.asset_blobs) EXPECT_FALSE(blob.compressed_payload.empty());

  RuntimeWorld replay;
  std::string error;
  ASSERT_TRUE(replay.restore_capsule(*checkpoint, &error)) << error;
  // Tick 180 is the state after inputs 0 to 179, so the replay goes on with input 180. Its 120
  // ticks bring it to 300, where the original stopped.
  drive(replay, 180, 120);
  // The replay was not put into recording mode, so the original leaves it before the two are
  // compared.
  original.set_observation_mode(RuntimeObservationMode::Off);
  EXPECT_EQ(state_bytes(replay), state_bytes(original));
}

TEST(WorldState, RecordedStatesAreFoundAtOrBeforeATick) {
  RuntimeWorld world;
  world.load_snapshot(busy_scene());
  drive(world, 0, 5);  // before recording starts
  world.set_observation_mode(RuntimeObservationMode::Record);
  // The inputs 5 to 9 end in ticks 6 to 10. Asking for 5 therefore finds nothing, 8 is an exact
  // match, and 1000 falls back to the newest state, 10.
  drive(world, 5, 5);  // records ticks 6 to 10
  EXPECT_FALSE(world.recorded_state_at_or_before(5));
  EXPECT_EQ(world.recorded_state_at_or_before(8)->state.tick, 8u);
  EXPECT_EQ(world.recorded_state_at_or_before(1000)->state.tick, 10u);
  // Switching recording off drops the states already held; it does not merely stop adding new
  // ones.
  world.set_observation_mode(RuntimeObservationMode::Off);
  EXPECT_FALSE(world.recorded_state_at_or_before(1000));
  // A budget too small for one capsule keeps nothing.
  world.set_observation_mode(RuntimeObservationMode::Record);
  world.set_recording_byte_budget(100);
  drive(world, 10, 3);
  EXPECT_FALSE(world.recorded_state_at_or_before(1000));
}

TEST(WorldState, AssetOrderDoesNotDependOnInsertionHistory) {
  CookedSceneSnapshot forward = busy_scene();
  CookedSceneSnapshot backward = forward;
  std::reverse(backward.assets.begin(), backward.assets.end());
  // One list grows at the end and the other at the front, so backward ends up as the exact reverse
  // of forward: song, rock, extra0 to extra19 against extra19 to extra0, rock, song. Equal
  // captures then show that the order comes from the asset ids.
  for (int i = 0; i < 20; ++i) {
    backward.assets.push_back(test::asset_blob("extra" + std::to_string(i), AssetKind::Texture, 100 + i));
    forward.assets.insert(forward.assets.begin(), test::asset_blob("extra" + std::to_string(i), AssetKind::Texture, 100 + i));
  }
  RuntimeWorld a, b;
  a.load_snapshot(forward);
  b.load_snapshot(backward);
  const RuntimeStateFrame fa = a.capture_state();
  EXPECT_EQ(fa.asset_blobs, b.capture_state().asset_blobs);
  EXPECT_TRUE(std::is_sorted(fa.asset_blobs.begin(), fa.asset_blobs.end(),
                             [](const auto& x, const auto& y) { return x.asset_id.value < y.asset_id.value; }));
  EXPECT_EQ(fa, a.capture_state()) << "capturing twice gives the same frame";
}

TEST(WorldState, PayloadlessCapsulesRestoreAgainstTheAssetsHeld) {
  RuntimeWorld world;
  world.load_snapshot(busy_scene());
  drive(world, 0, 10);
  const RuntimeCapsule light = world.capture_capsule(RuntimeCapsule{}, false);
  for (const CookedAssetBlob& blob : light.state.asset_blobs) EXPECT_TRUE(blob.compressed_payload.empty());
  // Taken at the same tick as the light capsule, this one serves as the expected result with the
  // payloads in place.
  const RuntimeCapsule full = world.capture_capsule(RuntimeCapsule{}, true);

  drive(world, 10, 10);
  std::string error;
  ASSERT_TRUE(world.restore_capsule(light, &error)) << error;
  EXPECT_EQ(world.asset(make_stable_asset_id("rock"))->compressed_payload, Bytes(300, 0x5a));
  // Equality with the full capture shows both that the ten extra ticks were undone and that the
  // missing payloads were filled in from the assets the world already held.
  EXPECT_EQ(world.capture_state(), full.state);

  // An asset whose content changed since the capture stays without payload.
  CookedSceneSnapshot changed = busy_scene();
  // The hash no longer matches the 11 in the capsule, so the bytes held for "rock" must not be
  // used for it. "song" keeps its hash and gets its payload back in the same restore, so the
  // decision is made per asset.
  changed.assets[0].content_hash = 99;
  RuntimeWorld other;
  other.load_snapshot(changed);
  ASSERT_TRUE(other.restore_capsule(light, &error)) << error;
  EXPECT_TRUE(other.asset(make_stable_asset_id("rock"))->compressed_payload.empty());
  EXPECT_EQ(other.asset(make_stable_asset_id("song"))->compressed_payload, Bytes(200, 0x33));
}

TEST(WorldState, CapsuleHeaderIsCompletedAndNamedByItsContent) {
  RuntimeWorld world;
  world.load_snapshot(busy_scene());
  RuntimeCapsule header;
  header.project_id = "p";
  header.workspace = "w";
  RuntimeCapsule capsule = world.capture_capsule(header, false);
  EXPECT_EQ(capsule.format_version, 3u);
  EXPECT_EQ(capsule.build_id, "vesk-engine-0.1.1");
  EXPECT_EQ(capsule.platform, "linux");
  // The value depends on the clock, so its length is checked instead.
  EXPECT_EQ(capsule.created_at.size(), 20u);
  EXPECT_EQ(capsule.project_id, "p");
  const std::string id = capsule.id;
  // The id is a hash of the capsule encoded with an empty id, since a hash cannot cover itself.
  // Leaving the id in place here would give a different key.
  capsule.id.clear();
  EXPECT_EQ(id, sha256_content_key(encode_runtime_capsule(capsule)));

  // Fields the caller has filled in are kept: a preset id is not replaced by the content hash, nor
  // the platform by the default.
  header.id = "preset";
  header.platform = "elsewhere";
  const RuntimeCapsule kept = world.capture_capsule(header, false);
  EXPECT_EQ(kept.id, "preset");
  EXPECT_EQ(kept.platform, "elsewhere");
}

TEST(WorldState, RefusedRestoresLeaveTheWorldAsItWas) {
  RuntimeWorld source;
  started(source);
  drive(source, 0, 30);
  const RuntimeCapsule good = source.capture_capsule(RuntimeCapsule{}, true);

  const auto damaged_component = [&] {
    RuntimeCapsule c = good;
    // The component goes on the last entity, so a restore that applied entities while still
    // checking them would have changed the world before reaching it.
    c.state.entities.back().components.push_back({"RuntimeWarp", 1, {}});
    return c;
  };
  const auto frame_version = [&](std::uint32_t version) {
    RuntimeCapsule c = good;
    c.state.version = version;
    return c;
  };
  const auto capsule_version = [&](std::uint32_t version) {
    RuntimeCapsule c = good;
    c.format_version = version;
    return c;
  };
  const struct {
    const char* label;
    RuntimeCapsule capsule;
    std::string message;
  } cases[] = {
      {"capsule version 0", capsule_version(0), "runtime capsule format is not supported by this build"},
      {"capsule version 4", capsule_version(4), "runtime capsule format is not supported by this build"},
      {"frame version 4", frame_version(4), "runtime state format is not supported by this build"},
      {"frame version 0", frame_version(0), "runtime state format is not supported by this build"},
      {"unknown runtime component", damaged_component(), "unknown runtime component in capsule: RuntimeWarp"},
  };
  for (const auto& c : cases) {
    RuntimeWorld world;
    started(world);
    drive(world, 0, 12);
    // A restore that goes through releases suspended bodies. The suspension still being there
    // afterwards shows that the capsule was refused before anything changed, which equal state
    // bytes alone could not tell from a rollback.
    world.set_physics_suspended_entities({id_of("crate1")});
    const Bytes before = state_bytes(world);
    std::string error;
    EXPECT_FALSE(world.restore_capsule(c.capsule, &error)) << c.label;
    EXPECT_EQ(error, c.message) << c.label;
    EXPECT_EQ(state_bytes(world), before) << c.label;
    EXPECT_EQ(world.physics_suspended_entities().size(), 1u) << c.label << ": nothing was touched";
  }
}

TEST(WorldState, AFailureAfterChangesRollsBackToTheBackup) {
  RuntimeWorld source;
  started(source);
  drive(source, 0, 30);
  const RuntimeStateFrame frame = source.capture_state();

  RuntimeWorld world;
  test::FakeScriptSystem& scripts = test::install_fake_scripts(world);
  started(world);
  // This world stands at tick 12 and the frame at tick 30, so a rollback that did not happen would
  // show in the bytes.
  drive(world, 0, 12);
  const Bytes before = state_bytes(world);
  // One failure hits the restore itself, and the rollback, which restores the scripts too, then
  // succeeds. With two failures the rollback fails as well and both messages are joined; the state
  // is not compared after that.
  scripts.restore_failures_left = 1;
  std::string error;
  EXPECT_FALSE(world.restore_state(frame, &error));
  EXPECT_EQ(error, "script state does not restore");
  EXPECT_EQ(state_bytes(world), before) << "rolled back";

  scripts.restore_failures_left = 2;
  EXPECT_FALSE(world.restore_state(frame, &error));
  EXPECT_EQ(error, "script state does not restore; rollback also failed: script state does not restore");
  scripts.restore_failures_left = 1;
  EXPECT_FALSE(world.restore_state(frame, nullptr)) << "no error text wanted";
}

TEST(WorldState, RestoreReleasesSuspendedBodiesInWorldAndPhysicsAlike) {
  RuntimeWorld world;
  world.load_snapshot(busy_scene());
  drive(world, 0, 3);
  // Captured before the suspension, so the frame describes a world in which both crates have
  // bodies.
  const RuntimeStateFrame frame = world.capture_state();
  world.set_physics_suspended_entities({id_of("crate0"), id_of("crate1")});
  EXPECT_FALSE(world.physics_system().has_body(id_of("crate0")));
  std::string error;
  ASSERT_TRUE(world.restore_state(frame, &error)) << error;
  EXPECT_TRUE(world.physics_suspended_entities().empty());
  EXPECT_TRUE(world.physics_system().has_body(id_of("crate0")));
  // The world's own list is empty by now. Further ticks show whether the physics system still
  // keeps an old one, which would take the body away again.
  drive(world, 3, 2);
  EXPECT_TRUE(world.physics_system().has_body(id_of("crate1"))) << "the physics system no longer suspends it";
}

TEST(WorldState, SuspensionIsHandedOnOnlyWhenItChanges) {
  RuntimeWorld world;
  world.load_snapshot(busy_scene());
  drive(world, 0, 3);
  world.set_physics_suspended_entities({id_of("crate0")});
  EXPECT_FALSE(world.physics_system().has_body(id_of("crate0")));
  // The physics system is not asked again for the same members: a body rebuilt meanwhile
  // (here by a rebuild request) stays.
  world.physics_system().set_suspended_entities(world.registry(), {});
  ASSERT_TRUE(world.physics_system().has_body(id_of("crate0")));
  world.set_physics_suspended_entities({id_of("crate0")});
  EXPECT_TRUE(world.physics_system().has_body(id_of("crate0")));
  // A different set is passed on and replaces the old one: crate1 loses its body, and crate0, no
  // longer a member, keeps its own.
  world.set_physics_suspended_entities({id_of("crate1")});
  EXPECT_TRUE(world.physics_system().has_body(id_of("crate0")));
  EXPECT_FALSE(world.physics_system().has_body(id_of("crate1")));
}

}  // namespace
}  // namespace nalvo
