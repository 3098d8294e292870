/*
 * Checks the conversions between the engine's records and the protobuf messages in both
 * directions. Lossless data is compared by equality after a round trip, partly through serialized
 * bytes, so a field lost on either side shows up as a mismatch. The later tests build messages by
 * hand with absent, excess or out-of-range values and pin the default or clamped value the reader
 * gives back. Those defaults are part of the contract: changing one in the conversion code means
 * changing it here.
 */
#include "nalvo/transport/protocol_conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nalvo::transport {
namespace {

// Builds an asset with one representation per metadata kind, so a single round trip passes through
// each branch of the metadata conversion. The tests find representations by index: 0 is the
// texture and 4 is the descriptor without metadata, so the order of the final list matters.
CookedAssetBlob sample_asset() {
  CookedAssetBlob asset;
  asset.asset_id = StableAssetId{77};
  asset.kind = AssetKind::Texture;
  asset.name = "tex";
  // The zero and the 255 show that the payload travels as raw bytes: it neither ends at a zero nor
  // has to be valid text.
  asset.compressed_payload = {1, 2, 0, 255};
  asset.mesh_bounds_center = {1, 2, 3};
  asset.dependencies = {StableAssetId{5}};
  asset.dependency_generation_complete = false;
  DerivedArtifactDescriptor texture;
  texture.logical_asset_id = StableAssetId{77};
  texture.asset_kind = 1;
  texture.state = DerivedArtifactState::Ready;
  TextureArtifactMetadata t;
  t.width = 4;
  t.pixel_format = 4;
  t.color_space = 1;
  t.average_rgba = std::array<float, 4>{0.1f, 0.2f, 0.3f, 1.0f};
  t.levels = {{0, 4, 4, 0, 16, 64}};
  texture.metadata = t;
  DerivedArtifactDescriptor audio;
  AudioArtifactMetadata a;
  a.encoding = 1;
  a.seek_index = {{10, 20}};
  audio.metadata = a;
  audio.dependencies = {{StableAssetId{9}, "art", "sha256:x"}};
  DerivedArtifactDescriptor mesh;
  GpuMeshArtifactMetadata g;
  g.encoding = 1;
  g.chunks = {{1, 0, 8, 16, 32, 4}};
  mesh.metadata = g;
  DerivedArtifactDescriptor physics;
  PhysicsMeshArtifactMetadata p;
  p.encoding = 2;
  physics.metadata = p;
  asset.representations = {texture, audio, mesh, physics, DerivedArtifactDescriptor{}};
  return asset;
}

TEST(ProtocolConversions, SnapshotAndPatchRoundTrip) {
  CookedSceneSnapshot snapshot;
  snapshot.revision = 12;
  CookedEntity entity;
  entity.entity_id = StableEntityId{3};
  // A parent id of zero is still a parent. The second entity has no parent at all, and the message
  // must keep the two apart by field presence, not by value.
  entity.parent_id = StableEntityId{0};
  entity.entity_path = "/World/A";
  entity.components = {{StableComponentTypeId{8}, {9, 8, 7}}};
  snapshot.entities = {entity, CookedEntity{StableEntityId{4}, std::nullopt, {}, "/World/B"}};
  snapshot.assets = {sample_asset()};
  // False and zero are also what protobuf returns for an unset field. They must be written
  // explicitly, because the reader turns an absent shadow flag into true and an absent strength
  // into 1.65.
  snapshot.world_settings.shadows_enabled = false;
  snapshot.world_settings.ambient_occlusion_strength = 0;

  const wire::CookedSceneSnapshot message = to_proto(snapshot);
  ASSERT_TRUE(message.world_settings().has_shadows_enabled());
  ASSERT_TRUE(message.world_settings().has_ambient_occlusion_strength());
  EXPECT_TRUE(message.entities(0).has_parent_id());
  EXPECT_FALSE(message.entities(1).has_parent_id());
  EXPECT_EQ(message.assets(0).representations(0).logical_asset_id(), "77");
  EXPECT_EQ(message.assets(0).representations(0).texture().pixel_format(), "ktx2-bc7");
  EXPECT_EQ(message.assets(0).representations(4).metadata_case(), wire::DerivedArtifactDescriptor::METADATA_NOT_SET);
  // Reading back what was written, through the bytes, gives the same records.
  wire::CookedSceneSnapshot parsed;
  ASSERT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  EXPECT_EQ(from_proto(parsed), snapshot);

  LiveEditPatch patch;
  patch.base_revision = 12;
  patch.revision = 13;
  patch.replace_components = {{StableEntityId{3}, {StableComponentTypeId{8}, {1}}}};
  patch.delete_components = {{StableEntityId{4}, StableComponentTypeId{2}}};
  patch.delete_entities = {StableEntityId{9}};
  patch.delete_assets = {StableAssetId{77}};
  patch.preserve_simulation_state = true;
  // The settings of a patch are sent only when its flag is set, so a patch that leaves them alone
  // cannot overwrite the scene's settings with defaults.
  EXPECT_FALSE(to_proto(patch).has_world_settings());
  EXPECT_EQ(from_proto(to_proto(patch)), patch);
  patch.has_world_settings = true;
  patch.world_settings.background_color = {1, 0, 0};
  EXPECT_EQ(from_proto(to_proto(patch)), patch);
}

TEST(ProtocolConversions, WorldSettingsFromWire) {
  struct Case {
    std::vector<float> background;
    std::optional<float> strength;
    std::array<float, 3> expected_background;
    float expected_strength;
  };
  // Colour channels are filled one by one: {0.5} replaces red and keeps the default 0.035 and
  // 0.045, while a fourth and fifth value are ignored. Strength is held to the range 0 to 3, so 5
  // becomes 3 and -1 becomes 0. NaN becomes 0, not the default 1.65 that an absent value gets.
  const Case cases[] = {
      {{}, std::nullopt, {0.03f, 0.035f, 0.045f}, 1.65f},
      {{0.5f}, 5.0f, {0.5f, 0.035f, 0.045f}, 3.0f},
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, -1.0f, {0.1f, 0.2f, 0.3f}, 0.0f},
      {{}, std::numeric_limits<float>::quiet_NaN(), {0.03f, 0.035f, 0.045f}, 0.0f},
  };
  for (const Case& c : cases) {
    wire::CookedSceneSnapshot message;
    wire::WorldSettings* w = message.mutable_world_settings();
    for (float v : c.background) w->add_background_color(v);
    if (c.strength) w->set_ambient_occlusion_strength(*c.strength);
    const WorldSettings settings = from_proto(message).world_settings;
    EXPECT_EQ(settings.background_color, c.expected_background);
    EXPECT_EQ(settings.ambient_occlusion_strength, c.expected_strength);
    // Neither flag is set in any of the cases, so these are the defaults for absent fields:
    // occlusion off, shadows on.
    EXPECT_FALSE(settings.ambient_occlusion_enabled);
    EXPECT_TRUE(settings.shadows_enabled);
  }
}

