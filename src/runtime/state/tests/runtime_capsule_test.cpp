/*
 * Pins the byte layout of the runtime capsule by encoding states, patching the resulting bytes at
 * known offsets and decoding them again. The round-trip tests compare the decoded state and its
 * second encoding, while the patching tests build older versions, damaged input and odd but
 * accepted values. The offset constants hold while the texts ahead of them are empty, so the
 * patching tests start from a default capsule and reach further positions by adding up field
 * sizes.
 */
#include "nalvo/state/runtime_capsule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "state_fixtures.h"

namespace nalvo {
namespace {

// Turns the outcome of a decode into text, so tables can compare messages. Only std::runtime_error
// is caught: a std::length_error from an oversized count, for instance, would leave this helper
// and fail the test.
std::string error_of(ByteSpan bytes) {
  try {
    decode_runtime_capsule(bytes);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

// memcpy reads at any alignment, in the host's byte order. The hand-written entries below spell
// their u32 values low byte first, so the tests expect a little-endian host. The caller must keep
// at + 4 within the buffer.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Overwrites in place, so the size and the later offsets stay as they were. The same bound applies
// as for u32_at.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

// Offsets in a capsule whose nine identity texts are all empty.
constexpr std::size_t kVersionAt = 8;
// A four-byte float that exists from version 3 on; taking it out moves everything behind it down
// by four.
constexpr std::size_t kStrengthAt = 108;
// look_delta takes 8 bytes here, and six more bytes, the buttons among them, reach up to the
// snapshot: 170 + 8 + 6 = 184. Version 1 has none of these 14 bytes.
constexpr std::size_t kLookDeltaAt = 170;
// Position of the snapshot's u32 length. In an empty capsule its 54 bytes run from 188 to 241,
// with the magic at 188, the version at 192 and the revision at 196. The entity count follows at
// 242.
constexpr std::size_t kSnapshotAt = 184;

TEST(RuntimeCapsule, EmptyCapsuleIsTheDocumentedTwoHundredNinetyBytes) {
  const Bytes bytes = encode_runtime_capsule(RuntimeCapsule{});
  // Asserted before the rest because the reads below reach byte 195.
  ASSERT_EQ(bytes.size(), 290u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VKRTCAP1");
  EXPECT_EQ(u32_at(bytes, kVersionAt), 3u);
  EXPECT_EQ(u32_at(bytes, kSnapshotAt), 54u);
  EXPECT_EQ(std::string(bytes.begin() + kSnapshotAt + 4, bytes.begin() + kSnapshotAt + 8), "NLVO");
  EXPECT_EQ(u32_at(bytes, kSnapshotAt + 8), 12u);
  float strength = 0;
  std::memcpy(&strength, bytes.data() + kStrengthAt, 4);
  EXPECT_EQ(strength, 1.65f);
  EXPECT_EQ(decode_runtime_capsule(bytes), RuntimeCapsule{});
}

TEST(RuntimeCapsule, FullCapsuleRoundTripsThroughBytes) {
  const RuntimeCapsule capsule = test::full_capsule();
  const Bytes bytes = encode_runtime_capsule(capsule);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VKRTCAP1");
  const RuntimeCapsule decoded = decode_runtime_capsule(bytes);
  EXPECT_EQ(decoded, capsule);
  // Encoding a second time catches what operator== could miss, such as a stored field that decode
  // drops and the comparison leaves out.
  EXPECT_EQ(encode_runtime_capsule(decoded), bytes);
}

TEST(RuntimeCapsule, EqualStatesEncodeEquallyWhateverTheMapInsertionOrder) {
  RuntimeCapsule a = test::full_capsule();
  RuntimeCapsule b = a;
  // A copied hash map may keep its iteration order, so the Lua state is dropped and refilled. The
  // two scalars must be put back as well, or the encodings would differ for a reason that has
  // nothing to do with order.
  b.state.lua = LuaNativeState{};
  b.state.lua.elapsed_seconds = a.state.lua.elapsed_seconds;
  b.state.lua.spawn_counter = a.state.lua.spawn_counter;
  // Re-insert every map in reverse order, with a different bucket count.
  b.state.lua.world_values.rehash(101);
  // The vector holds the iteration order of a; walking it backwards gives b another insertion
  // history. An encoder that wrote entries as it met them could then produce different bytes for
  // equal maps.
  std::vector<std::pair<std::string, LuaValue>> world(a.state.lua.world_values.begin(), a.state.lua.world_values.end());
  for (auto it = world.rbegin(); it != world.rend(); ++it) b.state.lua.world_values.insert(*it);
  std::vector<std::pair<StableEntityId, LuaValueMap>> entities(a.state.lua.entity_values.begin(),
                                                               a.state.lua.entity_values.end());
  for (auto it = entities.rbegin(); it != entities.rend(); ++it) b.state.lua.entity_values.insert(*it);
  b.state.lua.timers.rehash(57);
  for (const auto& entry : a.state.lua.timers) b.state.lua.timers.insert(entry);
  b.state.lua.module_random_states = a.state.lua.module_random_states;
  b.state.lua.module_next_update_seconds = a.state.lua.module_next_update_seconds;
  b.state.lua.input_offsets.rehash(33);
  for (const auto& entry : a.state.lua.input_offsets) b.state.lua.input_offsets.insert(entry);
  EXPECT_EQ(encode_runtime_capsule(a), encode_runtime_capsule(b));
}

TEST(RuntimeCapsule, TextMapsAreWrittenInByteOrder) {
  // Keys go in as b, a, ab and must come out as a, ab, b: bytes are compared from the left and a
  // prefix precedes the longer key. Ordering by length first would give a, b, ab.
  RuntimeCapsule capsule;
  capsule.state.lua.world_values["b"] = true;
  capsule.state.lua.world_values["a"] = true;
  capsule.state.lua.world_values["ab"] = true;
  const Bytes bytes = encode_runtime_capsule(capsule);
  // The map starts after the embedded snapshot, the entity count, the Lua clock and counter.
  std::size_t at = kSnapshotAt + 4 + 54 + 4 + 8 + 8;
  // The sum above is 262, the position of the entry count. The first entry starts at 266 and takes
  // 4 + 1 + 2 = 7 bytes, so the second starts at 273 and the third, after 8 bytes for ab, at 281.
  EXPECT_EQ(u32_at(bytes, at), 3u);
  at += 4;
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t length = u32_at(bytes, at);
    keys.emplace_back(bytes.begin() + at + 4, bytes.begin() + at + 4 + length);
    at += 4 + length + 2;  // tag and bool byte
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST(RuntimeCapsule, OlderVersionsDecodeWithDefaults) {
  RuntimeCapsule capsule;
  // These values differ from the defaults expected below, so a field wrongly kept or wrongly
  // dropped shows up.
  capsule.state.ambient_occlusion_strength = 2.0f;
  capsule.state.input.look_delta = {3.0f, 4.0f};
  capsule.state.input.primary_down = true;
  capsule.state.input.secondary_released = true;
  capsule.state.input.tap_count = 9;
  const Bytes v3 = encode_runtime_capsule(capsule);

  Bytes v2 = v3;
  put_u32(v2, kVersionAt, 2);
  // Version 2 has no strength. The header number and the missing bytes must change together, or
  // the decoder would take the next field for the strength.
  v2.erase(v2.begin() + kStrengthAt, v2.begin() + kStrengthAt + 4);
  const RuntimeCapsule decoded2 = decode_runtime_capsule(v2);
  // The decoded capsule keeps the version it was read from, here and in the state, instead of
  // being raised to 3.
  EXPECT_EQ(decoded2.format_version, 2u);
  EXPECT_EQ(decoded2.state.version, 2u);
  EXPECT_EQ(decoded2.state.ambient_occlusion_strength, 1.65f);
  EXPECT_EQ(decoded2.state.input, capsule.state.input);

  Bytes v1 = v3;
  put_u32(v1, kVersionAt, 1);
  // The higher range goes first. Erasing the strength beforehand would move this block from 170 to
  // 166, and the erase would then cut away the snapshot's length.
  v1.erase(v1.begin() + kLookDeltaAt, v1.begin() + kLookDeltaAt + 14);
  v1.erase(v1.begin() + kStrengthAt, v1.begin() + kStrengthAt + 4);
  const RuntimeCapsule decoded1 = decode_runtime_capsule(v1);
  EXPECT_EQ(decoded1.format_version, 1u);
  EXPECT_EQ(decoded1.state.ambient_occlusion_strength, 1.65f);
  EXPECT_EQ(decoded1.state.input.look_delta, (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_FALSE(decoded1.state.input.primary_down || decoded1.state.input.secondary_released);
  EXPECT_EQ(decoded1.state.input.tap_count, 9u);
  // Re-encoding writes version 3.
  EXPECT_EQ(u32_at(encode_runtime_capsule(decoded1), kVersionAt), 3u);
}

TEST(RuntimeCapsule, StrengthIsClampedOnDecodeAndNaNKept) {
  const struct {
    float stored;
    float expected;
  } cases[] = {{7.5f, 3.0f}, {-0.5f, 0.0f}, {2.5f, 2.5f}};
  // The round trip limits the strength to 0 through 3: 7.5 comes back as 3 and -0.5 as 0, while
  // 2.5 passes unchanged.
  for (const auto& c : cases) {
    RuntimeCapsule capsule;
    capsule.state.ambient_occlusion_strength = c.stored;
    EXPECT_EQ(decode_runtime_capsule(encode_runtime_capsule(capsule)).state.ambient_occlusion_strength, c.expected);
  }
  RuntimeCapsule capsule;
  capsule.state.ambient_occlusion_strength = std::numeric_limits<float>::quiet_NaN();
  // NaN compares unequal to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(decode_runtime_capsule(encode_runtime_capsule(capsule)).state.ambient_occlusion_strength));
}

TEST(RuntimeCapsule, DamagedBytesFailWithTheirMessage) {
  const Bytes good = encode_runtime_capsule(RuntimeCapsule{});
  auto with_version = [&](std::uint32_t v) {
    Bytes b = good;
    put_u32(b, kVersionAt, v);
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // Eight bytes, the full length of the magic, so the comparison fails here and not the read, as
  // it does for the seven-byte row.
  Bytes other_magic(8, 'x');
  Bytes bad_snapshot = good;
  bad_snapshot[kSnapshotAt + 4] = 'X';
  Bytes bad_snapshot_version = good;
  put_u32(bad_snapshot_version, kSnapshotAt + 8, 11);
  Bytes huge_entity_count = good;
  // 184 + 58 = 242 is the entity count. The decoder has to end in the read error when the data
  // runs out; sizing a container from this count up front could throw something error_of does not
  // catch.
  put_u32(huge_entity_count, kSnapshotAt + 58, 0xFFFFFFFFu);
  const struct {
    const char* label;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"empty", {}, "cooked binary read exceeded buffer"},
      {"short magic", Bytes(good.begin(), good.begin() + 7), "cooked binary read exceeded buffer"},
      {"magic only", Bytes(good.begin(), good.begin() + 8), "cooked binary read exceeded buffer"},
      {"other magic", other_magic, "not a Vesk runtime capsule"},
      {"version 0", with_version(0), "unsupported Vesk runtime capsule version"},
      {"version 4", with_version(4), "unsupported Vesk runtime capsule version"},
      {"trailing", trailing, "runtime capsule has trailing data"},
      {"truncated", Bytes(good.begin(), good.end() - 1), "cooked binary read exceeded buffer"},
      {"snapshot magic", bad_snapshot, "unexpected cooked binary magic"},
      {"snapshot version", bad_snapshot_version, "unsupported cooked binary version"},
      {"entity count beyond the data", huge_entity_count, "cooked binary read exceeded buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.label;
}

TEST(RuntimeCapsule, LuaValuesAndRepeatedKeysDecodeAsRead) {
  RuntimeCapsule capsule;
  capsule.state.lua.world_values["k"] = true;
  Bytes bytes = encode_runtime_capsule(capsule);
  const std::size_t map_at = kSnapshotAt + 4 + 54 + 4 + 8 + 8;
  // Skips the entry count, the key's length and the single byte of the key: 262 + 4 + 4 + 1 = 271.
  // The bool itself follows at 272.
  const std::size_t tag_at = map_at + 4 + 4 + 1;
  bytes[tag_at + 1] = 5;  // any nonzero byte is true
  EXPECT_EQ(std::get<bool>(decode_runtime_capsule(bytes).state.lua.world_values.at("k")), true);
  bytes[tag_at] = 3;
  EXPECT_EQ(error_of(bytes), "runtime capsule contains an unknown Lua value kind");

  // Two world values under one key: the first stays.
  Bytes repeated = encode_runtime_capsule(capsule);
  put_u32(repeated, map_at, 2);
  // Key length 1, k, kind 2, then a text of length 1, z. The kind differs from the first entry's
  // bool, so std::get<bool> below would throw if this entry had replaced the first.
  const Bytes second_entry = {1, 0, 0, 0, 'k', 2, 1, 0, 0, 0, 'z'};
  repeated.insert(repeated.begin() + tag_at + 2, second_entry.begin(), second_entry.end());
  const RuntimeCapsule decoded = decode_runtime_capsule(repeated);
  ASSERT_EQ(decoded.state.lua.world_values.size(), 1u);
  EXPECT_EQ(std::get<bool>(decoded.state.lua.world_values.at("k")), true);
}

TEST(RuntimeCapsule, ParentByteAndSnapshotHeaderAreReadAsSpecified) {
  RuntimeCapsule capsule;
  RuntimeEntityState root;
  root.id = StableEntityId{4};
  capsule.state.entities.push_back(root);
  capsule.state.revision = 4;
  Bytes bytes = encode_runtime_capsule(capsule);
  // The entity's id is at 246 and its has-parent byte at 254. An entity with nothing else in it
  // takes 21 bytes, so 290 grows to 311.
  const std::size_t entity_at = kSnapshotAt + 4 + 54 + 4;
  EXPECT_EQ(bytes[entity_at + 8], 0);  // no parent, no parent id
  EXPECT_EQ(bytes.size(), 290u + 8 + 1 + 4 + 4 + 4);
  // A has-parent byte of 2 reads as present.
  bytes[entity_at + 8] = 2;
  const Bytes parent_id = {9, 0, 0, 0, 0, 0, 0, 0};
  // Once the byte is set the decoder reads a u64 next, so the id has to go in directly behind it,
  // at 255. Without it the following fields would be consumed as the parent id.
  bytes.insert(bytes.begin() + entity_at + 9, parent_id.begin(), parent_id.end());
  // The embedded snapshot's revision plays no part.
  bytes[kSnapshotAt + 4 + 8] = 9;
  const RuntimeCapsule decoded = decode_runtime_capsule(bytes);
  EXPECT_EQ(decoded.state.entities.at(0).parent, StableEntityId{9});
  // The snapshot now says 9, so this 4 comes from the revision the capsule stores itself.
  EXPECT_EQ(decoded.state.revision, 4u);
}

// The assets travel in the embedded snapshot's own records, each with a derived-artifact
// manifest; a manifest that announces more artifacts than it holds is damage, not an end.
TEST(RuntimeCapsule, AssetManifestPromisingMoreArtifactsThanItHoldsIsRefused) {
  RuntimeCapsule capsule;
  CookedAssetBlob blob;
  blob.asset_id = StableAssetId{3};
  // One representation gives the manifest one artifact, so the counts of two and zero patched in
  // below each miss by one.
  blob.representations.resize(1);
  capsule.state.asset_blobs = {blob};
  const Bytes good = encode_runtime_capsule(capsule);
  ASSERT_EQ(decode_runtime_capsule(good), capsule);
  // After the snapshot's header, revision and counts: the asset's id, kind, two texts, three
  // u64, the payload, the compressed size, two more texts and the manifest's length.
  const std::size_t manifest_at = kSnapshotAt + 4 + 24 + 8 + 4 + 4 + 4 + 24 + 4 + 8 + 4 + 4 + 4;
  ASSERT_EQ(std::string(good.begin() + manifest_at, good.begin() + manifest_at + 4), "DAFT");
  Bytes promising_two = good;
  put_u32(promising_two, manifest_at + 8, 2);
  EXPECT_EQ(error_of(promising_two), "cooked binary read exceeded buffer");
  Bytes promising_none = good;
  // The artifact's bytes then stay unread within the manifest's own length, which is reported
  // instead of skipped.
  put_u32(promising_none, manifest_at + 8, 0);
  EXPECT_EQ(error_of(promising_none), "derived artifact manifest contains trailing bytes");
}

TEST(RuntimeCapsule, BlobsWithoutPayloadsComeBackEmpty) {
  RuntimeCapsule capsule = test::full_capsule();
  // The cleared blobs also serve as the expected value, so their other compared fields must
  // survive next to an empty payload.
  for (auto& blob : capsule.state.asset_blobs) blob.compressed_payload.clear();
  EXPECT_EQ(decode_runtime_capsule(encode_runtime_capsule(capsule)).state.asset_blobs, capsule.state.asset_blobs);
}

}  // namespace
}  // namespace nalvo
