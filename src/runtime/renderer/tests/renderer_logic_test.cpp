// The renderer's CPU-side rules without a GPU: materials, the world uniforms, skinning frames,
// selection by path, text layout and UTF-8, and the packing of retained meshes into upload
// arenas (against the recording backend).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>

#include "audio_voice_sync.h"
#include "nalvo/payloads/material_payload.h"
#include "platform/gfx.h"
#include "render_material.h"
#include "retained_meshes.h"
#include "text_rendering.h"
#include "texture_demand.h"
#include "texture_uploads.h"
#include "world_lit_draws.h"
#include "world_uniforms.h"

namespace nalvo::render {
namespace {

// Matching is exact and case sensitive, so "Unlit" falls through to Pbr just as an unknown or
// empty name does. "toon" has no model of its own here and shares Lit.
TEST(RenderMaterial, ShadingModelsMapExactly) {
  struct Case {
    const char* text;
    SurfaceModel model;
  };
  for (Case c : {Case{"lit", SurfaceModel::Lit}, Case{"toon", SurfaceModel::Lit}, Case{"unlit", SurfaceModel::Unlit},
                 Case{"Unlit", SurfaceModel::Pbr}, Case{"layeredLit", SurfaceModel::LayeredLit}, Case{"pbr", SurfaceModel::Pbr},
                 Case{"", SurfaceModel::Pbr}}) {
    EXPECT_EQ(surface_model_from_shading(c.text), c.model) << c.text;
  }
}

// Render layers are shifted by one against the material's: layers[1] of the material lands in
// layers[0] of the result, so the two layers set here fill only the first overlay and leave the
// next at its defaults.
TEST(RenderMaterial, ValuesAreClampedAndLayersCopied) {
  Material m;
  // Out-of-range inputs are pulled to the nearest bound: roughness 0 rises to the floor of 0.04,
  // metallic 3 falls to 1.
  m.roughness = 0;
  m.metallic = 3;
  m.shading_model = "layeredLit";
  m.blend_mode = 3;
  m.blend_flags = 7;
  m.layers.resize(2);
  m.layers[1].weight = 1.5f;
  m.layers[1].base_color_mapping.uv_scale = {2, 3};
  // With channel 2 chosen the roughness slot is expected to be a Mask texture, while the metallic
  // slot, whose mapping is left untouched, keeps the Metallic semantic.
  m.roughness_mapping.channel = 2;
  RenderMaterial r = render_material_from_material(m);
  EXPECT_FLOAT_EQ(r.roughness, 0.04f);
  EXPECT_FLOAT_EQ(r.metallic, 1.0f);
  EXPECT_EQ(r.render_mode, 3u);
  EXPECT_EQ(r.decal_layer, 7);
  EXPECT_EQ(surface_pass_for_render_mode(r.render_mode), 2u);
  EXPECT_FLOAT_EQ(r.layers[0].opacity, 1.0f) << "layer 1 comes from the material's second layer, clamped";
  EXPECT_FLOAT_EQ(r.layers[0].uv_scale[1], 3.0f);
  EXPECT_FLOAT_EQ(r.layers[1].opacity, 0.0f) << "an absent layer is transparent";
  EXPECT_FLOAT_EQ(r.layers[1].normal_scale, 1.0f);
  EXPECT_EQ(material_slot_semantic(kRoughnessSlot, r.mappings[kRoughnessSlot]), TextureArtifactSemantic::Mask);
  EXPECT_EQ(material_slot_semantic(kMetallicSlot, r.mappings[kMetallicSlot]), TextureArtifactSemantic::Metallic);
}

TEST(WorldUniforms, ItemTransformAndMaterialRecord) {
  RenderItem item;
  item.position = {1, 2, 3};
  item.dimensions = {2, 4, 1};
  // Scale multiplies the dimensions before the axes are built: 2*1, 4*0.5 and 1*1 give the extents
  // 2, 2 and 1 that the checks on the model axes rely on.
  item.scale = {1, 0.5f, 1};
  // The quaternion is stored with w first: cos 45 and sin 45 degrees, the latter in the y place.
  // With w last the same numbers would be another rotation.
  item.rotation = {0.7071068f, 0, 0.7071068f, 0};  // 90 degrees about y
  item.material.alpha_mode = 1;
  item.material.alpha_cutoff = 0;
  item.material.render_mode = 4;
  item.material.surface_model = 1;
  WorldLitUniforms u = world_lit_uniforms_for_item(WorldLitUniforms{}, item);
  // Local x (extent 2) turns to -z; local y keeps extent 2.
  EXPECT_NEAR(u.model_x[2], -2.0f, 1e-5f);
  EXPECT_NEAR(u.model_y[1], 2.0f, 1e-5f);
  // Normals take the inverse of the extent, not the extent itself: the turned x axis is -z, and
  // 1/2 of it gives -0.5, where the model axis has -2. This keeps normals perpendicular under
  // uneven scaling.
  EXPECT_NEAR(u.normal_x[2], -0.5f, 1e-5f);
  EXPECT_FLOAT_EQ(u.model_origin[0], 1.0f);
  EXPECT_FLOAT_EQ(u.model_origin[3], 1.0f);
  EXPECT_FLOAT_EQ(u.clip_far[3], 0.0001f) << "a cutoff of 0 still cuts at 0.0001";
  EXPECT_FLOAT_EQ(u.material_params[0], 5.0f) << "physically based, transparent";
}

// The item is evaluated twice, first as a primitive and then as a mesh, and only is_mesh changes
// in between, so the difference in the results comes from that flag alone.
TEST(WorldUniforms, TextureCoordinatesFollowTilingOnlyOnPrimitives) {
  RenderItem item;
  item.material.mappings[kBaseColorSlot].uv_scale[0] = 2;
  item.material.mappings[kBaseColorSlot].uv_scale[1] = 2;
  item.uv_animation_offset = {0.25f, 0};
  // Repeats the arithmetic the uniforms are meant for: a 2x2 matrix applied about the centre (0.5,
  // 0.5), then an offset. Comparing transformed points rather than raw uniforms leaves open how
  // the pivot is split between matrix and offset.
  auto transformed = [](const WorldLitUniforms& u, float s, float t) {
    float cs = s - 0.5f, ct = t - 0.5f;
    return std::pair{u.uv_transform[0] * cs + u.uv_transform[1] * ct + 0.5f + u.uv_offset[0],
                     u.uv_transform[2] * cs + u.uv_transform[3] * ct + 0.5f + u.uv_offset[1]};
  };
  // Tiled by two, then moved by the animation: u' = 2u + 0.25.
  auto [s1, t1] = transformed(world_lit_uniforms_for_item(WorldLitUniforms{}, item), 0.5f, 0.25f);
  // The pivot must be made up for in the offset. At s = 0.5 the matrix part is 0, so 0 + 0.5 +
  // offset = 1.25 needs an offset of 0.75: 0.5 to tile from the corner and 0.25 from the
  // animation.
  EXPECT_NEAR(s1, 1.25f, 1e-5f);
  EXPECT_NEAR(t1, 0.5f, 1e-5f);
  item.is_mesh = true;
  auto [s2, t2] = transformed(world_lit_uniforms_for_item(WorldLitUniforms{}, item), 0.5f, 0.25f);
  EXPECT_NEAR(s2, 0.75f, 1e-5f) << "a mesh ignores the tiling but keeps the animation";
  EXPECT_NEAR(t2, 0.25f, 1e-5f);
}

TEST(WorldUniforms, CameraUniformsTakeAtMostEightLights) {
  std::vector<LightItem> lights(9);
  // Intensities 1 to 9 number the lights, so the check on slot 7 proves that the first eight are
  // kept in order and that it is the ninth that is left out.
  for (size_t i = 0; i < lights.size(); ++i) lights[i].intensity = static_cast<float>(i + 1);
  CameraView view;
  view.eye = {0, 0, 5};
  view.target = {0, 0, 0};
  WorldLitUniforms u = world_lit_uniforms_for_camera(view, lights, 2.0f, FrameShading{});
  EXPECT_FLOAT_EQ(u.ambient_light_count[3], 8.0f);
  EXPECT_FLOAT_EQ(u.lights[7].color_intensity[3], 8.0f);
  // The eye at z = 5 looks at the origin, so forward is -z at unit length.
  EXPECT_FLOAT_EQ(u.camera_forward_near[2], -1.0f);
  EXPECT_FLOAT_EQ(u.camera_right_aspect[3], 2.0f);
  EXPECT_FLOAT_EQ(u.shadow_params[3], 0.55f) << "no shadow frame";
}

TEST(Skinning, FramesOfAClipLoopOrHoldTheLastFrame) {
  auto metadata = std::make_shared<MeshDrawMetadata>();
  // The clip has id 77, starts at frame 10 of the shared frame list, is 4 frames long and runs at
  // 10 frames a second, so it covers frames 10 to 13.
  metadata->clips = {{77, 10, 4, 10.0f}};
  RenderItem item;
  item.draw_metadata = metadata;
  item.animation_playing = true;
  item.clip = 77;
  struct Case {
    float time;
    bool loop;
    uint32_t a, b;
    float fraction;
  };
  // Time 0.25 is frame 2.5, a blend halfway between 12 and 13. Time 0.35 is 3.5, whose next frame
  // wraps to 10. Without looping 0.95 is held at 13 for both frames. A negative time starts at
  // frame 10 even when looping; wrapping -10 frames round a clip of 4 would have given 12.
  for (Case c : {Case{0.25f, true, 12, 13, 0.5f}, Case{0.35f, true, 13, 10, 0.5f}, Case{0.95f, false, 13, 13, 0.0f},
                 Case{-1.0f, true, 10, 11, 0.0f}}) {
    item.time = c.time;
    item.loop = c.loop;
    SkinUniforms s = gpu_skinning_uniforms_for_item(item, 3, 20);
    EXPECT_EQ(s.frames_and_joint_count[0], c.a) << c.time;
    EXPECT_EQ(s.frames_and_joint_count[1], c.b) << c.time;
    EXPECT_NEAR(s.blend[0], c.fraction, 1e-4f) << c.time;
    // The fourth number is the switch for skinning: 1 while a clip plays, 0 otherwise.
    EXPECT_EQ(s.frames_and_joint_count[3], 1u);
  }
  item.animation_playing = false;
  EXPECT_EQ(gpu_skinning_uniforms_for_item(item, 3, 20).frames_and_joint_count[3], 0u) << "not playing: unskinned";
  // A clip id that is not in the list plays the first clip.
  item.animation_playing = true;
  item.clip = 5;
  item.time = 0.25f;
  EXPECT_EQ(gpu_skinning_uniforms_for_item(item, 3, 20).frames_and_joint_count[0], 12u);
}

TEST(Selection, PathsSelectThemselvesAndWhatLiesBelow) {
  RenderItem item;
  item.entity = 9;
  struct Case {
    const char* item_path;
    const char* selected;
    bool expected;
  };
  // A prefix counts only where a path segment ends, so "/World/AB" is not below "/World/A".
  // Selecting the top-level "/World" does not carry down to "/World/A", and an empty path on
  // either side matches nothing.
  for (Case c : {Case{"/World/A", "/World/A", true}, Case{"/World/A/B", "/World/A", true}, Case{"/World/AB", "/World/A", false},
                 Case{"/World/A", "/World", false}, Case{"/World/A", "", false}, Case{"", "/World/A", false}}) {
    item.path = c.item_path;
    EXPECT_EQ(render_item_is_selected(item, {}, {c.selected}), c.expected) << c.item_path << " / " << c.selected;
  }
  // Without a path the entity id alone decides, so the two ways of selecting are independent of
  // each other.
  item.path.clear();
  EXPECT_TRUE(render_item_is_selected(item, {9}, {}));
}

TEST(TextLayout, Utf8DecodingReplacesMalformedBytes) {
  struct Case {
    std::string text;
    std::vector<uint32_t> code_points;
  };
  // C3 A9 joins the bits 3 and 0x29 into 0xE9, and E2 82 AC joins 2, 2 and 0x2C into 0x20AC. A
  // sequence cut off by the end of the text gives one replacement, not one for each byte. The
  // literals are split before B and AB because a hex escape would otherwise swallow those letters
  // as further digits.
  for (const Case& c : {Case{"A\xC3\xA9", {0x41, 0xE9}}, Case{"A\xC3", {0x41, 0xFFFD}}, Case{"\xFF" "B", {0xFFFD, 0x42}},
                        Case{"\xE2\x82\xAC", {0x20AC}},
                        // A lead byte whose continuation breaks off is replaced up to and
                        // including the byte that broke it.
                        Case{"\xE2\x82" "AB", {0xFFFD, 0x42}}}) {
    EXPECT_EQ(decode_utf8(c.text), c.code_points);
  }
}

TEST(TextLayout, EllipsizingCutsBytes) {
  // The dots are paid for out of the limit: 7 - 3 leaves the 4 bytes "abc ", whose trailing space
  // is trimmed before the dots are added. A limit below 3 leaves room for dots only.
  EXPECT_EQ(ellipsize_ui_line("abc  def", 7, true), "abc...");
  EXPECT_EQ(ellipsize_ui_line("abc  def", 2, true), "..");
  EXPECT_EQ(ellipsize_ui_line("abc", 5, false), "abc");
  EXPECT_EQ(ellipsize_ui_line("abcdef", 0, false), "");
}

// A font whose every glyph is 10 atlas pixels wide at pixel size 10: one pixel a point.
FontGpuEntry monospace_font() {
  FontGpuEntry e;
  e.font.atlas_width = e.font.atlas_height = 64;
  e.font.font_size = 10;
  e.font.ascender = 8;
  e.font.descender = -2;
  // Only these code points have glyphs, so the layout tests keep to A, B, C, spaces and the
  // ellipsis character 0x2026.
  for (uint32_t c : {uint32_t{'?'}, uint32_t{' '}, uint32_t{'A'}, uint32_t{'B'}, uint32_t{'C'}, uint32_t{0x2026}}) {
    CookedFontGlyph g;
    g.codepoint = c;
    g.advance = 10;
    g.quad_width = g.quad_height = 10;
    g.offset_y = -8;  // the glyph's box starts at the ascender
    // A space has an advance but no atlas area, and yields no quad. The quad counts in the tests
    // below therefore count visible letters only.
    g.atlas_rect_width = g.atlas_rect_height = c == ' ' ? 0 : 8;
    // The index is taken before the push, when the size is still the position the new glyph will
    // get. Swapping the two lines would make each entry point one past its glyph.
    e.glyph_index[c] = e.font.glyphs.size();
    e.font.glyphs.push_back(g);
  }
  return e;
}

// The glyph quads of a layout as (left x, top y) in pixels.
std::vector<std::pair<int, int>> quads(const std::vector<FontTextVertex>& v, float w, float h) {
  std::vector<std::pair<int, int>> out;
  // A glyph is two triangles, six vertices, the first of which is its top left corner. The bound i
  // + 5 skips an incomplete tail instead of reading past the end.
  for (size_t i = 0; i + 5 < v.size(); i += 6) {
    // Undoes the mapping to clip space, where y points up: on a screen 200 high, y = 0.9 becomes
    // (1 - 0.9) / 2 * 200 = 10. Rounding absorbs the float error so that the tests can compare
    // whole pixels.
    out.push_back({static_cast<int>(std::lround((v[i].x + 1) / 2 * w)), static_cast<int>(std::lround((1 - v[i].y) / 2 * h))});
  }
  return out;
}

TEST(TextLayout, WrappingBreaksAtSpacesAndEllipsizesWhatDoesNotFit) {
  FontGpuEntry font = monospace_font();
  UiScreenRenderItem item;
  item.kind = 2;
  item.font_size = 10;
  item.width = 35;  // three letters a line
  item.height = 100;
  item.wrap = true;
  item.text = "AB CA";
  auto two_lines = quads(layout_text_element(font, item, 200, 200), 200, 200);
  // "AB C" would need 40 pixels of the 35 available, so the line breaks at the space. The space
  // itself draws nothing, which leaves four quads.
  ASSERT_EQ(two_lines.size(), 4u);
  // A line is ascender minus descender high, 8 + 2 = 10 pixels, hence the second line's top at 10.
  EXPECT_EQ(two_lines[2], (std::pair{0, 10})) << "CA starts the second line";
  item.text = "AAAAA";
  auto broken = quads(layout_text_element(font, item, 200, 200), 200, 200);
  ASSERT_EQ(broken.size(), 5u) << "a word wider than the box breaks between letters";
  // Three letters take 30 of the 35 pixels, so the fourth, index 3, opens the next line.
  EXPECT_EQ(broken[3], (std::pair{0, 10}));
  item.text = "A\r\nB";
  // The pair of carriage return and line feed is a single break: counted twice it would put B at
  // 20, and a drawn carriage return would push B out of index 1.
  EXPECT_EQ(quads(layout_text_element(font, item, 200, 200), 200, 200)[1], (std::pair{0, 10}));
  // One line high: the second word is cut and the line ends with an ellipsis.
  item.height = 12;
  item.text = "AB CA";
  auto cut = layout_text_element(font, item, 200, 200);
  // A height of 12 holds one line of 10 but not two. A, B and the ellipsis take 30 pixels and
  // still fit the width.
  EXPECT_EQ(cut.size() / 6, 3u) << "A, B and the ellipsis";
  // Without wrapping a line feed ends the text.
  item.wrap = false;
  item.height = 100;
  item.text = "A\nB";
  EXPECT_EQ(layout_text_element(font, item, 200, 200).size() / 6, 2u) << "A and the ellipsis";
}

// --- retained mesh arenas -------------------------------------------------------------------

class FakeQueue : public MeshUploadQueue {
 public:
  // The fake keeps its entries in the open, so a test can fill the queue, remove the front itself
  // and read afterwards how each asset left.
  std::deque<Entry> entries;
  std::vector<uint64_t> uploaded, dropped, failed;
  size_t size() const override { return entries.size(); }
  Entry at(size_t i) const override { return entries[i]; }
  void pop_front_uploaded() override {
    // The asset is noted first because the entry is gone after the pop.
    uploaded.push_back(entries.front().asset);
    entries.pop_front();
  }
  void pop_front_dropped() override {
    dropped.push_back(entries.front().asset);
    entries.pop_front();
  }
  // Only marks entry i and leaves it in place, since a failure can be found behind entries that
  // are still waiting. Removal is a separate call and works on the front alone.
  void record_failed(size_t i) override { failed.push_back(entries[i].asset); }
  void pop_front_failed() override { entries.pop_front(); }
};

// Builds a mesh of 32 vertex bytes and one 4-byte index per vertex, 36 bytes in all. Equal counts
// and fill values give byte-identical meshes in separate allocations, which is how the tests make
// duplicates by content. The default of 16 skin bytes per vertex is the valid size; another value
// makes a broken mesh.
RetainedMeshStreams streams(size_t vertices, uint8_t fill, bool skinned = false, size_t skin_bytes_per_vertex = 16) {
  RetainedMeshStreams s;
  s.vertices = std::make_shared<std::vector<uint8_t>>(vertices * 32, fill);
  s.indices = std::make_shared<std::vector<uint32_t>>(vertices, 0u);
  s.vertex_count = static_cast<uint32_t>(vertices);
  s.index_count = static_cast<uint32_t>(vertices);
  if (skinned) {
    s.skinned = true;
    s.skin = std::make_shared<std::vector<uint8_t>>(vertices * skin_bytes_per_vertex, 1);
    s.joint_count = 2;
    s.frame_count = 3;
    // One block of 64 bytes for each of the 2 joints in each of the 3 frames; the size has to
    // agree with the counts set above.
    s.animation = std::make_shared<std::vector<uint8_t>>(2 * 3 * 64, 2);
  }
  return s;
}

class MeshArenas : public ::testing::Test {
 protected:
  void SetUp() override {
    sg_desc d{};
    d.backend = SG_BACKEND_RECORDING;
    d.buffer_pool_size = 64;
    d.view_pool_size = 64;
    sg_setup(d);
  }
  void TearDown() override {
    // The meshes hold graphics buffers, so they must let go of them before the graphics layer
    // shuts down.
    meshes.clear();
    sg_shutdown();
  }
  int arenas_made() const {
    int n = 0;
    // The recording backend keeps a list of commands, and the label separates upload arenas from
    // other buffers that may be created.
    for (const auto& c : sg_recording_commands())
      if (c.kind == SG_RECORD_MAKE_BUFFER && c.label == "vesk-retained-mesh-upload-arena") ++n;
    return n;
  }
  RetainedMeshes meshes;
};

TEST_F(MeshArenas, SharedContentIsUploadedOnce) {
  RetainedMeshStreams a = streams(10, 1), same_as_a = streams(10, 1), b = streams(20, 2);
  FakeQueue q;
  // An entry is asset, generation, content key and streams. The first two share a key, the third
  // has none but equals them byte for byte, and the fourth differs, so sharing by key and sharing
  // by content are both covered.
  q.entries = {{1, 100, "key-a", &a}, {2, 200, "key-a", &a}, {3, 300, "", &same_as_a}, {4, 400, "", &b}};
  RetainedMeshUploadResult r = meshes.process_uploads(q, 1);
  EXPECT_TRUE(r.changed);
  // Entries that add no bytes are counted too.
  EXPECT_EQ(r.arena_entries, 4u);
  EXPECT_EQ(arenas_made(), 1);
  // a's bytes once (its alias and its identical twin add nothing): vertices 0-320, indices
  // 320-360; then b's vertices from 368 (16-byte aligned), 640 bytes, and its 80 index bytes.
  EXPECT_EQ(r.arena_bytes, 1088u);
  EXPECT_EQ(q.uploaded, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(meshes.records().size(), 3u) << "key-a, generation 300, generation 400";
  // Without a content key the generation identifies the mesh, so the twin has a record of its own
  // although its offset points at the bytes stored for key-a.
  RetainedMeshBuffer* twin = meshes.find(RetainedMeshKey::make(3, 300, ""), 1);
  RetainedMeshBuffer* original = meshes.find(RetainedMeshKey::make(1, 100, "key-a"), 1);
  ASSERT_TRUE(twin && original);
  EXPECT_EQ(twin->vertex_offset, original->vertex_offset);
  EXPECT_EQ(twin->uploaded_bytes, 0u);
}

TEST_F(MeshArenas, AnOversizeMeshGoesAloneAndTheNextWaits) {
  // 349525 vertices of 36 bytes make 12582900 bytes, just under 12 MiB. The small mesh has 144
  // bytes and would add next to nothing, yet it still may not join.
  RetainedMeshStreams big = streams(12 * 1024 * 1024 / 36, 3), small = streams(4, 4);
  FakeQueue q;
  q.entries = {{1, 10, "", &big}, {2, 20, "", &small}};
  meshes.process_uploads(q, 1);
  EXPECT_EQ(q.uploaded, (std::vector<uint64_t>{1}));
  // One call builds at most one arena here, so the second mesh needs the next frame and an arena
  // of its own.
  meshes.process_uploads(q, 2);
  EXPECT_EQ(q.uploaded, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(arenas_made(), 2);
}

TEST_F(MeshArenas, AnInvalidSkinnedMeshIsDroppedWhenFirstAndStopsTheArena) {
  // The broken mesh has 12 skin bytes per vertex, 60 in total where 5 vertices need 80. Its other
  // streams are well formed.
  RetainedMeshStreams broken = streams(5, 5, true, 12), good = streams(5, 6, true);
  FakeQueue q;
  q.entries = {{1, 10, "", &good}, {2, 20, "", &broken}, {3, 30, "", &good}};
  RetainedMeshUploadResult r = meshes.process_uploads(q, 1);
  EXPECT_FALSE(r.changed) << "no arena while an invalid mesh is in the walk";
  // The failure is recorded as soon as the walk meets it at index 1, but the entry stays until it
  // reaches the front. The good mesh before it is held back as well.
  EXPECT_EQ(q.failed, (std::vector<uint64_t>{2}));
  EXPECT_EQ(q.entries.size(), 3u);
  q.entries.pop_front();  // the good mesh went elsewhere; the broken one is now first
  meshes.process_uploads(q, 2);
  EXPECT_EQ(q.entries.size(), 1u) << "the broken mesh left the queue";
  // The drop took the whole of the previous call, so the last mesh is uploaded only now, in frame
  // 3.
  meshes.process_uploads(q, 3);
  EXPECT_TRUE(q.entries.empty());
  RetainedMeshBuffer* record = meshes.find(RetainedMeshKey::make(3, 30, ""), 3);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->animation_view.id, 0u);
  EXPECT_EQ(record->joint_count, 2u);
}

TEST(TextureDemand, RisesAtOnceAndFallsAfterASteadyLowerDemand) {
  TextureDemandState s;
  update_texture_demand(s, 1024, 10);
  EXPECT_EQ(s.current, 1024u);
  // The wait for a lower size is 120 frames, measured between frame numbers and not by the number
  // of calls: from 20 to 139 is 119, one short.
  update_texture_demand(s, 512, 20);
  update_texture_demand(s, 512, 139);
  EXPECT_EQ(s.current, 1024u) << "119 frames of 512 are not enough";
  update_texture_demand(s, 1024, 140);  // a short return to 1024 restarts the wait
  update_texture_demand(s, 512, 144);
  update_texture_demand(s, 512, 263);
  EXPECT_EQ(s.current, 1024u);
  // Counted from 144, where 512 came back, frame 264 is the 120th. The time waited before the
  // interruption at 140 does not count.
  update_texture_demand(s, 512, 264);
  EXPECT_EQ(s.current, 512u);
  EXPECT_EQ(s.last_seen, 264u);
}

TEST(TextureDemand, DemandedDimensionFollowsDeviceAndCap) {
  TextureTierCap cap;
  EXPECT_EQ(demanded_texture_dimension(32, cap, 0), 64u) << "a tiny device maximum still asks for 64";
  EXPECT_EQ(demanded_texture_dimension(16384, cap, 0), 4096u);
  // While a hold lasts the size is limited to 256. The end is exclusive: frame 99 is still held,
  // frame 100 is not.
  cap.hold_until = 100;
  EXPECT_EQ(demanded_texture_dimension(16384, cap, 99), 256u);
  EXPECT_EQ(demanded_texture_dimension(16384, cap, 100), 4096u);
  // The floor of 64 wins over the cap, so even a cap of 10 cannot ask for less.
  cap.dimension_cap = 10;
  EXPECT_EQ(demanded_texture_dimension(16384, cap, 200), 64u);
  EXPECT_TRUE(texture_demand_visit_due(4, 8));
  EXPECT_FALSE(texture_demand_visit_due(5, 8));
}

TEST(TextureDemand, PressureAboveOneGibibyteFallsBackToKeptTiers) {
  RendererTextures textures;
  auto entry = [](uint32_t side, uint64_t bytes) {
    TextureGpuEntry e;
    e.width = e.height = side;
    e.bytes = bytes;
    return e;
  };
  const TextureCacheKey a{1, 0}, b{2, 0};
  // Byte counts are small stand-alone numbers because the total in use is passed to the call
  // separately; here they only rank the savings: 600 - 100 = 500 for a against 300 - 50 = 250 for
  // b.
  textures.cache[a] = entry(2048, 600);
  textures.fallback_tiers[a] = {entry(512, 100)};
  textures.cache[b] = entry(1024, 300);
  textures.fallback_tiers[b] = {entry(256, 50)};
  TextureTierCap cap;
  // Exactly at the budget is not pressure: nothing is downgraded and the cap stays at the device's
  // 4096.
  EXPECT_TRUE(downgrade_texture_tiers_under_pressure(textures, cap, kGpuTextureBudgetBytes, 4096, 10).empty());
  EXPECT_EQ(cap.dimension_cap, 4096u);
  // One byte over: the largest saving goes first, and that is enough.
  std::vector<TextureDowngrade> done = downgrade_texture_tiers_under_pressure(textures, cap, kGpuTextureBudgetBytes + 1, 4096, 10);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].key, a);
  EXPECT_EQ(done[0].dimension, 512u);
  EXPECT_EQ(textures.cache[a].larger_side(), 512u);
  // The kept tier has moved into the cache, so it must leave the fallback list; otherwise two
  // places would claim the same texture.
  EXPECT_EQ(textures.fallback_tiers.count(a), 0u);
  EXPECT_EQ(textures.retired.size(), 1u);
  EXPECT_EQ(textures.retired.front().second, 13u) << "destroyed three frames later";
  EXPECT_EQ(cap.dimension_cap, 256u);
  // The hold runs 120 frames from frame 10. It keeps the size from jumping back up the moment
  // memory is freed, which would bring the pressure back.
  EXPECT_EQ(cap.hold_until, 130u);
  // Back under the budget the cap returns once the hold is over.
  downgrade_texture_tiers_under_pressure(textures, cap, 0, 4096, 129);
  EXPECT_EQ(cap.dimension_cap, 256u);
  downgrade_texture_tiers_under_pressure(textures, cap, 0, 4096, 130);
  EXPECT_EQ(cap.dimension_cap, 4096u);
}

// --- texture uploads ------------------------------------------------------------------------

class FakeTextureServices : public TextureUploadServices {
 public:
  std::unordered_map<uint64_t, uint64_t> world;  // texture asset -> content hash (0: none named)
  std::vector<std::pair<uint64_t, bool>> finished;  // content hash, success
  std::vector<uint64_t> recycled;                   // sizes of the returned pixel buffers
  std::vector<std::pair<uint64_t, uint32_t>> requested;
  // Three answers are possible: nothing when the asset is not in the world, 0 when it is there
  // without a named hash, and otherwise its hash. The upload code has to tell the first two apart.
  std::optional<uint64_t> texture_asset_content_hash(uint64_t asset) override {
    auto it = world.find(asset);
    return it == world.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  void finish_texture_requests(uint64_t hash, uint32_t, const std::string&, bool success) override {
    finished.emplace_back(hash, success);
  }
  // Notes the size only, enough to check that a buffer was handed back exactly once.
  void recycle_texture_staging(std::vector<uint8_t>&& pixels) override { recycled.push_back(pixels.size()); }
  void request_texture(uint64_t asset, uint32_t, uint32_t dimension) override { requested.emplace_back(asset, dimension); }
  void clear_asset_payload(uint64_t, uint64_t) override {}
};

CompletedTextureDecode decoded_texture(uint64_t asset, uint64_t hash, uint32_t side, size_t bytes, bool final_tier = true) {
  CompletedTextureDecode d;
  d.request = {asset, 0};
  d.content_hash = hash;
  d.final_tier = final_tier;
  d.texture.emplace();
  d.texture->width = side;  // RGBA8 rows of `side` pixels
  // The height follows from the byte count: 12 MiB at 1024 pixels a row, 4096 bytes, gives 3072
  // rows. Fewer bytes than one row would give a height of 0, an invalid texture.
  d.texture->height = static_cast<uint32_t>(bytes / (side * 4u));
  d.texture->format_code = 1;
  d.texture->pixels.assign(bytes, 7);
  d.texture->mips = {{0, bytes}};
  return d;
}

class TextureUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    sg_desc d{};
    d.backend = SG_BACKEND_RECORDING;
    d.image_pool_size = 64;
    d.view_pool_size = 64;
    sg_setup(d);
  }
  void TearDown() override {
    // The images must be released while the graphics layer is still running.
    textures.release_all();
    sg_shutdown();
  }
  // Puts decodes of these pixel sizes in the pending table, each its own asset.
  void queue(const std::vector<size_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The world has to name the same hash before the decode is accepted, or the decode would be
      // dropped as another version.
      services.world[i + 1] = 100 + i;
      // A row of 1024 pixels already takes 4096 bytes, so smaller textures use a side of 16 to get
      // at least one full row.
      accept_completed_texture_decode(tables, services, decoded_texture(i + 1, 100 + i, sizes[i] < 4096 ? 16 : 1024, sizes[i]));
    }
  }
  TextureUploadTables tables;
  RendererTextures textures;
  FakeTextureServices services;
  // A fixed time makes the retry delays exact; the tests add to it instead of sleeping.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
};