TEST(ProtocolConversions, ValuesTheEngineCannotHoldBecomeDefaults) {
  // An id must be decimal digits from the first character to the last. Leading zeros are fine, but
  // a sign, a space or a trailing letter gives 0. The largest 64-bit value is accepted and the one
  // above it gives 0 instead of wrapping round.
  const std::pair<const char*, std::uint64_t> ids[] = {
      {"00042", 42}, {"42a", 0}, {"-1", 0}, {" 42", 0}, {"", 0}, {"18446744073709551616", 0},
      {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, value] : ids) EXPECT_EQ(parse_asset_id(text), value) << text;

  wire::CookedAssetBlob asset;
  asset.set_kind(static_cast<wire::AssetKind>(9));
  wire::DerivedArtifactDescriptor* d = asset.add_representations();
  d->set_state(static_cast<wire::DerivedArtifactState>(7));
  wire::TextureArtifactMetadata* t = d->mutable_texture();
  // This is 2 to the power 32, plus 1. The reader keeps the low 32 bits, which is why 1 is
  // expected below.
  t->set_color_space("4294967297");
  t->set_pixel_format("ktx2-nope");
  // There are four values as required, but 1.5 is above 1, and the reader then drops the whole
  // average instead of clamping one channel.
  for (float v : {0.1f, 1.5f, 0.2f, 0.3f}) t->add_average_rgba(v);
  wire::DerivedArtifactDescriptor* a = asset.add_representations();
  a->set_state(wire::DERIVED_ARTIFACT_STATE_UNKNOWN);
  // Touching the audio member selects it without filling any field. The reader then supplies the
  // codec and container names but leaves the sample rate at 0.
  a->mutable_audio();
  wire::CookedSceneSnapshot snapshot;
  *snapshot.add_assets() = asset;
  const CookedAssetBlob out = from_proto(snapshot).assets.at(0);
  EXPECT_EQ(out.kind, AssetKind::None);
  EXPECT_EQ(out.representations[0].state, DerivedArtifactState::Cooking);
  const auto& texture = std::get<TextureArtifactMetadata>(out.representations[0].metadata);
  EXPECT_EQ(texture.color_space, 1u);
  EXPECT_EQ(texture.pixel_format, 0u);
  EXPECT_FALSE(texture.average_rgba);
  const auto& audio = std::get<AudioArtifactMetadata>(out.representations[1].metadata);
  EXPECT_EQ(audio.codec, "opus");
  EXPECT_EQ(audio.container, "ogg");
  EXPECT_EQ(audio.sample_rate, 0u);
  EXPECT_EQ(out.representations[1].state, DerivedArtifactState::Cooking);

  AudioArtifactMetadata engine_audio;
  DerivedArtifactDescriptor descriptor;
  descriptor.metadata = engine_audio;
  // An engine state outside the enum is written as unknown, and unknown is read as Cooking, as the
  // descriptor above shows. Such a state therefore does not survive a round trip.
  descriptor.state = static_cast<DerivedArtifactState>(5);
  CookedSceneSnapshot engine;
  engine.assets.push_back({});
  engine.assets[0].representations.push_back(descriptor);
  const wire::DerivedArtifactDescriptor written = to_proto(engine).assets(0).representations(0);
  EXPECT_EQ(written.state(), wire::DERIVED_ARTIFACT_STATE_UNKNOWN);
  // The deprecated bitrate field is never written.
  EXPECT_EQ(written.audio().SerializeAsString().find(static_cast<char>(6 << 3)), std::string::npos);

  AuthoringPreviewPatch preview;
  preview.phase = static_cast<AuthoringPreviewPhase>(9);
  EXPECT_EQ(to_proto(preview).phase(), wire::AuthoringPreviewPatch::UPDATE);
  wire::AuthoringPreviewPatch wire_preview;
  wire_preview.set_phase(static_cast<wire::AuthoringPreviewPatch_Phase>(9));
  EXPECT_EQ(from_proto(wire_preview).phase, AuthoringPreviewPhase::Update);
}

