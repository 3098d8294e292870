#include "nalvo/payloads/component_payloads.h"

#include <gtest/gtest.h>

#include "payload_test_support.h"

namespace nalvo {
namespace {

using test::cut;
using test::error_of;
using test::kReadExceeded;

template <typename Record, typename Encode, typename Decode>
void expect_round_trip(const Record& record, Encode encode, Decode decode, std::size_t expected_size) {
  const Bytes payload = encode(record);
  EXPECT_EQ(payload.size(), expected_size);
  EXPECT_EQ(decode(payload), record);
  // No plain payload rejects bytes a newer writer appended.
  EXPECT_EQ(decode(test::with_extra_byte(payload, 0x5A)), record);
}

TEST(ComponentPayloads, EveryRecordRoundTrips) {
  expect_round_trip(Name{"Player One"}, encode_name_payload, decode_name_payload, 14);
  expect_round_trip(Script{"game/player.lua", {{"speed", "number", "4.5"}, {"label", "string", ""}}},
                    encode_script_payload, decode_script_payload, 4 + 15 + 4 + (4 + 5 + 4 + 6 + 4 + 3) + (4 + 5 + 4 + 6 + 4));
  expect_round_trip(Transform{{1, 2, 3}, {0.1f, -0.2f, 0.3f}, {2, 2, 2}}, encode_transform_payload,
                    decode_transform_payload, 36);
  expect_round_trip(RenderShape{3, {0.1f, 0.2f, 0.3f, 1}, {1, 2, 3}}, encode_render_shape_payload,
                    decode_render_shape_payload, 32);
  expect_round_trip(MeshAsset{StableAssetId{42}, "meshes/rock.glb", {2, 3, 4}}, encode_mesh_asset_payload,
                    decode_mesh_asset_payload, 8 + 12 + 4 + 15);
  expect_round_trip(MeshCollider{StableAssetId{7}, "collision/rock"}, encode_mesh_collider_payload,
                    decode_mesh_collider_payload, 8 + 4 + 14);
  expect_round_trip(MaterialBinding{StableAssetId{9}, "materials/stone"}, encode_material_binding_payload,
                    decode_material_binding_payload, 8 + 4 + 15);
  expect_round_trip(AudioSource{StableAssetId{5}, 0.8f, true, false, false, true, 2.0f, 30.0f},
                    encode_audio_source_payload, decode_audio_source_payload, 32);
  expect_round_trip(Light{1, {1, 0.5f, 0.25f}, 3, 12, false}, encode_light_payload, decode_light_payload, 25);
  expect_round_trip(Camera{70, 0.05f, 500, false}, encode_camera_payload, decode_camera_payload, 13);
  expect_round_trip(RigidBody{2, 4, 3, 0.4f, 0.1f, 0.5f, {1, 2, 3}}, encode_rigid_body_payload,
                    decode_rigid_body_payload, 36);
  expect_round_trip(PingPongMotion{7, 1, 2, 3}, encode_ping_pong_motion_payload, decode_ping_pong_motion_payload, 16);
  expect_round_trip(Orbit2D{1, 2, 3}, encode_orbit2d_payload, decode_orbit2d_payload, 12);
  expect_round_trip(Spin2D{1.5f, 0}, encode_spin2d_payload, decode_spin2d_payload, 8);
  expect_round_trip(PulseScale{0.5f, 2, 1}, encode_pulse_scale_payload, decode_pulse_scale_payload, 12);
  expect_round_trip(KeyboardMove2D{4.0f, {0, 0}}, encode_keyboard_move2d_payload, decode_keyboard_move2d_payload, 4);
}

TEST(ComponentPayloads, TransformFieldsAreNineFloatsInOrder) {
  const Bytes payload = encode_transform_payload(Transform{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  BinaryReader r(payload);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(read_f32(r), static_cast<float>(i));
}

TEST(ComponentPayloads, LightOptionalShadowByteAndKindRange) {
  Bytes payload = encode_light_payload(Light{1, {1, 1, 1}, 2, 5, false});
  ASSERT_EQ(payload.size(), 25u);
  EXPECT_TRUE(decode_light_payload(cut(payload, 24)).casts_shadows);
  EXPECT_FALSE(decode_light_payload(payload).casts_shadows);
  test::put_u32_at(payload, 0, 7);
  EXPECT_EQ(decode_light_payload(payload).kind, 0u);
}

TEST(ComponentPayloads, AudioSourceDefaultsForShortLayouts) {
  AudioSource source;
  source.asset_id = StableAssetId{3};
  source.volume = 0.5f;
  source.loop = true;
  source.autoplay = false;
  source.spatial = true;
  source.min_distance = 4;
  source.max_distance = 8;
  const Bytes full = encode_audio_source_payload(source);
  const AudioSource oldest = decode_audio_source_payload(cut(full, 16));
  EXPECT_EQ(oldest.asset_id, StableAssetId{3});
  EXPECT_TRUE(oldest.loop);
  EXPECT_TRUE(oldest.autoplay);
  EXPECT_TRUE(oldest.playing);
  EXPECT_FALSE(oldest.spatial);
  EXPECT_EQ(oldest.min_distance, 1.0f);
  EXPECT_EQ(oldest.max_distance, 50.0f);

  const AudioSource after_autoplay = decode_audio_source_payload(cut(full, 20));
  EXPECT_FALSE(after_autoplay.autoplay);
  EXPECT_FALSE(after_autoplay.playing);
  EXPECT_FALSE(after_autoplay.spatial);
  // The runtime flag is not stored: playing always follows autoplay.
  AudioSource stopped{StableAssetId{3}, 1, false, true, false, false, 1, 50};
  EXPECT_TRUE(decode_audio_source_payload(encode_audio_source_payload(stopped)).playing);
}

TEST(ComponentPayloads, Spin2DAxisIsClampedBothWays) {
  const Bytes payload = encode_spin2d_payload(Spin2D{1, 5});
  BinaryReader r(payload);
  read_f32(r);
  EXPECT_EQ(r.read_u32(), 2u);
  EXPECT_EQ(decode_spin2d_payload(cut(payload, 4)).axis, 2u);
  Bytes stored_nine = payload;
  test::put_u32_at(stored_nine, 4, 9);
  EXPECT_EQ(decode_spin2d_payload(stored_nine).axis, 2u);
}

TEST(ComponentPayloads, RigidBodyRangesAndOptionalDimensions) {
  Bytes payload = encode_rigid_body_payload(RigidBody{0, 1, 1, 1, 1, 1, {4, 5, 6}});
  test::put_u32_at(payload, 0, 3);
  test::put_u32_at(payload, 4, 5);
  const RigidBody out_of_range = decode_rigid_body_payload(payload);
  EXPECT_EQ(out_of_range.body_type, 1u);
  EXPECT_EQ(out_of_range.collider, 0u);
  const RigidBody short_form = decode_rigid_body_payload(cut(payload, 28));
  EXPECT_EQ(short_form.collider_dimensions, (std::array<float, 3>{4, 0, 0}));
  EXPECT_EQ(decode_rigid_body_payload(cut(payload, 24)).collider_dimensions, (std::array<float, 3>{0, 0, 0}));
}

TEST(ComponentPayloads, RenderShapeKindAboveThreeBecomesZero) {
  Bytes payload = encode_render_shape_payload(RenderShape{2, {1, 1, 1, 1}, {1, 1, 1}});
  test::put_u32_at(payload, 0, 4);
  EXPECT_EQ(decode_render_shape_payload(payload).kind, 0u);
}

TEST(ComponentPayloads, OptionalPathsAndProperties) {
  const Bytes mesh = encode_mesh_asset_payload(MeshAsset{StableAssetId{1}, "a/b", {1, 2, 3}});
  const MeshAsset no_path = decode_mesh_asset_payload(cut(mesh, 20));
  EXPECT_TRUE(no_path.asset_path.empty());
  EXPECT_EQ(no_path.proxy_dimensions, (std::array<float, 3>{1, 2, 3}));
  EXPECT_TRUE(decode_mesh_collider_payload(cut(encode_mesh_collider_payload({StableAssetId{1}, "x"}), 8)).asset_path.empty());
  EXPECT_TRUE(
      decode_material_binding_payload(cut(encode_material_binding_payload({StableAssetId{1}, "x"}), 8)).material_path.empty());

  const Bytes script = encode_script_payload(Script{"main.lua", {{"a", "b", "c"}}});
  EXPECT_TRUE(decode_script_payload(cut(script, 12)).properties.empty());
}

TEST(ComponentPayloads, KeyboardMoveOffsetIsNeverRead) {
  const KeyboardMove2D decoded = decode_keyboard_move2d_payload(encode_keyboard_move2d_payload({3, {9, 9}}));
  EXPECT_EQ(decoded.speed, 3.0f);
  EXPECT_EQ(decoded.runtime_offset, (std::array<float, 2>{0, 0}));
}

// Every cut inside the always-present fields, or inside a started optional group, fails
// with the reader's message.
TEST(ComponentPayloads, TruncationFailsWithTheReaderMessage) {
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t always_present;  // bytes every layout has
    std::function<void(ByteSpan)> decode;
  };
  const Case cases[] = {
      {"Name", encode_name_payload({"hello"}), 9, [](ByteSpan p) { decode_name_payload(p); }},
      {"Transform", encode_transform_payload({}), 36, [](ByteSpan p) { decode_transform_payload(p); }},
      {"RenderShape", encode_render_shape_payload({}), 32, [](ByteSpan p) { decode_render_shape_payload(p); }},
      {"MeshAsset", encode_mesh_asset_payload({}), 20, [](ByteSpan p) { decode_mesh_asset_payload(p); }},
      {"AudioSource", encode_audio_source_payload({}), 16, [](ByteSpan p) { decode_audio_source_payload(p); }},
      {"Light", encode_light_payload({}), 24, [](ByteSpan p) { decode_light_payload(p); }},
      {"Camera", encode_camera_payload({}), 12, [](ByteSpan p) { decode_camera_payload(p); }},
      {"RigidBody", encode_rigid_body_payload({}), 24, [](ByteSpan p) { decode_rigid_body_payload(p); }},
      {"PingPongMotion", encode_ping_pong_motion_payload({}), 16, [](ByteSpan p) { decode_ping_pong_motion_payload(p); }},
      {"Orbit2D", encode_orbit2d_payload({}), 12, [](ByteSpan p) { decode_orbit2d_payload(p); }},
      {"Spin2D", encode_spin2d_payload({}), 4, [](ByteSpan p) { decode_spin2d_payload(p); }},
      {"PulseScale", encode_pulse_scale_payload({}), 12, [](ByteSpan p) { decode_pulse_scale_payload(p); }},
      {"KeyboardMove2D", encode_keyboard_move2d_payload({}), 4, [](ByteSpan p) { decode_keyboard_move2d_payload(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t size = 0; size < c.always_present; ++size) {
      EXPECT_EQ(error_of([&] { c.decode(cut(c.payload, size)); }), kReadExceeded) << "size " << size;
    }
  }
  // An optional field that starts must be whole: a single byte of a 4-byte autoplay flag.
  const Bytes audio = encode_audio_source_payload({});
  EXPECT_EQ(error_of([&] { decode_audio_source_payload(cut(audio, 17)); }), kReadExceeded);
  // A property count promising more than the bytes hold.
  Bytes script = encode_script_payload(Script{"m", {{"a", "b", "c"}}});
  test::put_u32_at(script, 5, 0xFFFFFFFFu);
  EXPECT_EQ(error_of([&] { decode_script_payload(script); }), kReadExceeded);
}

}  // namespace
}  // namespace nalvo
