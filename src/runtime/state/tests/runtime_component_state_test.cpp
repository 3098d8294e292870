/*
 * Checks how an entity's components become typed, versioned byte states, and how restoring a list
 * of such states changes an entity. Tests place components through the raw ECS registry, then use
 * capture both to produce input for a restore and to observe its effect. Hand-built states cover
 * shorter encodings and bad input. A restore treats the list as the complete set, so removable
 * kinds it does not mention disappear. The entity has to exist first: for an unknown id, capture
 * returns nothing and restore does nothing.
 */
#include "nalvo/state/runtime_component_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "state_fixtures.h"

namespace nalvo {
namespace {

// The default of 1 is the version capture writes; tests pass another number where the version is
// meant to be wrong.
RuntimeComponentState state_of(std::string type, Bytes bytes, std::uint32_t version = 1) {
  return RuntimeComponentState{std::move(type), version, std::move(bytes)};
}

class RuntimeComponentStateTest : public ::testing::Test {
 protected:
  // Dereferences the lookup without a check, so the entity must have been created by ensure_entity
  // or add_every_runtime_component before this is called.
  ecs::Entity handle(StableEntityId id) { return *registry.entt_entity(id); }
  // Reaches below capture and restore, so components can be placed and read without going through
  // the code under test.
  ecs::Registry& raw() { return registry.entt_registry(); }

  // gtest builds a new fixture object for each test, so nothing placed here carries over to the
  // next one.
  RuntimeRegistry registry;
  const StableEntityId id{42};
};

TEST_F(RuntimeComponentStateTest, CaptureOfEveryKindIsSortedWithTheDocumentedSizes) {
  test::add_every_runtime_component(registry, id);
  const auto states = capture_runtime_components(registry, id);
  // Listed in the order capture must return, sorted by type name, where a name precedes a longer
  // one that begins with it. RuntimeGroups shows how texts count: 4 for the number of groups, then
  // 4 plus the characters of each name, 4 + 11 + 18 + 12 = 45.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"AnimationPlayback", 76 + 4 + 4},
      {"AudioSource", 15},
      {"KeyboardMove2D", 12},
      {"RuntimeDisabled", 0},
      {"RuntimeDisabledInHierarchy", 0},
      {"RuntimeFollowTarget", 27},
      {"RuntimeGroups", 4 + (4 + 7) + (4 + 14) + (4 + 8)},
      {"RuntimeLifetime", 4},
      {"RuntimeOrbitMotion", 36},
      {"RuntimeParentOverride", 9},
      {"RuntimePhysicsControl", 86},
      {"RuntimePingPongMotion", 24},
      {"RuntimePulseMotion", 12},
      {"RuntimeSpinMotion", 16},
      {"RuntimeTag", 0},
      {"RuntimeTransform", 40},
      {"RuntimeTransformOverride", 40},
      {"RuntimeTransformTween", 95},
      {"RuntimeUvAnimation", 101},
  };
  ASSERT_EQ(states.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(states[i].type, expected[i].first);
    EXPECT_EQ(states[i].version, 1u);
    EXPECT_EQ(states[i].bytes.size(), expected[i].second) << states[i].type;
  }
}

TEST_F(RuntimeComponentStateTest, TransformBytesAreTheTenFloatsInOrder) {
  registry.ensure_entity(id);
  raw().emplace<RuntimeTransform>(handle(id), test::sample_transform(1.0f));
  const auto states = capture_runtime_components(registry, id);
  // ensure_entity alone contributes no state, so the single one is the transform placed here.
  ASSERT_EQ(states.size(), 1u);
  BinaryReader r(states[0].bytes);
  // Ten floats make the 40 bytes. Reading them in sequence reveals two swapped fields with unequal
  // values, which a size check would miss.
  for (float expected : {1.0f, 2.0f, 3.0f, 0.5f, 0.5f, -0.5f, 0.5f, 2.0f, 3.0f, 4.0f}) EXPECT_EQ(read_f32(r), expected);
}

TEST_F(RuntimeComponentStateTest, MarkersCaptureEmptyStatesAndUnknownIdsNothing) {
  registry.ensure_entity(id);
  raw().emplace<RuntimeTag>(handle(id));
  raw().emplace<RuntimeDisabled>(handle(id));
  const auto states = capture_runtime_components(registry, id);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].type, "RuntimeDisabled");
  EXPECT_EQ(states[1].type, "RuntimeTag");
  EXPECT_TRUE(states[0].bytes.empty() && states[1].bytes.empty());
  EXPECT_TRUE(capture_runtime_components(registry, StableEntityId{7}).empty());
}

