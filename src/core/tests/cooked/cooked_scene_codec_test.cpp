/*
 * Pins the byte layout of the cooked scene snapshot and how its decoder treats short, damaged or
 * out-of-range input. One fixture fills the records for round trips and cuts, while another test
 * writes the records by hand, so that a mistake shared by encoder and decoder still shows. Tests
 * that damage a snapshot encode a good one first and then change a copy at an offset summed from
 * field sizes. Such a sum holds only for the strings and lists its own test leaves empty, so
 * adding data to one of those snapshots moves the offsets behind it.
 */
#include "nalvo/cooked/cooked_scene_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "allocation_probe.h"

namespace nalvo {
namespace {

// Returns the message of a std::runtime_error, the one type it catches, and a marker text when
// decoding succeeds, so success and failure can be compared the same way.
std::string error_of(ByteSpan bytes) {
  try {
    decode_snapshot(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// Writes in host byte order with no bounds check, so at + 4 must not pass the end. The result
// matches the little-endian format on a little-endian host only.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// Keeps the first size bytes; size must not be larger than the buffer.
Bytes cut(const Bytes& bytes, std::size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

constexpr const char* kReadExceeded = "cooked binary read exceeded buffer";

// A scene whose every record field differs from its default, so a dropped or swapped field shows.
CookedSceneSnapshot full_snapshot() {
  CookedSceneSnapshot s;
  s.revision = 0x1122334455667788ull;
  CookedEntity root;
  root.entity_id = StableEntityId{10};
  root.entity_path = "/World";
  // The second component has no bytes, so an empty payload is covered too.
  root.components = {{StableComponentTypeId{5}, {1, 2, 3}}, {StableComponentTypeId{6}, {}}};
  CookedEntity child;
  child.entity_id = StableEntityId{11};
  child.parent_id = StableEntityId{10};
  child.entity_path = "/World/Door";
  child.components = {{StableComponentTypeId{5}, {9}}};
  s.entities = {root, child, child};  // duplicates are kept

  CookedAssetBlob mesh;
  mesh.asset_id = StableAssetId{100};
  mesh.kind = AssetKind::Mesh;
  mesh.name = "Door";
  mesh.source_uri = "usdprim:/World/Door";
  mesh.source_recipe_hash = 0xA1;
  mesh.content_hash = 0xB2;
  mesh.uncompressed_size = 4096;
  mesh.compressed_payload = {7, 7, 7, 7};
  // Stored as a number of its own, not worked out from the payload: the hand-written record
  // further down pairs a one-byte payload with a size of 34.
  mesh.compressed_size = 4;
  mesh.content_key = "sha256:" + std::string(64, 'c');
  mesh.content_url = "/api/content/c";
  DerivedArtifactDescriptor gpu;
  gpu.logical_asset_id = mesh.asset_id;
  gpu.asset_kind = 2;
  gpu.representation = "gpu-mesh";
  // This mesh metadata has no vertices and no chunks, which the manifest decoder refuses for a
  // Ready artifact. The Failed state is what lets the fixture decode.
  gpu.state = DerivedArtifactState::Failed;
  GpuMeshArtifactMetadata metadata;
  metadata.encoding = 1;
  metadata.artifact_version = 1;
  metadata.vertex_layout_version = 1;
  metadata.vertex_stride = 24;
  metadata.lod_count = 1;
  gpu.metadata = metadata;
  mesh.representations = {gpu, DerivedArtifactDescriptor{}};
  mesh.mesh_bounds_center = {1, 2, 3};
  mesh.mesh_bounds_dimensions = {4, 5, 6};
  // The repeated id shows that dependencies are kept as a list, in order and with duplicates.
  mesh.dependencies = {StableAssetId{200}, StableAssetId{200}, StableAssetId{201}};
  mesh.dependency_generation_complete = false;
  mesh.dependency_generation = 42;
  CookedAssetBlob unknown_kind;
  unknown_kind.asset_id = StableAssetId{200};
  // A code without a listed kind has to survive the round trip as it is.
  unknown_kind.kind = static_cast<AssetKind>(1234);
  s.assets = {mesh, unknown_kind};

  s.world_settings.background_color = {0.5f, 0.25f, 0.125f};
  s.world_settings.ambient_color = {0.1f, 0.2f, 0.3f};
  s.world_settings.ambient_occlusion_enabled = true;
  // Must lie between 0 and 3, or clamping on write would break the equality check.
  s.world_settings.ambient_occlusion_strength = 2.5f;
  s.world_settings.shadows_enabled = false;
  return s;
}

TEST(CookedSceneSnapshot, DefaultSnapshotIsFiftyFourBytes) {
  const Bytes bytes = encode_snapshot(CookedSceneSnapshot{});
  // Magic 4, version 4, revision 8 and two empty lists of 4 each make 24; six colour floats add
  // 24, two flags 2 and the strength 4.
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "NLVO");
  EXPECT_EQ(bytes[4], 12);
  const CookedSceneSnapshot decoded = decode_snapshot(bytes);
  EXPECT_EQ(decoded, CookedSceneSnapshot{});
  EXPECT_EQ(decoded.world_settings.background_color, (std::array<float, 3>{0.03f, 0.035f, 0.045f}));
  EXPECT_EQ(decoded.world_settings.ambient_occlusion_strength, 1.65f);
  EXPECT_TRUE(decoded.world_settings.shadows_enabled);
}

TEST(CookedSceneSnapshot, EveryFieldRoundTripsAndReencodesToTheSameBytes) {
  const CookedSceneSnapshot snapshot = full_snapshot();
  const Bytes bytes = encode_snapshot(snapshot);
  const CookedSceneSnapshot decoded = decode_snapshot(bytes);
  EXPECT_EQ(decoded, snapshot);
  // Compares bytes as well as values, which also catches differences that the types' equality
  // might not see, such as the sign of a zero.
  EXPECT_EQ(encode_snapshot(decoded), bytes);
  // Bytes after the last field are ignored.
  Bytes extra = bytes;
  extra.insert(extra.end(), {1, 2, 3});
  EXPECT_EQ(decode_snapshot(extra), snapshot);
}

// The records laid out by hand in their documented order, read by the decoder.
TEST(CookedSceneSnapshot, RecordsAreReadInTheirDocumentedOrder) {
  BinaryWriter w;
  // Little-endian, so the bytes in the buffer read N, L, V, O.
  w.write_u32(0x4F564C4Eu);
  w.write_u32(12);
  w.write_u64(77);  // revision
  w.write_u32(1);   // one entity
  w.write_u64(3);   // id
  w.write_u8(0);    // no parent ...
  // The eight bytes of the parent id are present even when the flag before them is 0. The decoder
  // has to step over them, or the fields that follow would be read from the wrong place.
  w.write_u64(99);  // ... whatever this holds
  w.write_string("/E");
  w.write_u32(1);
  w.write_u64(8);
  // write_bytes puts a 4-byte length before the data, as write_string does for text.
  w.write_bytes(Bytes{4, 5});
  w.write_u32(1);  // one asset
  w.write_u64(21);
  w.write_u32(3);  // sound
  w.write_string("name");
  w.write_string("uri");
  w.write_u64(31);  // recipe hash
  w.write_u64(32);  // content hash
  w.write_u64(33);  // uncompressed size
  w.write_bytes(Bytes{6});
  w.write_u64(34);  // compressed size
  w.write_string("key");
  w.write_string("url");
  // An empty manifest still takes 12 bytes: its magic, version 9 and a count of 0.
  w.write_bytes(Bytes{'D', 'A', 'F', 'T', 9, 0, 0, 0, 0, 0, 0, 0});
  for (float f : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}) write_f32(w, f);
  w.write_u32(2);
  w.write_u64(41);
  w.write_u64(42);
  w.write_u8(7);  // any nonzero byte is true
  w.write_u64(43);
  for (float f : {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}) write_f32(w, f);
  w.write_u8(1);
  w.write_u8(0);
  write_f32(w, 0.75f);

  const CookedSceneSnapshot s = decode_snapshot(w.bytes());
  EXPECT_EQ(s.revision, 77u);
  ASSERT_EQ(s.entities.size(), 1u);
  EXPECT_EQ(s.entities[0].entity_id, StableEntityId{3});
  EXPECT_FALSE(s.entities[0].parent_id.has_value());
  EXPECT_EQ(s.entities[0].entity_path, "/E");
  EXPECT_EQ(s.entities[0].components, (std::vector<ComponentRecord>{{StableComponentTypeId{8}, {4, 5}}}));
  ASSERT_EQ(s.assets.size(), 1u);
  const CookedAssetBlob& a = s.assets[0];
  EXPECT_EQ(a.asset_id, StableAssetId{21});
  EXPECT_EQ(a.kind, AssetKind::Sound);
  EXPECT_EQ(a.name, "name");
  EXPECT_EQ(a.source_uri, "uri");
  EXPECT_EQ(a.source_recipe_hash, 31u);
  EXPECT_EQ(a.content_hash, 32u);
  EXPECT_EQ(a.uncompressed_size, 33u);
  EXPECT_EQ(a.compressed_payload, Bytes{6});
  EXPECT_EQ(a.compressed_size, 34u);
  EXPECT_EQ(a.content_key, "key");
  EXPECT_EQ(a.content_url, "url");
  EXPECT_TRUE(a.representations.empty());
  EXPECT_EQ(a.mesh_bounds_center, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(a.mesh_bounds_dimensions, (std::array<float, 3>{4, 5, 6}));
  EXPECT_EQ(a.dependencies, (std::vector<StableAssetId>{StableAssetId{41}, StableAssetId{42}}));
  EXPECT_TRUE(a.dependency_generation_complete);
  EXPECT_EQ(a.dependency_generation, 43u);
  EXPECT_EQ(s.world_settings.background_color, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(s.world_settings.ambient_color, (std::array<float, 3>{0.4f, 0.5f, 0.6f}));
  EXPECT_TRUE(s.world_settings.ambient_occlusion_enabled);
  EXPECT_FALSE(s.world_settings.shadows_enabled);
  EXPECT_EQ(s.world_settings.ambient_occlusion_strength, 0.75f);

  // The encoder writes the same layout, with a zero parent for a root.
  CookedSceneSnapshot again = s;
  again.entities[0].parent_id.reset();
  Bytes expected = w.bytes();
  // Magic, version, revision, entity count, entity id and the presence byte: 29 bytes come before
  // the parent id.
  const std::size_t parent_at = 4 + 4 + 8 + 4 + 8 + 1;
  // The 99 written by hand is lost in decoding, so the encoder puts zeros there.
  std::memset(expected.data() + parent_at, 0, 8);
  // Counted from the end: strength 4, two flags, six floats, the 8-byte generation, then the flag
  // itself. The 7 written by hand becomes 1 because decoding keeps only true or false.
  expected[expected.size() - 4 - 2 - 24 - 8 - 1] = 1;  // the complete flag is written as 1
  EXPECT_EQ(encode_snapshot(again), expected);
}

TEST(CookedSceneSnapshot, WorldSettingsTailIsOptional) {
  CookedSceneSnapshot s;
  s.world_settings.ambient_occlusion_strength = 0.5f;
  s.world_settings.shadows_enabled = false;
  const Bytes bytes = encode_snapshot(s);
  // Removing 4 bytes takes away the strength; removing 5 takes the shadows flag as well. Each
  // missing field falls back to its default and the fields before it keep their stored values.
  const CookedSceneSnapshot no_strength = decode_snapshot(cut(bytes, bytes.size() - 4));
  EXPECT_FALSE(no_strength.world_settings.shadows_enabled);
  EXPECT_EQ(no_strength.world_settings.ambient_occlusion_strength, 1.65f);
  const CookedSceneSnapshot no_shadows = decode_snapshot(cut(bytes, bytes.size() - 5));
  EXPECT_TRUE(no_shadows.world_settings.shadows_enabled);
  EXPECT_EQ(no_shadows.world_settings.ambient_occlusion_strength, 1.65f);
  // Six bytes less also removes the ambient occlusion flag, which is required.
  EXPECT_EQ(error_of(cut(bytes, bytes.size() - 6)), kReadExceeded);
  // Half a strength is an error, not a missing strength.
  EXPECT_EQ(error_of(cut(bytes, bytes.size() - 2)), kReadExceeded);
}

TEST(CookedSceneSnapshot, StrengthIsClampedOnBothSides) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Writing and reading follow different rules, hence two expected values. For example 5 is
  // written as 3 and read as 3, while NaN passes through the writer and turns into 1.65 on
  // reading.
  const struct {
    float value;
    float written;  // NaN: written as NaN
    float read;
  } cases[] = {
      {5.0f, 3.0f, 3.0f}, {-1.0f, 0.0f, 0.0f}, {2.25f, 2.25f, 2.25f}, {nan, nan, 1.65f}, {inf, 3.0f, 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CookedSceneSnapshot s;
    s.world_settings.ambient_occlusion_strength = c.value;
    const Bytes bytes = encode_snapshot(s);
    float written = 0;
    std::memcpy(&written, bytes.data() + bytes.size() - 4, 4);
    // NaN is not equal to itself, so this case cannot use EXPECT_EQ.
    if (std::isnan(c.written)) {
      EXPECT_TRUE(std::isnan(written));
    } else {
      EXPECT_EQ(written, c.written);
    }
    EXPECT_EQ(decode_snapshot(bytes).world_settings.ambient_occlusion_strength, c.read);
  }
  // Stored infinities read back as the default.
  for (const float stored : {inf, -inf}) {
    Bytes bytes = encode_snapshot(CookedSceneSnapshot{});
    std::memcpy(bytes.data() + bytes.size() - 4, &stored, 4);
    EXPECT_EQ(decode_snapshot(bytes).world_settings.ambient_occlusion_strength, 1.65f);
  }
}

TEST(CookedSceneSnapshot, DamagedInputIsRefused) {
  const Bytes good = encode_snapshot(full_snapshot());
  // Works on a copy, so good stays whole for the other cases and for the cuts below.
  auto with_u32 = [&](std::size_t at, std::uint32_t value) {
    Bytes b = good;
    put_u32(b, at, value);
    return b;
  };
  // The first asset's representations field, found from where an empty manifest would go.
  CookedSceneSnapshot one_asset;
  one_asset.assets.resize(1);
  Bytes empty_manifest = encode_snapshot(one_asset);
  // The sum is 88: 24 bytes up to and including the asset count, then the asset's fixed fields and
  // the lengths of its empty texts and payload.
  const std::size_t manifest_length_at = 4 + 4 + 8 + 4 + 4 + 8 + 4 + 4 + 4 + 24 + 4 + 8 + 4 + 4;
  // Guards the sum above: 12 is the length of an empty manifest, so a moved field stops the test
  // here.
  ASSERT_EQ(empty_manifest[manifest_length_at], 12);
  Bytes zero_length_manifest = empty_manifest;
  put_u32(zero_length_manifest, manifest_length_at, 0);
  // Removes the 12 manifest bytes along with their length, so the fields behind them stay aligned.
  // Zero bytes are therefore no substitute for an empty manifest.
  zero_length_manifest.erase(zero_length_manifest.begin() + static_cast<std::ptrdiff_t>(manifest_length_at + 4),
                             zero_length_manifest.begin() + static_cast<std::ptrdiff_t>(manifest_length_at + 16));
  Bytes promising_artifacts = empty_manifest;
  // Past the 4-byte length and the manifest's own magic and version lies its artifact count, here
  // raised to 3 with no records behind it.
  put_u32(promising_artifacts, manifest_length_at + 4 + 8, 3);
  Bytes patch_magic = good;
  std::memcpy(patch_magic.data(), "NLTH", 4);

  // Offset 4 is the version and 16 the entity count, after the magic, the version and the 8-byte
  // revision.
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"version 11", with_u32(4, 11), "unsupported cooked binary version"},
      {"version 13", with_u32(4, 13), "unsupported cooked binary version"},
      {"a patch's magic", patch_magic, "unexpected cooked binary magic"},
      {"three bytes", cut(good, 3), kReadExceeded},
      {"magic only", cut(good, 4), kReadExceeded},
      {"magic and part of the version", cut(good, 7), kReadExceeded},
      {"entity count beyond the data", with_u32(16, 0xFFFFFFFFu), kReadExceeded},
      {"representations of length 0", zero_length_manifest, kReadExceeded},
      {"manifest promising artifacts it lacks", promising_artifacts, kReadExceeded},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.name;

  // Every cut inside the required part fails with an error of its own; only cuts inside the
  // optional tail (the shadows flag and the strength) decode.
  for (std::size_t size = 0; size < good.size(); ++size) {
    const std::string error = error_of(cut(good, size));
    if (size == good.size() - 4 || size == good.size() - 5) {
      EXPECT_EQ(error, "<no error>") << size;
    } else {
      EXPECT_NE(error, "<no error>") << size;
    }
  }
}

TEST(CookedSceneSnapshot, CountsBeyondTheDataAllocateNothingLarge) {
  CookedSceneSnapshot s;
  s.entities.resize(1);
  s.assets.resize(1);
  s.assets[0].dependencies.resize(1);
  const Bytes good = encode_snapshot(s);
  // Entity count, component count, asset count, dependency count: each raised to the maximum.
  const std::size_t entity_count_at = 16;
  // Steps over the count, the id, the presence byte, the parent and an empty path, which gives 41.
  // The entity has no components, so the asset count follows at 45.
  const std::size_t component_count_at = entity_count_at + 4 + 8 + 1 + 8 + 4;
  const std::size_t asset_count_at = component_count_at + 4;
  // Ends at 153. The 16 is the manifest's length and its 12 bytes, and the last 24 are the six
  // floats of the bounds.
  const std::size_t dependency_count_at = asset_count_at + 4 + 8 + 4 + 4 + 4 + 24 + 4 + 8 + 4 + 4 + 16 + 24;
  for (const std::size_t at : {entity_count_at, component_count_at, asset_count_at, dependency_count_at}) {
    SCOPED_TRACE(at);
    Bytes damaged = good;
    put_u32(damaged, at, 0xFFFFFFFFu);
    // Covers the decode alone, not the copy of the input made above.
    test::AllocationProbe probe;
    EXPECT_EQ(error_of(damaged), kReadExceeded);
    probe.stop();
    // The limit is 65536 bytes, far below what a list of 0xFFFFFFFF records would take.
    EXPECT_LT(probe.largest(), std::size_t{64} << 10);
  }
}

}  // namespace
}  // namespace nalvo
