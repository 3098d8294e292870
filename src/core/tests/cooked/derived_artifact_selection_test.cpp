/*
 * Feeds small candidate lists to select_derived_artifact and checks which one wins and what reason
 * is given, then checks the encoding names. Asset, usage, semantic, format, limits and
 * requirements decide which candidates are compatible; a score, then download size, then list
 * order rank those that remain. The result holds two answers: preferred ignores whether the
 * artifact is ready, while selected must be ready. The two differ when the best candidate is still
 * pending.
 */
#include "nalvo/cooked/derived_artifact_selection.h"

#include <gtest/gtest.h>

namespace nalvo {
namespace {

constexpr StableAssetId kAsset{42};

// The id is built from format and size, so texture(4, 1024) is "t4-1024" and a test can name the
// winner it expects.
DerivedArtifactDescriptor texture(std::uint32_t format, std::uint32_t size, std::uint32_t semantic = 0,
                                  DerivedArtifactState state = DerivedArtifactState::Ready) {
  DerivedArtifactDescriptor d;
  d.logical_asset_id = kAsset;
  d.asset_kind = 1;
  d.state = state;
  d.artifact_id = "t" + std::to_string(format) + "-" + std::to_string(size);
  TextureArtifactMetadata t;
  t.width = t.height = size;
  t.pixel_format = format;
  t.semantic = semantic;
  t.block_width = t.block_height = 4;
  t.bytes_per_block = 16;
  d.metadata = t;
  return d;
}

DerivedArtifactDescriptor sound(std::uint32_t rate, std::uint32_t channels, std::uint64_t download) {
  DerivedArtifactDescriptor d;
  d.logical_asset_id = kAsset;
  d.asset_kind = 3;
  d.state = DerivedArtifactState::Ready;
  d.download_size = download;
  AudioArtifactMetadata a;
  a.encoding = 1;
  a.sample_rate = rate;
  a.channels = channels;
  d.metadata = a;
  return d;
}

DerivedArtifactSelectionRequest texture_request() {
  DerivedArtifactSelectionRequest r;
  r.logical_asset_id = kAsset;
  r.asset_kind = 1;
  r.capabilities.texture.bc7 = true;
  r.capabilities.texture.bc5 = true;
  return r;
}

TEST(DerivedArtifactSelection, NothingForTheAsset) {
  DerivedArtifactSelectionRequest request = texture_request();
  request.logical_asset_id = StableAssetId{7};
  const std::vector<DerivedArtifactDescriptor> candidates = {texture(4, 1024)};
  const DerivedArtifactSelection s = select_derived_artifact(request, candidates);
  EXPECT_FALSE(s.selected);
  EXPECT_FALSE(s.preferred);
  EXPECT_EQ(s.reason, "no compatible representation is available");
  EXPECT_EQ(select_derived_artifact(request, {}).reason, "no compatible representation is available");
}

TEST(DerivedArtifactSelection, PendingBestFallsBackToTheBestReady) {
  // Both formats are compatible at this size and format 4 ranks higher. Because it is still
  // cooking it becomes preferred but not selected, and the ready format 9 is handed out instead.
  const std::vector<DerivedArtifactDescriptor> candidates = {texture(9, 1024), texture(4, 1024, 0, DerivedArtifactState::Cooking)};
  DerivedArtifactSelection s = select_derived_artifact(texture_request(), candidates);
  ASSERT_TRUE(s.preferred && s.selected);
  EXPECT_EQ(s.preferred->artifact_id, "t4-1024");
  EXPECT_EQ(s.selected->artifact_id, "t9-1024");
  EXPECT_EQ(s.reason, "preferred representation is pending; selected the best ready fallback");

  // A Failed candidate is reported like a Cooking one: compatible and pending, but not selected.
  const std::vector<DerivedArtifactDescriptor> only_pending = {texture(4, 1024, 0, DerivedArtifactState::Failed)};
  s = select_derived_artifact(texture_request(), only_pending);
  EXPECT_EQ(s.reason, "compatible representation is pending and no ready fallback exists");
  EXPECT_FALSE(s.selected);
  const std::vector<DerivedArtifactDescriptor> ready = {texture(4, 1024)};
  EXPECT_EQ(select_derived_artifact(texture_request(), ready).reason,
            "selected the highest-ranked ready compatible representation");
}

TEST(DerivedArtifactSelection, UsageAndSemantic) {
  DerivedArtifactSelectionRequest request = texture_request();
  request.usage_semantic = "normal";
  DerivedArtifactDescriptor any_usage = texture(5, 256, 1);
  DerivedArtifactDescriptor color_usage = texture(5, 256, 1);
  color_usage.usage_semantic = "color";
  DerivedArtifactDescriptor wrong_semantic = texture(4, 256, 0);
  // The colour candidate stands first and differs from any_usage only in its usage text, so a tie
  // settled by list order would return it and fail the test.
  const std::vector<DerivedArtifactDescriptor> candidates = {color_usage, wrong_semantic, any_usage};
  const DerivedArtifactSelection s = select_derived_artifact(request, candidates);
  ASSERT_TRUE(s.selected);
  // Two candidates share the id "t5-256", so the empty usage text is what identifies the winner.
  EXPECT_EQ(s.selected->usage_semantic, "");
  EXPECT_EQ(s.selected->artifact_id, "t5-256");

  // A usage that names no semantic constrains only the usage text.
  request.usage_semantic = "thumbnail";
  const std::vector<DerivedArtifactDescriptor> any_semantic = {wrong_semantic};
  EXPECT_TRUE(select_derived_artifact(request, any_semantic).selected);
}

TEST(DerivedArtifactSelection, TextureFormatsNeedTheirCapabilityAndBlockAlignment) {
  DerivedArtifactSelectionRequest request = texture_request();
  DerivedArtifactDescriptor odd = texture(4, 1000);
  // 1002 = 4 x 250 + 2 leaves part of a block over, so the texture is refused although its height
  // of 1000 divides evenly. The next one, 1024 by 1000, fits in both directions.
  std::get<TextureArtifactMetadata>(odd.metadata).width = 1002;
  DerivedArtifactDescriptor even = texture(4, 1000);
  std::get<TextureArtifactMetadata>(even.metadata).width = 1024;
  EXPECT_FALSE(select_derived_artifact(request, std::vector{odd}).selected);
  EXPECT_TRUE(select_derived_artifact(request, std::vector{even}).selected);
  EXPECT_FALSE(select_derived_artifact(request, std::vector{texture(2, 256)}).selected) << "no ASTC here";
  EXPECT_FALSE(select_derived_artifact(request, std::vector{texture(11, 256)}).selected) << "unknown format";

  // A universal texture needs a transcode target; with none of its family it is 1 x 1 blocks.
  DerivedArtifactDescriptor universal = texture(1, 6);
  request.capabilities.texture.basis_uastc_transcode = true;
  request.capabilities.texture.bc7 = false;
  request.capabilities.texture.bc5 = false;
  EXPECT_TRUE(select_derived_artifact(request, std::vector{universal}).selected);
  request.capabilities.texture.bc7 = true;
  // Enabling bc7 makes the same texture fail even though rgba8 is still on: the block-compressed
  // target is picked first, and a size mismatch does not lead back to rgba8. The capability
  // changes build on one another, so the order of these steps matters.
  EXPECT_FALSE(select_derived_artifact(request, std::vector{universal}).selected) << "6 is not a multiple of 4";
  request.capabilities.texture.rgba8 = false;
  request.capabilities.texture.bc7 = false;
  EXPECT_FALSE(select_derived_artifact(request, std::vector{universal}).selected) << "nothing to transcode to";
}

TEST(DerivedArtifactSelection, SizeFitAgainstTheDemand) {
  DerivedArtifactSelectionRequest request = texture_request();
  request.demanded_dimension = 1024;
  // bc7 colour: 100 × 1000; 2048 loses 2048 / 1024 + 500, 1024 gains 1024 / 32.
  const std::vector<DerivedArtifactDescriptor> candidates = {texture(4, 2048), texture(4, 1024)};
  // By the figures above, 1024 scores 100000 + 32 = 100032 and 2048 scores 100000 - 502 = 99498,
  // so exceeding the demand costs more than the extra detail gains.
  EXPECT_EQ(select_derived_artifact(request, candidates).selected->artifact_id, "t4-1024");
  request.demanded_dimension = 0;  // the runtime maximum, 4096: the larger one scores higher
  // Both sizes now stay within the demand and both gain: 2048 / 32 = 64 against 1024 / 32 = 32.
  EXPECT_EQ(select_derived_artifact(request, candidates).selected->artifact_id, "t4-2048");
}

TEST(DerivedArtifactSelection, TiesGoToTheSmallerDownloadThenTheEarlier) {
  DerivedArtifactSelectionRequest request = texture_request();
  DerivedArtifactDescriptor a = texture(4, 512), b = texture(4, 512), c = texture(4, 512);
  a.artifact_id = "a";
  b.artifact_id = "b";
  c.artifact_id = "c";
  a.download_size = 500;
  b.download_size = 100;
  c.download_size = 100;
  // The three score the same; b and c beat a on download size, and b stands before c. With a first
  // and c last, neither a plain first-wins nor a last-wins rule could give "b".
  EXPECT_EQ(select_derived_artifact(request, std::vector{a, b, c}).selected->artifact_id, "b");
}

TEST(DerivedArtifactSelection, SoundsPreferTheMixerRateAndFitItsLimits) {
  DerivedArtifactSelectionRequest request;
  request.logical_asset_id = kAsset;
  request.asset_kind = 3;
  // The 96 kHz six-channel sound has the smallest download, yet it is not expected in either
  // selection, so small size alone does not win. 4 << 20 is 4194304 bytes, sixteen units of 256
  // KiB, which the bandwidth preference counts against the 48 kHz sound.
  const std::vector<DerivedArtifactDescriptor> candidates = {sound(44100, 2, 10), sound(48000, 2, 4 << 20),
                                                             sound(96000, 6, 1)};
  EXPECT_EQ(std::get<AudioArtifactMetadata>(select_derived_artifact(request, candidates).selected->metadata).sample_rate,
            48000u);
  // Bandwidth takes a quarter point per 256 KiB: 16 for the 4 MiB one, below the 44.1 kHz one.
  request.preference = DerivedArtifactSelectionPreference::Bandwidth;
  EXPECT_EQ(std::get<AudioArtifactMetadata>(select_derived_artifact(request, candidates).selected->metadata).sample_rate,
            44100u);
  // The sample rate limit excludes a sound instead of lowering its score: 48000 is above 44100, so
  // even as the sole candidate it is not selected.
  request.capabilities.audio.max_sample_rate = 44100;
  const std::vector<DerivedArtifactDescriptor> high = {sound(48000, 1, 1)};
  EXPECT_FALSE(select_derived_artifact(request, high).selected);
}

TEST(DerivedArtifactSelection, RequirementStrings) {
  RuntimeCapabilities caps;
  caps.graphics_api = RuntimeGraphicsApi::OpenGl;
  caps.shader.formats = {"glsl"};
  caps.audio.codecs = {"opus"};
  caps.cpu_architecture = "x86_64";
  // An unrecognised string counts as unmet, and so does a known prefix with nothing after it.
  const struct {
    const char* requirement;
    bool met;
  } cases[] = {
      {"mesh.index-u32", true},
      {"mesh.mesh-shaders", false},
      {"mesh.vertex-layout.packed-world-lit-v2", true},
      {"mesh.vertex-layout.other", false},
      {"shader.format.glsl", true},
      {"shader.format.", false},
      {"shader.feature.rt", false},
      {"audio.codec.opus", true},
      {"cpu.x86_64", true},
      {"cpu.arm64", false},
      {"graphics.opengl", true},
      {"graphics.metal", false},
      {"graphics.vulkan", false},
      {"something.else", false},
  };
  DerivedArtifactSelectionRequest request;
  request.logical_asset_id = kAsset;
  request.asset_kind = 2;
  request.capabilities = caps;
  for (const auto& c : cases) {
    DerivedArtifactDescriptor mesh;
    mesh.logical_asset_id = kAsset;
    mesh.asset_kind = 2;
    mesh.state = DerivedArtifactState::Ready;
    // The first requirement is one that holds, so a selector that stopped after a single met
    // requirement would accept the unmet cases and fail here.
    mesh.runtime_requirements = {"mesh.index-u32", c.requirement};
    EXPECT_EQ(select_derived_artifact(request, std::vector{mesh}).selected.has_value(), c.met) << c.requirement;
  }
}

TEST(DerivedArtifactSelection, EncodingNames) {
  EXPECT_EQ(to_string(TextureArtifactEncoding::Ktx2Bc7), "ktx2-bc7");
  EXPECT_EQ(to_string(TextureArtifactEncoding::Rgba8MipTail), "rgba8-mip-tail");
  EXPECT_EQ(to_string(static_cast<TextureArtifactEncoding>(11)), "unknown");
  EXPECT_EQ(to_string(AudioArtifactEncoding::Unset), "unknown");
  EXPECT_EQ(to_string(GpuMeshArtifactEncoding::PackedWorldLitV2), "gpu-mesh-packed-world-lit-v2");
  EXPECT_EQ(to_string(PhysicsMeshArtifactEncoding::PortableStaticMeshV1), "portable-static-mesh-v1");
  // Two names map to one enumerator, so going from name to encoding and back can change the text:
  // "gpu-mesh-world-lit-v1" comes back as "gpu-mesh-packed-world-lit-v2".
  EXPECT_EQ(gpu_mesh_encoding_from_string("gpu-mesh-world-lit-v1"), GpuMeshArtifactEncoding::PackedWorldLitV2);
  EXPECT_EQ(gpu_mesh_encoding_from_string("gpu-mesh-packed-world-lit-v2"), GpuMeshArtifactEncoding::PackedWorldLitV2);
  EXPECT_EQ(texture_encoding_from_string("ktx2-eac"), TextureArtifactEncoding::Ktx2Eac);
  EXPECT_EQ(audio_encoding_from_string("ogg-opus"), AudioArtifactEncoding::OggOpus);
  EXPECT_EQ(physics_mesh_encoding_from_string("jolt-static-mesh-v1"), PhysicsMeshArtifactEncoding::JoltStaticMeshV1);
  // Parsing needs the exact full name, with no case folding, trimming or prefix match. "unknown"
  // is the text to_string gives for values without a name, so it must not parse into an encoding
  // either.
  for (const char* text : {"unknown", "KTX2-BC7", "ktx2-bc7 ", "", "ogg"}) {
    EXPECT_FALSE(texture_encoding_from_string(text)) << text;
    EXPECT_FALSE(audio_encoding_from_string(text)) << text;
  }
}

}  // namespace
}  // namespace nalvo