TEST_F(RuntimeComponentStateTest, CaptureThenRestoreOnAFreshEntityReproducesEveryEncodedField) {
  test::add_every_runtime_component(registry, id);
  const auto states = capture_runtime_components(registry, id);

  // A second registry starts without these components, so a leftover value cannot hide a field
  // that was not restored.
  RuntimeRegistry other;
  other.ensure_entity(id);
  restore_runtime_components(other, id, states);
  EXPECT_EQ(capture_runtime_components(other, id), states);

  const ecs::Registry& r = other.entt_registry();
  const ecs::Entity e = *other.entt_entity(id);
  // Comparing captures covers just what is encoded. Comparing the live components also notices a
  // field of these five kinds that the encoding leaves out.
  EXPECT_EQ(r.get<AnimationPlayback>(e), raw().get<AnimationPlayback>(handle(id)));
  EXPECT_EQ(r.get<RuntimeUvAnimation>(e), raw().get<RuntimeUvAnimation>(handle(id)));
  EXPECT_EQ(r.get<RuntimeFollowTarget>(e), raw().get<RuntimeFollowTarget>(handle(id)));
  EXPECT_EQ(r.get<RuntimeTransformTween>(e), raw().get<RuntimeTransformTween>(handle(id)));
  EXPECT_EQ(r.get<RuntimeGroups>(e), raw().get<RuntimeGroups>(handle(id)));
}

TEST_F(RuntimeComponentStateTest, FieldsOutsideTheEncodingRestoreToTheirDefaults) {
  registry.ensure_entity(id);
  AudioSource audio;
  audio.volume = 0.5f;
  audio.spatial = true;
  audio.min_distance = 3.0f;
  audio.max_distance = 9.0f;
  raw().emplace<AudioSource>(handle(id), audio);
  RuntimePhysicsControl control;
  control.has_character_movement = true;
  control.character_movement = CharacterMovementConfig{0.3f, 0.2f, 0.1f, 35.0f};
  raw().emplace<RuntimePhysicsControl>(handle(id), control);
  RuntimeTransformOverride pose;
  pose.translation = true;
  raw().emplace<RuntimeTransformOverride>(handle(id), pose);

  // Restoring onto the entity just captured shows that a state replaces the whole component. If it
  // were patched field by field, spatial would stay true and max_distance would stay 9 instead of
  // returning to 50.
  restore_runtime_components(registry, id, capture_runtime_components(registry, id));
  const AudioSource& restored_audio = raw().get<AudioSource>(handle(id));
  EXPECT_EQ(restored_audio.volume, 0.5f);
  EXPECT_FALSE(restored_audio.spatial);
  EXPECT_EQ(restored_audio.min_distance, 1.0f);
  EXPECT_EQ(restored_audio.max_distance, 50.0f);
  const RuntimePhysicsControl& restored_control = raw().get<RuntimePhysicsControl>(handle(id));
  EXPECT_FALSE(restored_control.has_character_movement);
  EXPECT_EQ(restored_control.character_movement, CharacterMovementConfig{});
  const RuntimeTransformOverride& restored_pose = raw().get<RuntimeTransformOverride>(handle(id));
  // The three parts read as enabled after the restore, although the test itself switched on just
  // the translation.
  EXPECT_TRUE(restored_pose.translation && restored_pose.rotation && restored_pose.scale);
}

TEST_F(RuntimeComponentStateTest, EmptyListRemovesTheRemovableKindsAndKeepsTheOthers) {
  test::add_every_runtime_component(registry, id);
  // Copies, not references: a reference would follow whatever the restore does to the stored
  // component and compare it with itself.
  const RuntimeTransform transform = raw().get<RuntimeTransform>(handle(id));
  const AudioSource audio = raw().get<AudioSource>(handle(id));
  const KeyboardMove2D move = raw().get<KeyboardMove2D>(handle(id));
  // An empty list is not a no-op. Of the 19 kinds placed, 16 go away; the three that stay must
  // keep their values and not fall back to defaults.
  restore_runtime_components(registry, id, {});
  const auto states = capture_runtime_components(registry, id);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].type, "AudioSource");
  EXPECT_EQ(states[1].type, "KeyboardMove2D");
  EXPECT_EQ(states[2].type, "RuntimeTransform");
  EXPECT_EQ(raw().get<RuntimeTransform>(handle(id)), transform);
  EXPECT_EQ(raw().get<AudioSource>(handle(id)), audio);
  EXPECT_EQ(raw().get<KeyboardMove2D>(handle(id)), move);
}