TEST(ProtocolConversions, Capabilities) {
  wire::RuntimeCapabilities empty;
  // The spelling matters: "Metal" with a capital reads as Unknown, while the lower-case "opengl"
  // below is recognised.
  empty.set_graphics_api("Metal");
  RuntimeCapabilities c = from_proto(empty);
  EXPECT_EQ(c.graphics_api, RuntimeGraphicsApi::Unknown);
  // The message has no texture, audio or mesh part. Optional features then read as unsupported,
  // while the limits get usable minimums instead of zero.
  EXPECT_FALSE(c.texture.rgba8);
  EXPECT_EQ(c.texture.max_dimension_2d, 4096u);
  EXPECT_EQ(c.texture.max_mip_count, 16u);
  EXPECT_EQ(c.audio.max_channels, 2u);
  EXPECT_FALSE(c.mesh.uint32_indices);

  wire::RuntimeCapabilities message;
  message.set_graphics_api("opengl");
  // The wire allows a list of feature levels but the engine holds one. The first is kept, so
  // writing the result back gives a list of one.
  message.mutable_shader()->add_feature_levels("a");
  message.mutable_shader()->add_feature_levels("b");
  c = from_proto(message);
  EXPECT_EQ(c.graphics_api, RuntimeGraphicsApi::OpenGl);
  EXPECT_EQ(c.shader.feature_level, "a");
  EXPECT_EQ(to_proto(c).shader().feature_levels_size(), 1);
  c.graphics_api = static_cast<RuntimeGraphicsApi>(6);
  EXPECT_TRUE(to_proto(c).graphics_api().empty());
  EXPECT_TRUE(to_proto(RuntimeCapabilities{}).has_limits());
}

}  // namespace
}  // namespace nalvo::transport