TEST_F(TextureUploads, EachFrameStaysWithinItsCountAndPixelBudget) {
  constexpr size_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    uint32_t first_frame;
  };
  // Each case reaches a different limit. Ten textures of 1 KiB are stopped by the count of eight.
  // A 12 MiB texture exceeds the 8 MiB budget but goes when it is first, as it could otherwise
  // never be uploaded. With 3 MiB each, two make 6 and a third would make 9.
  for (const Case& c : {Case{"ten small textures: eight now", std::vector<size_t>(10, 1024), 8},
                        Case{"a 12 MiB texture alone, the next one later", {12 * MiB, 12 * MiB}, 1},
                        Case{"3 MiB textures: two fit into 8 MiB", {3 * MiB, 3 * MiB, 3 * MiB}, 2}}) {
    SCOPED_TRACE(c.name);
    tables = {};
    textures.release_all();
    queue(c.sizes);
    const TextureUploadFrameResult first = upload_pending_textures(tables, textures, services, 1, now);
    EXPECT_EQ(first.uploaded, c.first_frame);
    EXPECT_EQ(tables.pending_uploads.size(), c.sizes.size() - c.first_frame) << "the rest stays pending";
    while (!tables.pending_uploads.empty()) upload_pending_textures(tables, textures, services, 2, now);
    EXPECT_EQ(textures.cache.size(), c.sizes.size());
  }
}

