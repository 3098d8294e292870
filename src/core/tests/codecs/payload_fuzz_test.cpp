// Bounded random mutation of valid payloads of every kind: each decoder must either
// return or throw std::runtime_error, never crash (the sanitizers watch for that), never
// throw anything else, and never ask for memory far beyond what its input can describe.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "allocation_probe.h"
#include "fuzz_mutation.h"

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/cooked_font_payload.h"
#include "nalvo/payloads/material_payload.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/payloads/texture_image_payload.h"
#include "nalvo/payloads/ui_payloads.h"
#include "nalvo/payloads/vertex_buffer_codec.h"

namespace nalvo {
namespace {

// Counts inputs per seed, not per target, so a target with more seeds gets more of them: the eight
// mesh seeds add up to 16000 decodes, the single font seed to 2000.
constexpr int kIterationsPerSeed = 2000;

// One row of the fuzz table. Each seed is mutated on its own, `decode` drops the decoded value so
// that only returning or throwing matters, and `expansion` scales the allocation limit with the
// input size.
struct Target {
  const char* name;
  std::vector<Bytes> seeds;
  std::function<void(ByteSpan)> decode;
  // How many bytes of decoded output one input byte may legitimately stand for.
  std::size_t expansion = 8;
};


// Builds a mesh whose parts agree with each other, so that a rejection comes from the mutation and
// not from the seed. The 40 vertices form a grid of 5 by 8, and the skinned form gives both frames
// one matrix for the one joint.
MeshGeometry fuzz_mesh(bool skinned) {
  MeshGeometry g;
  g.bounds_dimensions = {2, 2, 2};
  for (int i = 0; i < 40; ++i) {
    MeshVertex v;
    v.position = {static_cast<float>(i % 5) * 0.2f, static_cast<float>(i / 5) * 0.1f, 0.5f};
    v.uv = {static_cast<float>(i) / 40.0f, 0.5f};
    if (skinned) v.weights = {1, 0, 0, 0};
    g.vertices.push_back(v);
  }
  // Runs i from 0 to 33, which gives 34 triangles and 102 indices. The highest index is 33 + 5 =
  // 38, still below the 40 vertices.
  for (std::uint32_t i = 0; i + 6 < 40; ++i) g.indices.insert(g.indices.end(), {i, i + 1, i + 5});
  if (skinned) {
    g.skeleton_joints = {{"root", -1}};
    g.skinning_frames.resize(2);
    g.skinning_frames[0].joint_matrices.resize(1);
    g.skinning_frames[1].joint_matrices.resize(1);
    g.animation_clips = {{"a", 1, 0, 2, 1, 2}};
  }
  g.material_slots = {{"m", 1, "p"}};
  // Has to follow the index loop, since the submesh spans the whole index list by its size at this
  // point.
  g.submeshes = {{0, static_cast<std::uint32_t>(g.indices.size()), 0}};
  return g;
}

std::vector<Target> targets() {
  MeshGeometry topo = fuzz_mesh(false);
  // The per-triangle arrays are sized from the index count, 102 / 3 = 34 entries, so they stay in
  // step if fuzz_mesh changes.
  topo.adjacency.resize(topo.indices.size() / 3);
  topo.patch_nodes.resize(2);
  topo.triangle_patches.assign(topo.indices.size() / 3, 1);
  topo.patch_triangles = {0, 3};
  MeshGeometry sequence = fuzz_mesh(false);
  // Leaves 101 indices, which no longer divide into whole triangles. The submesh made by fuzz_mesh
  // still counts 102, so it is cleared as well.
  sequence.indices.pop_back();
  sequence.submeshes.clear();

  Material material;
  material.layers.resize(2);
  CookedFont font;
  font.atlas_width = 4;
  font.atlas_height = 2;
  font.atlas.assign(8, 7);
  font.glyphs = {CookedFontGlyph{65, 1, 0, 0, 1, 1, 0, 0, 2, 2}};
  font.kerning_pairs = {{65, 66, 0.5f}};
  TextureImage image;
  image.width = 2;
  image.height = 2;
  image.mip_count = 2;
  // Two RGBA8 levels: 2 x 2 x 4 = 16 bytes, then 1 x 1 x 4 = 4 bytes.
  image.pixels.assign(20, 9);

  // Older layouts: the same payloads read as other versions, and a headerless one.
  std::vector<Bytes> mesh_seeds = {encode_mesh_geometry_payload(fuzz_mesh(true), false),
                                   encode_mesh_geometry_payload(topo, true),
                                   encode_mesh_geometry_payload(sequence, false),
                                   encode_mesh_geometry_payload(MeshGeometry{}, false)};
  for (std::uint8_t version : {5, 8, 10}) {
    Bytes older = mesh_seeds[1];
    // Byte 4 is the low byte of the version that follows the four magic bytes. The rest keeps its
    // layout, so the older reading rules meet bytes that were not written for them.
    older[4] = version;
    mesh_seeds.push_back(older);
  }
  {
    // The headerless form starts directly with the vertex count. Each vertex takes 6 floats, 4
    // integers and 4 floats, 56 bytes, so the whole seed is 4 + 112 + 4 + 12 + 24 = 156 bytes.
    BinaryWriter legacy;
    legacy.write_u32(2);
    for (int v = 0; v < 2; ++v) {
      for (int k = 0; k < 6; ++k) write_f32(legacy, static_cast<float>(k));
      for (int k = 0; k < 4; ++k) legacy.write_u32(static_cast<std::uint32_t>(k));
      for (int k = 0; k < 4; ++k) write_f32(legacy, 0.25f);
    }
    legacy.write_u32(3);
    for (std::uint32_t i : {0u, 1u, 1u}) legacy.write_u32(i);
    for (int k = 0; k < 6; ++k) write_f32(legacy, 1.0f);
    mesh_seeds.push_back(std::move(legacy).bytes());
  }

  // A mesh vertex decodes to 96 bytes from as little as one stream byte per 256 x 24
  // bytes of packed data, so its decoder may rightly allocate far more than its input.
  return {
      {"mesh", mesh_seeds, [](ByteSpan p) { decode_mesh_geometry_payload(p); }, 4096},
      {"material", {encode_material_payload(material)}, [](ByteSpan p) { decode_material_payload(p); }},
      {"script", {encode_script_payload(Script{"m", {{"a", "b", "c"}, {"d", "e", "f"}}})},
       [](ByteSpan p) { decode_script_payload(p); }},
      {"plain components",
       {encode_audio_source_payload({}), encode_rigid_body_payload({}), encode_mesh_asset_payload({StableAssetId{1}, "x", {}}),
        encode_light_payload({})},
       [](ByteSpan p) {
         // The decoders share one input and the first throw ends the lambda, so a later decoder
         // sees only what the earlier ones let through. The input counts as accepted when all five
         // return.
         decode_audio_source_payload(p);
         decode_rigid_body_payload(p);
         decode_mesh_asset_payload(p);
         decode_light_payload(p);
         decode_name_payload(p);
       }},
      {"ui canvas", {encode_ui_canvas_payload({})}, [](ByteSpan p) { decode_ui_canvas_payload(p); }},
      {"ui layout", {encode_ui_layout_payload({})}, [](ByteSpan p) { decode_ui_layout_payload(p); }},
      {"ui visual", {encode_ui_visual_payload({})}, [](ByteSpan p) { decode_ui_visual_payload(p); }},
      {"ui image", {encode_ui_image_payload({StableAssetId{2}, "img", {}, 1})}, [](ByteSpan p) { decode_ui_image_payload(p); }},
      {"ui text", {encode_ui_text_payload({})}, [](ByteSpan p) { decode_ui_text_payload(p); }},
      {"ui interaction", {encode_ui_interaction_payload({})}, [](ByteSpan p) { decode_ui_interaction_payload(p); }},
      {"texture", {encode_texture_image_payload(image)}, [](ByteSpan p) { decode_texture_image_payload(p); }},
      {"font", {encode_cooked_font_payload(font)}, [](ByteSpan p) { decode_cooked_font_payload(p); }},
  };
}

TEST(PayloadFuzz, DecodersOnlyThrowTheirOwnErrors) {
  // One fixed-seed generator serves all targets in turn, which makes a run repeatable. Adding a
  // seed or changing the iteration count shifts the inputs of everything after it.
  std::mt19937 rng(20261216);
  for (const Target& target : targets()) {
    SCOPED_TRACE(target.name);
    int rejected = 0;
    int accepted = 0;
    for (const Bytes& seed : target.seeds) {
      for (int i = 0; i < kIterationsPerSeed; ++i) {
        // Made before the probe, so that the copy built by the mutation is not charged to the
        // decoder.
        const Bytes input = test::mutate(seed, rng);
        test::AllocationProbe probe;
        try {
          target.decode(input);
          ++accepted;
        } catch (const std::runtime_error&) {
          ++rejected;
        } catch (const std::exception& e) {
          // Reached by std::bad_alloc or std::length_error, for instance, which do not derive from
          // std::runtime_error. The failure is not fatal, so the loop goes on.
          ADD_FAILURE() << "unexpected exception: " << e.what();
        }
        probe.stop();
        // The fixed 65536 bytes leave room for small inputs: 100 bytes at the default expansion of
        // 8 may lead to 800 + 65536 = 66336 bytes.
        const std::size_t limit = target.expansion * input.size() + (1u << 16);
        EXPECT_LE(probe.largest(), limit) << "input of " << input.size() << " bytes";
      }
    }
    // Both outcomes must occur, or the mutations are not reaching the decoder's checks.
    EXPECT_GT(rejected, 0);
    EXPECT_GT(accepted, 0);
  }
}

TEST(PayloadFuzz, VertexStreamDecoderRejectsDamageWithoutOverrunning) {
  std::mt19937 rng(7);
  Bytes vertices(300 * 16);
  // Each of the 16 byte columns climbs by its own step from vertex to vertex, with noise of 0 to 2
  // on top. Byte 5 of vertex 2 is 2 * 5 = 10 plus noise, so 10 to 12.
  for (std::size_t i = 0; i < vertices.size(); ++i) vertices[i] = static_cast<std::uint8_t>((i / 16) * (i % 16) + rng() % 3);
  Bytes seed(vertex_buffer_v1_bound(300, 16));
  // The encoder fills the bound-sized buffer first, then the resize trims it to the returned
  // length. A return of zero would leave it empty and stop the test at the assertion below.
  seed.resize(encode_vertex_buffer_v1(seed, vertices, 300, 16));
  ASSERT_FALSE(seed.empty());
  for (int i = 0; i < 3000; ++i) {
    const Bytes input = test::mutate(seed, rng);
    // An exactly sized destination, so ASan sees any write past it.
    Bytes out(300 * 16);
    const int result = decode_vertex_buffer(out, 300, 16, input);
    // Zero passes as well as negative codes, so a mutation that still decodes is no failure. The
    // exact size of `out` carries the overrun check.
    EXPECT_LE(result, 0);
  }
}

}  // namespace
}  // namespace nalvo
