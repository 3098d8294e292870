/*
 * Checks that live-edit patches and authoring previews keep their byte layout, survive a round
 * trip and fail with fixed messages when their bytes are damaged. Two filled fixtures feed the
 * tests, which encode them, then compare, cut or overwrite the bytes and decode the result.
 * Damaged bytes go through error_of, which turns a decoder's exception into text that a table can
 * hold. Offsets into the encoded bytes are added up by hand from field sizes, so a change to
 * either layout has to be followed here too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "allocation_probe.h"
#include "nalvo/cooked/cooked_scene_codec.h"

namespace nalvo {
namespace {

// Compared in full, so a change to the reader's wording fails these tests as well.
constexpr const char* kReadExceeded = "cooked binary read exceeded buffer";

// Catches std::runtime_error only; an exception of another type escapes and fails the running
// test. The decoded value is dropped, so a test that needs it decodes again.
template <typename Decode>
std::string error_of(Decode decode, ByteSpan bytes) {
  try {
    decode(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

std::string patch_error(ByteSpan bytes) { return error_of([](ByteSpan b) { decode_patch(b); }, bytes); }
std::string preview_error(ByteSpan bytes) { return error_of([](ByteSpan b) { decode_authoring_preview(b); }, bytes); }

// size must not exceed bytes.size(), because the end iterator is formed without a check.
Bytes cut(const Bytes& bytes, std::size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// Overwrites four bytes in the host's byte order and never grows the buffer, so at + 4 must lie
// within it. The stored numbers are little-endian, so the tests rely on a little-endian host.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// A patch whose every field differs from its default.
LiveEditPatch full_patch() {
  LiveEditPatch p;
  p.base_revision = 7;
  p.revision = 8;
  CookedEntity entity;
  entity.entity_id = StableEntityId{100};
  entity.parent_id = StableEntityId{99};
  entity.entity_path = "/World/Lamp";
  entity.components = {{StableComponentTypeId{5}, {1, 2}}};
  // The same entity twice: the round trip shows that duplicates are neither merged nor dropped.
  p.replace_entities = {entity, entity};
  // The second replacement has an empty payload, which must come back as a component with no
  // bytes.
  p.replace_components = {{StableEntityId{101}, {StableComponentTypeId{6}, {3}}},
                          {StableEntityId{102}, {StableComponentTypeId{7}, {}}}};
  p.delete_components = {{StableEntityId{103}, StableComponentTypeId{8}}};
  p.delete_entities = {StableEntityId{104}, StableEntityId{105}};
  CookedAssetBlob asset;
  asset.asset_id = StableAssetId{200};
  asset.kind = AssetKind::Texture;
  asset.name = "Bricks";
  asset.content_hash = 9;
  asset.dependencies = {StableAssetId{201}};
  p.replace_assets = {asset};
  p.delete_assets = {StableAssetId{202}};
  p.has_world_settings = true;
  p.world_settings.background_color = {0.5f, 0.5f, 0.5f};
  p.world_settings.ambient_occlusion_enabled = true;
  // Has to stay at or below 3, where writing leaves it alone; a larger value would be clamped and
  // the decoded patch would no longer equal this one.
  p.world_settings.ambient_occlusion_strength = 2.0f;
  p.world_settings.shadows_enabled = false;
  p.preserve_simulation_state = true;
  return p;
}

AuthoringPreviewPatch full_preview() {
  AuthoringPreviewPatch p;
  p.session_id = "drag-1";
  p.source_client_id = "editor-7";
  p.scene_uri = "Scenes/Main.usda";
  p.workspace = "main";
  p.base_revision = 41;
  p.sequence = 3;
  p.phase = AuthoringPreviewPhase::End;
  p.replace_components = {{StableEntityId{1}, {StableComponentTypeId{2}, {9, 9}}}};
  // The empty path and the repeated one must keep their places in the list.
  p.entity_paths = {"/World/A", "", "/World/A"};
  return p;
}

TEST(LiveEditPatchCodec, EveryFieldRoundTrips) {
  const LiveEditPatch patch = full_patch();
  const Bytes bytes = encode_patch(patch);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "NLTH");
  // The low byte of the four-byte version that follows the magic.
  EXPECT_EQ(bytes[4], 12);
  EXPECT_EQ(decode_patch(bytes), patch);
  EXPECT_EQ(encode_patch(decode_patch(bytes)), bytes);
  Bytes extra = bytes;
  extra.push_back(0xEE);
  EXPECT_EQ(decode_patch(extra), patch) << "bytes after the last field are ignored";
}

// The layout, written by hand: counts and ids in order, the presence byte, the block, the
// simulation flag and the strength last.
TEST(LiveEditPatchCodec, LayoutWithoutAndWithWorldSettings) {
  LiveEditPatch p;
  p.base_revision = 1;
  p.revision = 2;
  p.delete_entities = {StableEntityId{3}};
  p.delete_assets = {StableAssetId{4}};
  p.preserve_simulation_state = true;
  BinaryWriter w;
  w.write_u32(0x48544C4Eu);
  w.write_u32(12);
  w.write_u64(1);
  w.write_u64(2);
  w.write_u32(0);  // entities
  w.write_u32(0);  // component replacements
  w.write_u32(0);  // component deletions
  w.write_u32(1);
  w.write_u64(3);
  w.write_u32(0);  // assets
  w.write_u32(1);
  w.write_u64(4);
  w.write_u8(0);  // no world settings, so no strength either
  w.write_u8(1);
  EXPECT_EQ(encode_patch(p), w.bytes());
  const LiveEditPatch decoded = decode_patch(w.bytes());
  EXPECT_FALSE(decoded.has_world_settings);
  EXPECT_TRUE(decoded.preserve_simulation_state);

  // Without the simulation flag the patch still decodes, with the flag false.
  EXPECT_FALSE(decode_patch(cut(w.bytes(), w.bytes().size() - 1)).preserve_simulation_state);

  p.has_world_settings = true;
  p.world_settings.ambient_occlusion_strength = 9.0f;
  const Bytes with = encode_patch(p);
  // The 26 bytes are two colours of three floats (24) and two flags; the 4 are the strength. They
  // take the 66 bytes written above to 96, with the simulation flag between the block and the
  // strength.
  ASSERT_EQ(with.size(), w.bytes().size() + 26 + 4);
  float strength = 0;
  std::memcpy(&strength, with.data() + with.size() - 4, 4);
  EXPECT_EQ(strength, 3.0f) << "clamped when written";
  // The strength is optional: a patch that ends before it has the default.
  const LiveEditPatch short_patch = decode_patch(cut(with, with.size() - 4));
  EXPECT_TRUE(short_patch.has_world_settings);
  EXPECT_EQ(short_patch.world_settings.ambient_occlusion_strength, 1.65f);
  EXPECT_TRUE(short_patch.preserve_simulation_state);
}

TEST(LiveEditPatchCodec, DamagedInputIsRefused) {
  const Bytes good = encode_patch(full_patch());
  // Each make builds fresh bytes when called, so one case cannot affect the next. Offset 4 is the
  // version and 24 the entity count, after 8 bytes of header and two 8-byte revisions.
  const struct {
    const char* name;
    std::function<Bytes()> make;
    const char* message;
  } cases[] = {
      {"version 11", [&] { Bytes b = good; put_u32(b, 4, 11); return b; }, "unsupported cooked binary version"},
      {"version 13", [&] { Bytes b = good; put_u32(b, 4, 13); return b; }, "unsupported cooked binary version"},
      {"a snapshot", [] { return encode_snapshot({}); }, "unexpected cooked binary magic"},
      {"a preview", [] { return encode_authoring_preview({}); }, "unexpected cooked binary magic"},
      {"entity count beyond the data", [&] { Bytes b = good; put_u32(b, 24, 0xFFFFFFFFu); return b; }, kReadExceeded},
      {"three bytes", [&] { return cut(good, 3); }, kReadExceeded},
      {"header only", [&] { return cut(good, 8); }, kReadExceeded},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_error(c.make()), c.message) << c.name;

  // Only cuts between the optional fields at the end (the shadows flag, the simulation flag
  // and the strength) decode; every other cut is refused.
  for (std::size_t size = 0; size <= good.size(); ++size) {
    // With n bytes in all, n - 6 lacks all three optional fields, n - 5 lacks the simulation flag
    // and the strength, and n - 4 lacks only the strength. From n - 3 to n - 1 the strength is
    // begun but not whole, which is an error and not a default.
    const bool between_optional_fields = size == good.size() - 6 || size == good.size() - 5 ||
                                         size == good.size() - 4 || size == good.size();
    EXPECT_EQ(patch_error(cut(good, size)) == "<no error>", between_optional_fields) << size;
  }
}

TEST(AuthoringPreviewCodec, EveryFieldRoundTrips) {
  const AuthoringPreviewPatch preview = full_preview();
  const Bytes bytes = encode_authoring_preview(preview);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "NLRV");
  EXPECT_EQ(decode_authoring_preview(bytes), preview);
  EXPECT_EQ(encode_authoring_preview(decode_authoring_preview(bytes)), bytes);

  // The decoder does not range-check the phase: a code of 77 has to come back unchanged.
  AuthoringPreviewPatch odd_phase = preview;
  odd_phase.phase = static_cast<AuthoringPreviewPhase>(77);
  EXPECT_EQ(decode_authoring_preview(encode_authoring_preview(odd_phase)).phase, odd_phase.phase);
  EXPECT_EQ(AuthoringPreviewPatch{}.phase, AuthoringPreviewPhase::Update);
}

TEST(AuthoringPreviewCodec, SceneAndWorkspaceAreOptional) {
  AuthoringPreviewPatch preview = full_preview();
  const Bytes bytes = encode_authoring_preview(preview);
  // Each text is a 4-byte length and its characters, so the tail is 4 + 16 + 4 + 4 = 28 bytes.
  const std::size_t tail = 4 + preview.scene_uri.size() + 4 + preview.workspace.size();
  AuthoringPreviewPatch expected = preview;
  expected.scene_uri.clear();
  expected.workspace.clear();
  EXPECT_EQ(decode_authoring_preview(cut(bytes, bytes.size() - tail)), expected);
  expected.scene_uri = preview.scene_uri;
  EXPECT_EQ(decode_authoring_preview(cut(bytes, bytes.size() - 4 - preview.workspace.size())), expected);
  // A text cut inside is refused.
  EXPECT_EQ(preview_error(cut(bytes, bytes.size() - 1)), kReadExceeded);
  // Leaves two of the four bytes of the scene's length.
  EXPECT_EQ(preview_error(cut(bytes, bytes.size() - tail + 2)), kReadExceeded);
}

TEST(AuthoringPreviewCodec, DamagedInputIsRefused) {
  const Bytes good = encode_authoring_preview(full_preview());
  Bytes version = good;
  put_u32(version, 4, 11);
  EXPECT_EQ(preview_error(version), "unsupported cooked binary version");
  EXPECT_EQ(preview_error(encode_patch({})), "unexpected cooked binary magic");
  Bytes long_text = good;
  put_u32(long_text, 8, 0x7FFFFFFFu);  // the session id's length
  EXPECT_EQ(preview_error(long_text), kReadExceeded);
  // Takes off the same 28 optional bytes. The loop stops short of required itself, because a
  // preview of exactly that size decodes.
  const std::size_t required = good.size() - (4 + 16 + 4 + 4);
  for (std::size_t size = 0; size < required; ++size) EXPECT_NE(preview_error(cut(good, size)), "<no error>") << size;
}

TEST(CookedPatchCodecs, CountsBeyondTheDataAllocateNothingLarge) {
  LiveEditPatch patch;
  patch.delete_entities = {StableEntityId{1}};
  Bytes bytes = encode_patch(patch);
  // Header, two revisions and three empty lists put this count at byte 36. At 8 bytes an id, the
  // raised count would ask for about 34 GB if it were trusted.
  const std::size_t delete_entities_at = 8 + 16 + 4 + 4 + 4;
  put_u32(bytes, delete_entities_at, 0xFFFFFFFFu);
  AuthoringPreviewPatch preview;
  preview.entity_paths = {"a"};
  Bytes preview_bytes = encode_authoring_preview(preview);
  // Byte 40, the number of entity paths.
  put_u32(preview_bytes, 8 + 4 + 4 + 16 + 4 + 4, 0xFFFFFFFFu);
  // Both decoders are wrapped in the same std::function type, since the braced list needs its two
  // pairs to have one type.
  for (const auto& [input, decode] : {std::pair{bytes, std::function<void(ByteSpan)>([](ByteSpan b) { decode_patch(b); })},
                                      std::pair{preview_bytes, std::function<void(ByteSpan)>([](ByteSpan b) {
                                                  decode_authoring_preview(b);
                                                })}}) {
    // Started after the inputs are copied and stopped before the size check, so the probe spans
    // the decode and its error text.
    test::AllocationProbe probe;
    EXPECT_EQ(error_of(decode, input), kReadExceeded);
    probe.stop();
    EXPECT_LT(probe.largest(), 4096u);
  }
}

}  // namespace
}  // namespace nalvo