TEST_F(RuntimeComponentStateTest, BadStatesFailWithTheirMessageAndLeaveTheEntityUntouched) {
  test::add_every_runtime_component(registry, id);
  const auto before = capture_runtime_components(registry, id);
  Bytes transform_bytes = before[15].bytes;  // RuntimeTransform
  // The short rows sit right at the edge: 39 is one byte less than a transform's 40, and 17 is one
  // less than the 18-byte animation accepted further down.
  const struct {
    const char* label;
    std::vector<RuntimeComponentState> states;
    std::string message;
  } cases[] = {
      {"version", {state_of("RuntimeTag", {}, 2)}, "unsupported runtime component version for RuntimeTag: 2"},
      {"unknown", {state_of("RuntimeWobble", {})}, "unknown runtime component in capsule: RuntimeWobble"},
      {"case", {state_of("runtimetag", {})}, "unknown runtime component in capsule: runtimetag"},
      {"trailing", {state_of("RuntimeTag", {1})}, "runtime component has trailing data: RuntimeTag"},
      {"short", {state_of("RuntimeTransform", Bytes(39, 0))}, "cooked binary read exceeded buffer"},
      {"short animation", {state_of("AnimationPlayback", Bytes(17, 0))}, "cooked binary read exceeded buffer"},
      {"groups count", {state_of("RuntimeGroups", {0xFF, 0xFF, 0xFF, 0xFF})}, "cooked binary read exceeded buffer"},
      // A good state first, then a bad one: the good one must not be applied either.
      {"late failure", {state_of("RuntimeTransform", Bytes(40, 0)), state_of("RuntimeLifetime", Bytes(5, 0))},
       "runtime component has trailing data: RuntimeLifetime"},
  };
  for (const auto& c : cases) {
    try {
      // The rows share one fully populated entity, so the restore has to check the whole list
      // before it changes anything. Applying states as they are read would leave a zeroed
      // transform behind in the late failure row.
      restore_runtime_components(registry, id, c.states);
      ADD_FAILURE() << c.label << ": no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.label;
    }
    EXPECT_EQ(capture_runtime_components(registry, id), before) << c.label;
  }
}

TEST_F(RuntimeComponentStateTest, UnknownEntityIgnoresEvenBadStates) {
  // This state has an unknown name and a wrong version, yet nothing is thrown, because the missing
  // entity ends the restore before its states are judged.
  EXPECT_NO_THROW(restore_runtime_components(registry, StableEntityId{5}, {state_of("Nope", {1, 2, 3}, 9)}));
}

TEST_F(RuntimeComponentStateTest, ShorterOlderEncodingsFillDefaults) {
  registry.ensure_entity(id);
  // 4 + 4 + 4 + 4 + 1 + 1 = 18 bytes, ending with loop and playing. The speed and the two clip
  // names are not in it and must come from the defaults.
  BinaryWriter anim;
  anim.write_u32(1);
  anim.write_u32(2);
  write_f32(anim, 24.0f);
  write_f32(anim, 0.5f);
  anim.write_u8(5);  // any nonzero byte is true
  anim.write_u8(0);
  // A u64, four floats and the copy_rotation byte make 25 of the full 27 bytes.
  BinaryWriter follow;
  follow.write_u64(3);
  for (int i = 0; i < 4; ++i) write_f32(follow, 1.0f);
  follow.write_u8(1);
  Bytes follow26 = follow.bytes();
  // Byte 26 is local_offset. look_at would be byte 27, so it still falls back to false.
  follow26.push_back(1);

  restore_runtime_components(registry, id, {state_of("AnimationPlayback", anim.bytes()),
                                            state_of("RuntimeFollowTarget", follow.bytes())});
  const AnimationPlayback& playback = raw().get<AnimationPlayback>(handle(id));
  EXPECT_TRUE(playback.loop);
  EXPECT_FALSE(playback.playing);
  EXPECT_EQ(playback.speed, 1.0f);
  EXPECT_TRUE(playback.clip.empty() && playback.fade_from_clip.empty());
  const RuntimeFollowTarget& target25 = raw().get<RuntimeFollowTarget>(handle(id));
  EXPECT_TRUE(target25.copy_rotation);
  EXPECT_FALSE(target25.local_offset || target25.look_at);

  // The list no longer names AnimationPlayback, so this call removes that component. playback and
  // target25 refer to the earlier contents and must not be read from here on.
  restore_runtime_components(registry, id, {state_of("RuntimeFollowTarget", follow26)});
  const RuntimeFollowTarget& target26 = raw().get<RuntimeFollowTarget>(handle(id));
  EXPECT_TRUE(target26.local_offset);
  EXPECT_FALSE(target26.look_at);
}

TEST_F(RuntimeComponentStateTest, LaterStateOfATypeWins) {
  registry.ensure_entity(id);
  BinaryWriter a, b;
  write_f32(a, 1.0f);
  write_f32(b, 2.0f);
  // Both states are valid, and the 2 seconds of the second replace the 1 second of the first, so
  // list order matters when a type repeats.
  restore_runtime_components(registry, id, {state_of("RuntimeLifetime", a.bytes()), state_of("RuntimeLifetime", b.bytes())});
  EXPECT_EQ(raw().get<RuntimeLifetime>(handle(id)).remaining_seconds, 2.0f);
}

}  // namespace
}  // namespace nalvo