TEST_F(TextureUploads, InvalidAndStaleDecodesFailTheirRequestsAndReturnTheirPixels) {
  struct Case {
    const char* name;
    std::function<void(CompletedTextureDecode&)> spoil;
    bool in_world;
  };
  // Each case spoils one property of a valid 4x4 texture of 64 bytes. The 17 mips all have ranges
  // inside the pixels, so only their number is wrong, and the range {60, 8} ends at 68, four bytes
  // past the end.
  const Case cases[] = {
      {"17 mip levels", [](CompletedTextureDecode& d) { d.texture->mips.assign(17, {0, 4}); }, true},
      {"format code 0", [](CompletedTextureDecode& d) { d.texture->format_code = 0; }, true},
      {"format code 13", [](CompletedTextureDecode& d) { d.texture->format_code = 13; }, true},
      {"zero width", [](CompletedTextureDecode& d) { d.texture->width = 0; }, true},
      {"mip range past the pixels", [](CompletedTextureDecode& d) { d.texture->mips = {{60, 8}}; }, true},
      {"asset gone from the world", [](CompletedTextureDecode&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tables = {};
    services = {};
    if (c.in_world) services.world[1] = 55;
    CompletedTextureDecode d = decoded_texture(1, 55, 4, 64);
    c.spoil(d);
    // The decode goes straight into the pending table, past the acceptance step, so that the
    // checks made at upload time are what rejects it. This also covers an asset that leaves the
    // world while its decode waits.
    tables.pending_uploads[d.request] = std::move(d);
    // Forgets the commands of earlier cases, so that an image creation found below must come from
    // this one.
    sg_recording_clear();
    const TextureUploadFrameResult r = upload_pending_textures(tables, textures, services, 1, now);
    EXPECT_EQ(r.uploaded, 0u);
    EXPECT_TRUE(tables.pending_uploads.empty());
    EXPECT_EQ(services.finished, (std::vector<std::pair<uint64_t, bool>>{{55, false}}));
    // The pixel buffer is returned on failure too; otherwise each bad texture would cost the pool
    // a buffer.
    EXPECT_EQ(services.recycled, std::vector<uint64_t>{64});
    EXPECT_TRUE(textures.cache.empty());
    for (const auto& command : sg_recording_commands()) EXPECT_NE(command.kind, SG_RECORD_MAKE_IMAGE);
  }
}

TEST_F(TextureUploads, ANewerDecodeReplacesTheOlderAndAnotherVersionIsDropped) {
  services.world[1] = 0;  // the blob names no hash: the decode's is recorded
  accept_completed_texture_decode(tables, services, decoded_texture(1, 40, 8, 256));
  accept_completed_texture_decode(tables, services, decoded_texture(1, 41, 16, 1024));
  ASSERT_EQ(tables.pending_uploads.size(), 1u);
  EXPECT_EQ(tables.pending_uploads.begin()->second.content_hash, 41u);
  EXPECT_EQ(services.recycled, std::vector<uint64_t>{256}) << "the replaced pixels go back to the pool";
  // The inner parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(tables.request_hashes[(TextureRequestKey{1, 0})], 41u);
  services.world[2] = 90;
  accept_completed_texture_decode(tables, services, decoded_texture(2, 91, 8, 256));
  EXPECT_EQ(tables.pending_uploads.size(), 1u) << "asset 2 shows another version";
  // The dropped decode still ends its request, as a failure, so whoever waits for it is not left
  // hanging.
  EXPECT_EQ(services.finished, (std::vector<std::pair<uint64_t, bool>>{{91, false}}));
}

TEST_F(TextureUploads, UnsatisfiedUploadsRetryWithDoublingDelaysUntilTheDemandIsMet) {
  const TextureRequestKey key{1, 0};
  services.world[1] = 70;
  tables.recorded_demand[key] = 512;
  tables.desired_dimension[key] = 512;
  std::vector<long> delays;
  for (int upload = 0; upload < 8; ++upload) {
    // 64 pixels against a demand of 512, and not the final tier, so each upload succeeds but
    // leaves the demand open and schedules another try.
    accept_completed_texture_decode(tables, services, decoded_texture(1, 70, 64, 64 * 64 * 4, false));
    upload_pending_textures(tables, textures, services, upload, now);
    ASSERT_EQ(tables.retries.count(key), 1u);
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(tables.retries[key].due - now).count());
  }
  // The delay starts at 75 ms and doubles with each unsatisfied upload up to 75 * 64 = 4800, where
  // it stays.
  EXPECT_EQ(delays, (std::vector<long>{75, 150, 300, 600, 1200, 2400, 4800, 4800}));
  // Due requests are asked again, at 64 pixels; the demand stage raises them.
  reissue_due_texture_requests(tables, services, now + std::chrono::milliseconds(4799));
  EXPECT_TRUE(services.requested.empty());
  reissue_due_texture_requests(tables, services, now + std::chrono::milliseconds(4800));
  EXPECT_EQ(services.requested, (std::vector<std::pair<uint64_t, uint32_t>>{{1, 64}}));
  // The final tier is all there is at 256: that satisfies a demand of 512.
  accept_completed_texture_decode(tables, services, decoded_texture(1, 70, 256, 256 * 256 * 4, true));
  upload_pending_textures(tables, textures, services, 9, now);
  EXPECT_EQ(tables.retries.count(key), 0u);
  EXPECT_EQ(tables.native_maximum[key].second, 256u);
  // The cache is keyed by content hash, 70, while requests and retries are keyed by the asset, 1.
  EXPECT_EQ(textures.cache[(TextureCacheKey{70, 0})].larger_side(), 256u);
}

std::shared_ptr<nalvo::DecodedAudioClip> test_clip() {
  auto clip = std::make_shared<nalvo::DecodedAudioClip>();
  clip->samples.assign(480, 0.25f);
  return clip;
}

TEST(AudioVoices, RequestsBecomeVoicesWhenTheirSoundIsLoaded) {
  AudioVoiceSync out;
  const AudioSampleSourcePtr clip = test_clip(), other = test_clip();
  bool loaded = false;
  auto source_for = [&](uint64_t asset) {
    AudioVoiceSync::Source s;
    // The lambda reads the flag by reference, so setting it later makes the sound of asset 5
    // appear without a new callback. An empty source means not loaded yet.
    if (asset == 5 && loaded) s = {clip, 55};
    if (asset == 6) s = {other, 66};
    return s;
  };
  // A request is asset, volume, name, loop and play. The name identifies a loop across requests;
  // one-shots leave it empty.
  out.take_requests({{5, 0.0f, "", false, true}, {5, 0.5f, "", false, true}});
  EXPECT_EQ(out.pending_one_shots.size(), 1u) << "a one-shot of volume 0 produces nothing";
  out.sync({}, true, true, source_for);
  EXPECT_TRUE(out.output.one_shot_voices.empty()) << "waits for its sound";
  loaded = true;
  out.sync({}, true, true, source_for);
  ASSERT_EQ(out.output.one_shot_voices.size(), 1u);
  EXPECT_EQ(out.output.one_shot_voices[0]->content_hash, 55u);
  // The producer finishes it: it is retired on the next sync.
  out.output.one_shot_voices[0]->active = false;
  out.sync({}, true, true, source_for);
  EXPECT_TRUE(out.output.one_shot_voices.empty());

  // A loop keeps its voice while only the volume changes, and is replaced when the asset does.
  out.take_requests({{5, 0.4f, "wind", true, true}});
  out.sync({}, true, true, source_for);
  VoicePtr first = out.output.loop_voices.at("wind");
  out.take_requests({{5, 0.8f, "wind", true, true}});
  out.sync({}, true, true, source_for);
  // The same voice object is kept, so the sound goes on without a restart, and the new volume
  // reaches it through the pending gain.
  EXPECT_EQ(out.output.loop_voices.at("wind"), first);
  EXPECT_FLOAT_EQ(first->pending_gain.load(), 0.8f);
  out.take_requests({{6, 0.8f, "wind", true, true}});
  out.sync({}, true, true, source_for);
  EXPECT_NE(out.output.loop_voices.at("wind"), first);
  EXPECT_TRUE(first->stop_requested.load());
  ASSERT_EQ(out.output.retiring_voices.size(), 1u) << "kept until the producer retires it";
  // Stopping the loop asks its voice to stop.
  out.take_requests({{6, 0.8f, "wind", true, false}});
  out.sync({}, true, true, source_for);
  EXPECT_TRUE(out.output.loop_voices.empty());
  // No producer runs in this test and marks voices finished, so the voice replaced earlier is
  // still waiting beside the one just stopped.
  EXPECT_EQ(out.output.retiring_voices.size(), 2u);
  // Every live voice is published to the producer.
  const auto& published = out.output.snapshots[out.output.published_snapshot.load() % 3];
  // The published index is reduced modulo 3 to choose one of the three snapshot slots.
  EXPECT_EQ(published.voice_count, out.live_voice_count());
}

TEST(AudioVoices, PausingStopsEntityVoicesAndKeepsPendingOneShots) {
  AudioVoiceSync out;
  auto none = [](uint64_t) { return AudioVoiceSync::Source{}; };
  DesiredSource d;
  d.entity = 9;
  d.asset = 3;
  // Entity voices carry their sound with them, so they start although the lookup above finds
  // nothing.
  d.source = test_clip();
  out.sync({d}, true, true, none);
  ASSERT_EQ(out.output.entity_voices.size(), 1u);
  EXPECT_TRUE(out.output.active);
  out.take_requests({{3, 1.0f, "", false, true}});
  out.sync({}, false, true, none);
  EXPECT_TRUE(out.output.entity_voices.empty());
  EXPECT_EQ(out.pending_one_shots.size(), 1u);
  EXPECT_FALSE(out.output.active);
  out.clear();
  EXPECT_EQ(out.live_voice_count(), 0u);
  EXPECT_TRUE(out.pending_one_shots.empty());
}

TEST(MeshUploadHash, LengthsAreFoldedIn) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // Both calls cover the same four bytes in the same order and differ only in where the first span
  // ends. Hashing the bytes alone would make them equal. A null span of length 0 is valid input.
  EXPECT_NE(mesh_upload_geometry_hash({{bytes, 4}, {nullptr, 0}}), mesh_upload_geometry_hash({{bytes, 2}, {bytes + 2, 2}}));
  // Even no input at all hashes to at least 1, so 0 is not a result for it.
  EXPECT_GE(mesh_upload_geometry_hash({}), 1u);
}

}  // namespace
}  // namespace nalvo::render
