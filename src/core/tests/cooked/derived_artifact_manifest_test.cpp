/*
 * Checks the derived artifact manifest, a list of artifact records with one of several metadata
 * kinds each, in its current version 9 and in older versions. Fixture functions build valid
 * metadata, descriptor wraps it in a filled record, and write_layout writes that record for a
 * chosen version without using the encoder. Comparing the encoder's bytes with that layout pins
 * the format, and decoding older layouts shows which values the decoder fills in. The remaining
 * tests change one thing in a valid record and expect an exact message. A format change has to be
 * made in write_layout too, behind a version test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "nalvo/cooked/derived_artifact.h"

namespace nalvo {
namespace {

// Takes a callable, so whatever runs inside it is covered by the catch. Code that builds the
// argument outside the callable is not, and an exception there fails the test.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// A valid texture that the tests change one field at a time. Its values agree with each other: at
// 4 by 4 pixels and 16 bytes a block, 256 by 128 gives 64 * 32 * 16 = 32768 bytes, and the second
// level starts at 80 + 32768 = 32848.
TextureArtifactMetadata texture() {
  TextureArtifactMetadata t;
  t.width = 256;
  t.height = 128;
  t.mip_count = 2;
  t.pixel_format = 3;
  t.color_space = 1;
  t.semantic = 6;
  t.alpha_mode = 2;
  t.block_width = 4;
  t.block_height = 4;
  t.bytes_per_block = 16;
  t.hdr = true;
  // Larger than the width and the height on purpose of the version 4 check, where the decoder has
  // to give 256 and not this stored number.
  t.maximum_dimension = 512;
  t.supercompression_scheme = 2;
  t.range_addressable = true;
  // Holds both ends of the accepted range. The negative zero must pass the check against 0 as
  // well.
  t.average_rgba = std::array<float, 4>{0.0f, 0.25f, 1.0f, -0.0f};
  t.levels = {{0, 256, 128, 80, 32768, 32768}, {1, 128, 64, 32848, 8192, 8192}};
  return t;
}

// A valid audio record. Sample rate, packet duration, codec and container keep their initial
// values, and the decoder accepts those.
AudioArtifactMetadata audio() {
  AudioArtifactMetadata a;
  a.encoding = 1;
  a.channels = 2;
  a.channel_mapping = "stereo";
  a.frame_count = 96000;
  a.duration_microseconds = 2000000;
  a.target_bitrate = 96000;
  a.measured_bitrate = 91000;
  a.pre_skip_frames = 312;
  a.end_trim_frames = 7;
  a.ogg_page_count = 40;
  // Frame count plus pre-skip, 96000 + 312, the same sum the decoder uses for manifests that lack
  // this field.
  a.final_granule_position = 96312;
  // Negative, so the trip through an unsigned 32-bit field is covered.
  a.output_gain_q8 = -256;
  a.seek_index = {{0, 0}, {4096, 48312}};
  a.vbr = false;
  a.has_loop = true;
  a.loop_start_frame = 100;
  // Equal to the frame count, the largest loop end that is accepted.
  a.loop_end_frame = 96000;
  a.encoded_download_size = 24000;
  a.decoded_working_set_size = 768000;
  a.encoder_name = "libopus";
  a.encoder_version = "1.3.1";
  return a;
}

// A valid mesh for the Ready state, which needs at least one vertex and one chunk.
GpuMeshArtifactMetadata gpu_mesh() {
  GpuMeshArtifactMetadata m;
  m.encoding = 1;
  m.artifact_version = 2;
  m.vertex_layout_version = 3;
  m.index_format = 1;
  m.vertex_stride = 24;
  m.skin_stride = 12;
  m.vertex_count = 100;
  m.index_count = 300;
  m.joint_count = 4;
  m.animation_frame_count = 30;
  m.lod_count = 2;
  m.bounds_center = {1.0f, 2.0f, 3.0f};
  m.bounds_dimensions = {4.0f, 5.0f, 6.0f};
  m.animation_duration_seconds = 1.25f;
  // The second chunk starts where the first ends, at 2400. Its stored and decoded sizes differ, so
  // swapping those two fields would show.
  m.chunks = {{1, 0, 0, 2400, 2400, 16}, {2, 1, 2400, 600, 1200, 4}};
  return m;
}

// Encoding and artifact version keep their initial values. The bounds have a height of 0, so a
// flat mesh has to be accepted.
PhysicsMeshArtifactMetadata physics_mesh() {
  PhysicsMeshArtifactMetadata p;
  p.backend_version = "portable-1";
  p.vertex_count = 4;
  p.triangle_count = 2;
  p.bounds_center = {0.5f, 0.0f, 0.5f};
  p.bounds_dimensions = {1.0f, 0.0f, 1.0f};
  p.per_triangle_user_data = true;
  return p;
}

// Wraps metadata in a record whose other fields are filled. The state is Ready, under which the
// mesh checks are strictest, so a test that wants a looser state has to set it afterwards.
DerivedArtifactDescriptor descriptor(DerivedArtifactMetadata metadata) {
  DerivedArtifactDescriptor d;
  d.logical_asset_id = StableAssetId{0x0102030405060708ull};
  d.asset_kind = 2;
  d.source_generation = 0xAABBCCDDull;
  d.usage_semantic = "color";
  d.artifact_id = "artifact-1";
  d.representation = "ktx2-bc7";
  d.recipe_key = "sha256:" + std::string(64, '1');
  d.production_key = "sha256:" + std::string(64, '2');
  d.producer = "cooker";
  d.producer_version = "7";
  // The empty entry in the middle must be kept, as must the second dependency below with its empty
  // texts.
  d.runtime_requirements = {"bc7", "", "astc-4x4"};
  d.quality_profile = "high";
  d.content_hash = "h";
  d.content_key = "sha256:" + std::string(64, '3');
  d.content_url = "/api/content/x";
  d.download_size = 1234;
  d.runtime_resident_size = 5678;
  d.state = DerivedArtifactState::Ready;
  d.dependencies = {{StableAssetId{9}, "dep-a", "key-a"}, {StableAssetId{10}, "", ""}};
  // The parameter is taken by value, so it can be moved into the record.
  d.metadata = std::move(metadata);
  d.diagnostic = "ok";
  d.attempt_count = 3;
  d.created_unix_ms = 1700000000000ull;
  d.updated_unix_ms = 1700000000999ull;
  return d;
}

// The artifact record laid out field by field for a given manifest version, independent of
// the encoder, so that both a field-order mistake and a version rule show.
void write_layout(BinaryWriter& w, const DerivedArtifactDescriptor& d, std::uint32_t version) {
  w.write_u64(d.logical_asset_id.value);
  w.write_u32(d.asset_kind);
  w.write_string(d.artifact_id);
  w.write_string(d.representation);
  w.write_string(d.recipe_key);
  // Sits in the middle of the record, so reading it under the wrong version would shift the fields
  // behind it.
  if (version >= 6) w.write_string(d.production_key);
  w.write_string(d.producer);
  w.write_string(d.producer_version);
  w.write_u32(static_cast<std::uint32_t>(d.runtime_requirements.size()));
  for (const auto& r : d.runtime_requirements) w.write_string(r);
  w.write_string(d.quality_profile);
  w.write_string(d.content_hash);
  w.write_string(d.content_key);
  w.write_string(d.content_url);
  w.write_u64(d.download_size);
  w.write_u64(d.runtime_resident_size);
  w.write_u32(static_cast<std::uint32_t>(d.state));
  w.write_u32(static_cast<std::uint32_t>(d.dependencies.size()));
  for (const auto& dep : d.dependencies) {
    w.write_u64(dep.logical_asset_id.value);
    w.write_string(dep.artifact_id);
    w.write_string(dep.content_key);
  }
  // The kind code is the index of the variant's alternative, so reordering the alternatives would
  // change the bytes written here. No metadata is 0 and a texture is 1.
  w.write_u32(static_cast<std::uint32_t>(d.metadata.index()));
  if (const auto* t = std::get_if<TextureArtifactMetadata>(&d.metadata)) {
    for (std::uint32_t v : {t->width, t->height, t->mip_count, t->pixel_format, t->color_space, t->semantic,
                            t->alpha_mode, t->block_width, t->block_height, t->bytes_per_block}) {
      w.write_u32(v);
    }
    write_bool8(w, t->hdr);
    // Version 5 adds these fields as one group; an older manifest goes from the hdr flag straight
    // to the diagnostic.
    if (version >= 5) {
      w.write_u32(t->maximum_dimension);
      w.write_u32(t->supercompression_scheme);
      write_bool8(w, t->range_addressable);
      w.write_u32(static_cast<std::uint32_t>(t->levels.size()));
      for (const auto& l : t->levels) {
        for (std::uint32_t v : {l.level, l.width, l.height}) w.write_u32(v);
        for (std::uint64_t v : {l.byte_offset, l.byte_size, l.decoded_size}) w.write_u64(v);
      }
    }
    // One presence byte, followed by four floats only if there is an average: 1 byte without it,
    // 17 with it.
    if (version >= 7) {
      write_bool8(w, t->average_rgba.has_value());
      if (t->average_rgba) write_f32_array(w, *t->average_rgba);
    }
  } else if (const auto* a = std::get_if<AudioArtifactMetadata>(&d.metadata)) {
    w.write_u32(a->encoding);
    w.write_u32(a->sample_rate);
    w.write_u32(a->channels);
    w.write_u64(a->frame_count);
    for (std::uint32_t v : {a->packet_duration_frames, a->target_bitrate, a->pre_skip_frames, a->end_trim_frames,
                            a->seek_preroll_frames, a->ogg_page_count}) {
      w.write_u32(v);
    }
    write_bool8(w, a->vbr);
    write_bool8(w, a->has_loop);
    w.write_u64(a->loop_start_frame);
    w.write_u64(a->loop_end_frame);
    // A version 2 record ends its audio part after the loop range.
    if (version >= 3) {
      w.write_string(a->codec);
      w.write_string(a->container);
      w.write_string(a->channel_mapping);
      w.write_u64(a->duration_microseconds);
      w.write_u32(a->measured_bitrate);
      w.write_u64(a->final_granule_position);
      // The conversion wraps modulo 2 to the 32nd, so -256 is stored as 0xFFFFFF00 and turns back
      // into -256 on reading.
      w.write_u32(static_cast<std::uint32_t>(a->output_gain_q8));
      w.write_u32(static_cast<std::uint32_t>(a->seek_index.size()));
      for (const auto& p : a->seek_index) {
        w.write_u64(p.byte_offset);
        w.write_u64(p.granule_position);
      }
      w.write_u64(a->encoded_download_size);
      w.write_u64(a->decoded_working_set_size);
      w.write_string(a->encoder_name);
      w.write_string(a->encoder_version);
    }
  } else if (const auto* m = std::get_if<GpuMeshArtifactMetadata>(&d.metadata)) {
    // No version test here, although the decoder refuses this kind before version 4. That lets a
    // test write the kind into a version 3 manifest and look for the refusal; the physics branch
    // below serves version 7 the same way.
    for (std::uint32_t v : {m->encoding, m->artifact_version, m->vertex_layout_version, m->index_format,
                            m->vertex_stride, m->skin_stride, m->vertex_count, m->index_count, m->joint_count,
                            m->animation_frame_count, m->lod_count}) {
      w.write_u32(v);
    }
    write_f32_array(w, m->bounds_center);
    write_f32_array(w, m->bounds_dimensions);
    write_f32(w, m->animation_duration_seconds);
    w.write_u32(static_cast<std::uint32_t>(m->chunks.size()));
    for (const auto& c : m->chunks) {
      w.write_u32(c.kind);
      w.write_u32(c.lod);
      for (std::uint64_t v : {c.byte_offset, c.byte_size, c.decoded_size}) w.write_u64(v);
      w.write_u32(c.alignment);
    }
  } else if (const auto* p = std::get_if<PhysicsMeshArtifactMetadata>(&d.metadata)) {
    w.write_u32(p->encoding);
    w.write_u32(p->artifact_version);
    w.write_string(p->backend_version);
    w.write_u32(p->vertex_count);
    w.write_u32(p->triangle_count);
    write_f32_array(w, p->bounds_center);
    write_f32_array(w, p->bounds_dimensions);
    write_bool8(w, p->per_triangle_user_data);
  }
  w.write_string(d.diagnostic);
  w.write_u32(d.attempt_count);
  w.write_u64(d.created_unix_ms);
  w.write_u64(d.updated_unix_ms);
  // These two come last in the record, although descriptor fills them near the start.
  if (version >= 9) {
    w.write_u64(d.source_generation);
    w.write_string(d.usage_semantic);
  }
}

// Builds a whole manifest: magic, version, number of records, then the records with no length of
// their own. A field read wrongly in one record therefore upsets the records after it.
Bytes manifest(const std::vector<DerivedArtifactDescriptor>& descriptors, std::uint32_t version) {
  BinaryWriter w;
  // Little-endian, so the buffer begins with D, A, F, T.
  w.write_u32(0x54464144u);
  w.write_u32(version);
  w.write_u32(static_cast<std::uint32_t>(descriptors.size()));
  for (const auto& d : descriptors) write_layout(w, d, version);
  return std::move(w).bytes();
}

std::string decode_error(const Bytes& bytes) {
  return error_of([&] { decode_derived_artifact_manifest(bytes); });
}

TEST(DerivedArtifactManifest, EmptyListIsTwelveBytes) {
  const Bytes bytes = encode_derived_artifact_manifest({});
  // Four bytes each for the magic, the version and the count.
  EXPECT_EQ(bytes, (Bytes{'D', 'A', 'F', 'T', 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(decode_derived_artifact_manifest(bytes).empty());
}

TEST(DerivedArtifactManifest, EveryMetadataKindIsWrittenInTheDocumentedLayoutAndReadBack) {
  const std::vector<DerivedArtifactDescriptor> all = {descriptor(std::monostate{}), descriptor(texture()),
                                                      descriptor(audio()), descriptor(gpu_mesh()),
                                                      descriptor(physics_mesh())};
  const Bytes bytes = encode_derived_artifact_manifest(all);
  // A round trip alone would miss two fields swapped in both the encoder and the decoder; the
  // comparison with the separate layout catches that.
  EXPECT_EQ(bytes, manifest(all, 9));
  EXPECT_EQ(decode_derived_artifact_manifest(bytes), all);
  // Unknown state codes and asset kinds are kept as stored.
  DerivedArtifactDescriptor odd = descriptor(std::monostate{});
  // Codes without a listed name, used without metadata so that no check tied to the state applies.
  odd.state = static_cast<DerivedArtifactState>(77);
  odd.asset_kind = 99;
  const std::vector<DerivedArtifactDescriptor> one = {odd};
  EXPECT_EQ(decode_derived_artifact_manifest(encode_derived_artifact_manifest(one)), one);
}

TEST(DerivedArtifactManifest, OlderVersionsLeaveOutTheirLaterFields) {
  // Version 8: no generation or usage.
  DerivedArtifactDescriptor v8 = descriptor(physics_mesh());
  auto decoded = decode_derived_artifact_manifest(manifest({v8}, 8));
  // The layout for version 8 leaves these two out, so the expected record is reset to what the
  // decoder should produce: 0 and an empty text.
  v8.source_generation = 0;
  v8.usage_semantic.clear();
  EXPECT_EQ(decoded, std::vector<DerivedArtifactDescriptor>{v8});

  // Version 5: no production key, texture levels but no average.
  DerivedArtifactDescriptor v5 = descriptor(texture());
  decoded = decode_derived_artifact_manifest(manifest({v5}, 5));
  ASSERT_EQ(decoded.size(), 1u);
  // The fixture does have a production key; it is empty here because a version 5 record does not
  // carry it.
  EXPECT_TRUE(decoded[0].production_key.empty());
  const auto& t5 = std::get<TextureArtifactMetadata>(decoded[0].metadata);
  EXPECT_EQ(t5.levels, texture().levels);
  EXPECT_EQ(t5.maximum_dimension, 512u);
  EXPECT_FALSE(t5.average_rgba.has_value());

  // Version 4: the texture's later fields are derived or empty.
  decoded = decode_derived_artifact_manifest(manifest({descriptor(texture())}, 4));
  const auto& t4 = std::get<TextureArtifactMetadata>(decoded.at(0).metadata);
  // The larger of 256 and 128, taken from the size because version 4 does not store the maximum.
  EXPECT_EQ(t4.maximum_dimension, 256u);
  EXPECT_EQ(t4.supercompression_scheme, 0u);
  EXPECT_FALSE(t4.range_addressable);
  EXPECT_TRUE(t4.levels.empty());

  // Version 2: the audio details keep their initial values, duration and end are derived.
  decoded = decode_derived_artifact_manifest(manifest({descriptor(audio())}, 2));
  const auto& a2 = std::get<AudioArtifactMetadata>(decoded.at(0).metadata);
  // Worked out from the frame count and the sample rate: 96000 frames at 48000 a second last 2
  // seconds, or 2000000 microseconds.
  EXPECT_EQ(a2.duration_microseconds, 2000000u);
  // The pre-skip is added, while the end trim of 7 frames plays no part.
  EXPECT_EQ(a2.final_granule_position, 96000u + 312u);
  // Codec and container cannot stay empty, since the decoder refuses audio without them, so the
  // initial values stand in for older records.
  EXPECT_EQ(a2.codec, "opus");
  EXPECT_EQ(a2.container, "ogg");
  EXPECT_TRUE(a2.seek_index.empty());
  EXPECT_TRUE(a2.encoder_name.empty());
}

TEST(DerivedArtifactManifest, ListCountsUpToTheirLimits) {
  // The list name is also the end of the expected message, so it has to match the decoder's
  // wording, including capitals.
  struct Case {
    const char* list;
    std::function<void(DerivedArtifactDescriptor&, std::size_t)> fill;
    std::size_t limit;
  };
  // The three metadata lists start from a valid fixture and replace only the list, so no other
  // check can refuse the record. Their entries are default ones, which the decoder accepts.
  const Case cases[] = {
      {"compatibility requirements",
       [](DerivedArtifactDescriptor& d, std::size_t n) { d.runtime_requirements.assign(n, ""); },
       kManifestMaxRuntimeRequirements},
      {"dependencies", [](DerivedArtifactDescriptor& d, std::size_t n) { d.dependencies.assign(n, {}); },
       kManifestMaxDependencies},
      {"texture levels",
       [](DerivedArtifactDescriptor& d, std::size_t n) {
         auto t = texture();
         t.levels.assign(n, {});
         d.metadata = t;
       },
       kManifestMaxTextureLevels},
      {"audio seek points",
       [](DerivedArtifactDescriptor& d, std::size_t n) {
         auto a = audio();
         a.seek_index.assign(n, {});
         d.metadata = a;
       },
       kManifestMaxAudioSeekPoints},
      {"GPU mesh chunks",
       [](DerivedArtifactDescriptor& d, std::size_t n) {
         auto m = gpu_mesh();
         m.chunks.assign(n, {});
         d.metadata = m;
       },
       kManifestMaxGpuMeshChunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    DerivedArtifactDescriptor at_limit = descriptor(std::monostate{});
    c.fill(at_limit, c.limit);
    const std::vector<DerivedArtifactDescriptor> one = {at_limit};
    // Exactly the limit is still allowed, and the entries come back unchanged.
    EXPECT_EQ(decode_derived_artifact_manifest(encode_derived_artifact_manifest(one)), one);
    DerivedArtifactDescriptor over = descriptor(std::monostate{});
    c.fill(over, c.limit + 1);
    // The limits belong to decoding: the encoder writes one entry too many without an error,
    // outside the part that error_of covers.
    EXPECT_EQ(decode_error(encode_derived_artifact_manifest(std::vector{over})),
              std::string("derived artifact manifest contains too many ") + c.list);
  }
  BinaryWriter too_many;
  too_many.write_u32(0x54464144u);
  too_many.write_u32(9);
  // No records follow the count. The error names the limit and not a short buffer, so the count is
  // checked before a record is read.
  too_many.write_u32(kManifestMaxArtifacts + 1);
  EXPECT_EQ(decode_error(too_many.bytes()), "derived artifact manifest contains too many artifacts");
}

TEST(DerivedArtifactManifest, MetadataBodiesAreChecked) {
  // Each case is one metadata value under one state, with the message expected from the decoder.
  struct Case {
    const char* name;
    DerivedArtifactMetadata metadata;
    DerivedArtifactState state;
    const char* message;  // nullptr: accepted
  };
  // This helper and the three after it copy a valid fixture and apply one change, so a refusal can
  // be traced to that change.
  auto texture_with = [](const std::function<void(TextureArtifactMetadata&)>& change) {
    TextureArtifactMetadata t = texture();
    change(t);
    return DerivedArtifactMetadata{t};
  };
  auto audio_with = [](const std::function<void(AudioArtifactMetadata&)>& change) {
    AudioArtifactMetadata a = audio();
    change(a);
    return DerivedArtifactMetadata{a};
  };
  auto gpu_with = [](const std::function<void(GpuMeshArtifactMetadata&)>& change) {
    GpuMeshArtifactMetadata m = gpu_mesh();
    change(m);
    return DerivedArtifactMetadata{m};
  };
  auto physics_with = [](const std::function<void(PhysicsMeshArtifactMetadata&)>& change) {
    PhysicsMeshArtifactMetadata p = physics_mesh();
    change(p);
    return DerivedArtifactMetadata{p};
  };
  // Cooking stands for a state in which a mesh may still lack its geometry. Cases that must fail
  // in that state as well use it to show that the check does not depend on Ready.
  constexpr auto ready = DerivedArtifactState::Ready;
  constexpr auto cooking = DerivedArtifactState::Cooking;
  constexpr float inf = std::numeric_limits<float>::infinity();
  const char* const bad_texture = "invalid texture metadata in derived artifact manifest";
  const char* const bad_average = "invalid texture average in derived artifact manifest";
  const char* const bad_audio = "invalid audio metadata in derived artifact manifest";
  const char* const bad_gpu = "invalid GPU mesh metadata in derived artifact manifest";
  const char* const bad_physics = "invalid physics mesh metadata in derived artifact manifest";
  // Some cases switch the loop off along with the frame count, because the fixture's loop would
  // run past 0 frames and hide the rule under test. Audio with 2 channels and 0 frames is refused,
  // while 0 and 0 is accepted. Meshes need a nonzero encoding and level count in either state, but
  // vertices and chunks only when Ready.
  const Case cases[] = {
      {"block width 0", texture_with([](auto& t) { t.block_width = 0; }), ready, bad_texture},
      {"bytes per block 0", texture_with([](auto& t) { t.bytes_per_block = 0; }), ready, bad_texture},
      {"average 0 and 1", texture_with([](auto& t) { t.average_rgba = {{0, 1, 1, 0}}; }), ready, nullptr},
      {"average below 0", texture_with([](auto& t) { t.average_rgba = {{0, -0.01f, 1, 0}}; }), ready, bad_average},
      {"average above 1", texture_with([](auto& t) { t.average_rgba = {{1.01f, 0, 0, 0}}; }), ready, bad_average},
      {"average infinite", texture_with([](auto& t) { t.average_rgba = {{0, 0, inf, 0}}; }), ready, bad_average},
      {"average NaN", texture_with([](auto& t) { t.average_rgba = {{0, 0, 0, std::nanf("")}}; }), ready, bad_average},
      {"audio encoding 0", audio_with([](auto& a) { a.encoding = 0; }), ready, bad_audio},
      {"audio rate 0", audio_with([](auto& a) { a.sample_rate = 0; }), ready, bad_audio},
      {"three channels", audio_with([](auto& a) { a.channels = 3; }), ready, bad_audio},
      {"channels without frames",
       audio_with([](auto& a) { a.frame_count = 0; a.has_loop = false; }), ready, bad_audio},
      {"no channels, no frames",
       audio_with([](auto& a) { a.channels = 0; a.frame_count = 0; a.has_loop = false; }), ready, nullptr},
      {"packet duration 0", audio_with([](auto& a) { a.packet_duration_frames = 0; }), ready, bad_audio},
      {"no codec", audio_with([](auto& a) { a.codec.clear(); }), ready, bad_audio},
      {"no container", audio_with([](auto& a) { a.container.clear(); }), ready, bad_audio},
      {"empty loop", audio_with([](auto& a) { a.loop_end_frame = a.loop_start_frame; }), ready, bad_audio},
      {"loop past the end", audio_with([](auto& a) { a.loop_end_frame = a.frame_count + 1; }), ready, bad_audio},
      {"loop range unchecked without a loop",
       audio_with([](auto& a) { a.has_loop = false; a.loop_end_frame = 0; }), ready, nullptr},
      {"mesh encoding 0", gpu_with([](auto& m) { m.encoding = 0; }), cooking, bad_gpu},
      {"mesh lod count 0", gpu_with([](auto& m) { m.lod_count = 0; }), cooking, bad_gpu},
      {"ready mesh without vertices", gpu_with([](auto& m) { m.vertex_count = 0; }), ready, bad_gpu},
      {"ready mesh without chunks", gpu_with([](auto& m) { m.chunks.clear(); }), ready, bad_gpu},
      {"cooking mesh without either",
       gpu_with([](auto& m) { m.vertex_count = 0; m.chunks.clear(); }), cooking, nullptr},
      {"failed mesh without either",
       gpu_with([](auto& m) { m.vertex_count = 0; m.chunks.clear(); }), DerivedArtifactState::Failed, nullptr},
      {"physics without backend", physics_with([](auto& p) { p.backend_version.clear(); }), cooking, bad_physics},
      {"physics version 0", physics_with([](auto& p) { p.artifact_version = 0; }), cooking, bad_physics},
      {"ready physics without triangles", physics_with([](auto& p) { p.triangle_count = 0; }), ready, bad_physics},
      {"cooking physics without geometry",
       physics_with([](auto& p) { p.vertex_count = 0; p.triangle_count = 0; }), cooking, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DerivedArtifactDescriptor d = descriptor(c.metadata);
    // Replaces the Ready state set by descriptor, and has to come before encoding.
    d.state = c.state;
    // The encoder does not check metadata: it writes the bad values too, and the refusal comes
    // from decoding.
    const Bytes bytes = encode_derived_artifact_manifest(std::vector{d});
    if (c.message == nullptr) {
      EXPECT_EQ(decode_derived_artifact_manifest(bytes), std::vector{d});
    } else {
      EXPECT_EQ(decode_error(bytes), c.message);
    }
  }
}

TEST(DerivedArtifactManifest, AnAverageIsRefusedAsSoonAsItIsRead) {
  DerivedArtifactDescriptor d = descriptor(texture());
  // Only red is out of range; the other three components would pass.
  std::get<TextureArtifactMetadata>(d.metadata).average_rgba = {{2.0f, 0, 0, 0}};
  const Bytes bytes = encode_derived_artifact_manifest(std::vector{d});
  // After the red component: three more components, the diagnostic "ok", the attempt count,
  // two times, the generation and the usage "color".
  const std::size_t after_red = bytes.size() - (12 + 6 + 4 + 8 + 8 + 8 + 9);
  const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(after_red));
  // The input ends right after red, so a decoder that read all four components before checking
  // would report a short buffer instead.
  EXPECT_EQ(decode_error(cut), "invalid texture average in derived artifact manifest");
}

TEST(DerivedArtifactManifest, DamagedManifestsAreRefused) {
  const Bytes good = encode_derived_artifact_manifest(std::vector{descriptor(std::monostate{})});
  // Writes the value byte by byte, lowest first, so it does not depend on the host's byte order.
  // Each call changes its own copy of good.
  auto with_u32 = [&](std::size_t at, std::uint32_t value) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // The metadata kind follows the dependencies; find it from a record with kind 0 and 1.
  const Bytes textured = encode_derived_artifact_manifest(std::vector{descriptor(texture())});
  // Both manifests hold the same record apart from the metadata, so the first byte that differs is
  // the low byte of the kind, 0 in one and 1 in the other.
  std::size_t kind_at = 0;
  while (good[kind_at] == textured[kind_at]) ++kind_at;
  // Confirms that the search stopped at the kind and not at an earlier difference.
  ASSERT_EQ(textured[kind_at], 1);
  // Only the hand-written layout can make these two, since the encoder writes version 9.
  const Bytes gpu_in_v3 = manifest({descriptor(gpu_mesh())}, 3);
  const Bytes physics_in_v7 = manifest({descriptor(physics_mesh())}, 7);
  // Offsets 0, 4 and 8 are the magic, the version and the artifact count. A count of 2 sends the
  // decoder past the single record, while a count of 0 leaves that record over as trailing bytes,
  // which a manifest does not allow.
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"magic", with_u32(0, 0x54464145u), "invalid derived artifact manifest magic"},
      {"version 0", with_u32(4, 0), "unsupported derived artifact manifest version"},
      {"version 10", with_u32(4, 10), "unsupported derived artifact manifest version"},
      {"more artifacts than held", with_u32(8, 2), "cooked binary read exceeded buffer"},
      {"fewer artifacts than held", with_u32(8, 0), "derived artifact manifest contains trailing bytes"},
      {"trailing byte", trailing, "derived artifact manifest contains trailing bytes"},
      {"kind 5", with_u32(kind_at, 5), "unknown derived artifact metadata kind"},
      {"kind 0xFFFFFFFF", with_u32(kind_at, 0xFFFFFFFFu), "unknown derived artifact metadata kind"},
      {"GPU mesh before version 4", gpu_in_v3, "GPU mesh metadata requires manifest version 4"},
      {"physics mesh before version 8", physics_in_v7, "physics mesh metadata requires manifest version 8"},
      {"empty", {}, "cooked binary read exceeded buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.message) << c.name;
  // Unlike a snapshot or a patch, a manifest has no optional tail, so a cut at any point is an
  // error, even one between two fields.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_EQ(decode_error(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size))),
              "cooked binary read exceeded buffer")
        << size;
  }
}

}  // namespace
}  // namespace nalvo
