// Bounded random mutation of the committed corpus of every cooked-format decoder: each decoder
// must return or throw std::runtime_error (never crash, which the sanitizers watch, and never
// throw anything else), and must not ask for memory far beyond what its input can describe.
//
// CI runs a short pass; NALVO_FUZZ_ITERATIONS raises the number of mutations per corpus file
// for a longer run by hand. NALVO_FUZZ_WRITE_CORPUS=1 writes the seed inputs below into the
// corpus folders (run it after a format changes, and commit the files).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "allocation_probe.h"
#include "fuzz_mutation.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/cooked/cooked_scene_codec.h"
#include "nalvo/cooked/derived_artifact.h"
#include "nalvo/cooked/derived_artifact_recipe.h"
#include "nalvo/cooked/gpu_mesh_artifact.h"
#include "nalvo/cooked/physics_mesh_artifact.h"

namespace nalvo {
namespace {

constexpr int kDefaultIterationsPerFile = 2000;

// Unset or empty gives the default. Otherwise the value is clamped to at least 1, so "0", "-5" and
// text that atoi reads as 0 each still run one mutation per file.
int iterations_per_file() {
  const char* value = std::getenv("NALVO_FUZZ_ITERATIONS");
  if (value == nullptr || *value == '\0') return kDefaultIterationsPerFile;
  return std::max(1, std::atoi(value));
}

DerivedArtifactDescriptor descriptor(DerivedArtifactMetadata metadata, DerivedArtifactState state) {
  DerivedArtifactDescriptor d;
  d.logical_asset_id = StableAssetId{77};
  d.asset_kind = 2;
  d.source_generation = 5;
  d.usage_semantic = "render";
  d.artifact_id = "a";
  d.representation = "r";
  d.runtime_requirements = {"mesh.index-u32"};
  d.content_key = "sha256:" + std::string(64, '1');
  d.content_url = "/c";
  d.state = state;
  d.dependencies = {{StableAssetId{78}, "dep", "k"}};
  d.metadata = std::move(metadata);
  return d;
}

// Order matters here: seed_asset takes element 4, the physics descriptor, by index. The first
// entry pairs empty metadata with the Cooking state, while the others are Ready and carry one
// metadata type each.
std::vector<DerivedArtifactDescriptor> every_kind_of_descriptor() {
  TextureArtifactMetadata texture;
  texture.width = texture.height = 64;
  texture.pixel_format = 4;
  texture.block_width = texture.block_height = 4;
  texture.bytes_per_block = 16;
  texture.average_rgba = std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f};
  // The sizes agree with the fields above: 64x64 pixels in 4x4 blocks is 16 * 16 = 256 blocks, and
  // 256 * 16 bytes is 4096.
  texture.levels = {{0, 64, 64, 0, 4096, 4096}};
  AudioArtifactMetadata audio;
  audio.encoding = 1;
  audio.channels = 1;
  audio.frame_count = 48000;
  audio.seek_index = {{0, 0}, {900, 24312}};
  GpuMeshArtifactMetadata gpu;
  gpu.encoding = gpu.artifact_version = gpu.vertex_layout_version = gpu.lod_count = 1;
  gpu.vertex_stride = 32;
  gpu.vertex_count = 3;
  // 96 is three vertices at a stride of 32 bytes.
  gpu.chunks = {{0, 0, 0, 96, 96, 16}};
  PhysicsMeshArtifactMetadata physics;
  physics.backend_version = "v1";
  physics.vertex_count = 3;
  physics.triangle_count = 1;
  return {descriptor(std::monostate{}, DerivedArtifactState::Cooking), descriptor(texture, DerivedArtifactState::Ready),
          descriptor(audio, DerivedArtifactState::Ready), descriptor(gpu, DerivedArtifactState::Ready),
          descriptor(physics, DerivedArtifactState::Ready)};
}

CookedAssetBlob seed_asset() {
  CookedAssetBlob a;
  a.asset_id = StableAssetId{77};
  a.kind = AssetKind::Mesh;
  a.name = "Crate";
  a.source_uri = "usdprim:/World/Crate";
  a.content_hash = 5;
  // Must equal the length of the plain bytes compressed on the next line. compressed_size is read
  // back from the finished payload, so it has to be set after it.
  a.uncompressed_size = 3;
  a.compressed_payload = compress_cooked_asset_payload(Bytes{1, 2, 3});
  a.compressed_size = a.compressed_payload.size();
  a.representations = {every_kind_of_descriptor()[4]};
  a.dependencies = {StableAssetId{78}};
  return a;
}

// A small skinned grid with a clip, so that every chunk kind is present.
MeshGeometry seed_mesh(bool skinned) {
  MeshGeometry g;
  // Lays nine vertices out as a 3x3 grid in the XZ plane, with uv running from 0 to 1. For i = 5
  // the position is (2, 0, 1) and the uv is (1, 0.5).
  for (int i = 0; i < 9; ++i) {
    MeshVertex v;
    v.position = {static_cast<float>(i % 3), 0.0f, static_cast<float>(i / 3)};
    v.uv = {static_cast<float>(i % 3) / 2.0f, static_cast<float>(i / 3) / 2.0f};
    // Joint indices 0 and 1 refer to the two skeleton joints added below, and the weights sum to
    // 1. The unskinned variant keeps these values but has no skeleton.
    v.joints = {0, 1, 0, 0};
    v.weights = {0.75f, 0.25f, 0.0f, 0.0f};
    g.vertices.push_back(v);
  }
  // Two triangles for each of the four grid cells: 8 * 3 = 24 indices, the count the single
  // submesh covers. Change one and the other must follow.
  g.indices = {0, 3, 1, 1, 3, 4, 1, 4, 2, 2, 4, 5, 3, 6, 4, 4, 6, 7, 4, 7, 5, 5, 7, 8};
  g.material_slots = {{"a", 1, "A.mat"}};
  g.submeshes = {{0, 24, 0}};
  if (skinned) {
    g.skeleton_joints = {{"root", -1}, {"tip", 0}};
    // Two frames, each with one matrix per joint, so the inner count of 2 has to track
    // skeleton_joints.
    g.skinning_frames.resize(2);
    for (auto& frame : g.skinning_frames) frame.joint_matrices.assign(2, std::array<float, 16>{1, 0, 0, 0, 0, 1});
    g.animation_clips = {{"bend", 1, 0, 2, 0.5f, 4.0f}};
  }
  return g;
}

// Builds the fragment from a complete artifact: the header is inspected for chunk offsets and
// sizes, each chunk's bytes are copied out with their original offset, and the header prefix is
// encoded together with those ranges. Every chunk is included, so the decoder gets the full mesh
// in fragment form.
Bytes seed_mesh_fragment() {
  const Bytes artifact = encode_gpu_mesh_artifact(StableAssetId{77}, 5, seed_mesh(true));
  const GpuMeshArtifactHeader h = inspect_gpu_mesh_artifact(artifact, true);
  std::vector<GpuMeshArtifactRange> ranges;
  for (const auto& c : h.chunks) {
    const auto first = artifact.begin() + static_cast<std::ptrdiff_t>(c.byte_offset);
    ranges.push_back({c.byte_offset, Bytes(first, first + static_cast<std::ptrdiff_t>(c.byte_size))});
  }
  return encode_gpu_mesh_artifact_fragment(ByteSpan(artifact).first(static_cast<std::size_t>(h.header_size)), ranges);
}

CookedEntity seed_entity() {
  CookedEntity e;
  e.entity_id = StableEntityId{1};
  e.parent_id = StableEntityId{2};
  e.entity_path = "/World/Crate";
  e.components = {{StableComponentTypeId{9}, {1, 2, 3, 4}}};
  return e;
}

// One decoder under test. name is both the corpus folder and the base of the test name. seeds runs
// only when the corpus is being written, whereas decode runs on every corpus file and mutation.
// decode discards its result, since only exceptions and allocations are judged.
struct Target {
  const char* name;
  std::function<std::vector<Bytes>()> seeds;
  std::function<void(ByteSpan)> decode;
  std::size_t expansion = 8;  // decoded bytes one input byte may stand for
};

// A function-local static, built on first call, because the suite registration at the end of the
// file already needs its size during static initialization. The position in the list is the test
// parameter and also feeds the random seed, so inserting an entry in the middle changes the
// mutations of those after it. A new entry also needs a non-empty corpus folder.
const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"snapshot",
       [] {
         CookedSceneSnapshot s;
         s.revision = 3;
         s.entities = {seed_entity()};
         s.assets = {seed_asset()};
         // The second seed is a default snapshot, giving mutations a minimal valid input to start
         // from beside the populated one.
         return std::vector<Bytes>{encode_snapshot(s), encode_snapshot({})};
       },
       [](ByteSpan b) { decode_snapshot(b); }},
      {"patch",
       [] {
         LiveEditPatch p;
         p.base_revision = 3;
         p.revision = 4;
         p.replace_entities = {seed_entity()};
         // The replaced and the deleted component sit on the same entity but have different type
         // ids, 9 and 8, so the two edits do not collide.
         p.replace_components = {{StableEntityId{1}, {StableComponentTypeId{9}, {5}}}};
         p.delete_components = {{StableEntityId{1}, StableComponentTypeId{8}}};
         p.delete_entities = {StableEntityId{6}};
         p.replace_assets = {seed_asset()};
         p.delete_assets = {StableAssetId{79}};
         p.has_world_settings = true;
         p.preserve_simulation_state = true;
         return std::vector<Bytes>{encode_patch(p), encode_patch({})};
       },
       [](ByteSpan b) { decode_patch(b); }},
      {"preview",
       [] {
         AuthoringPreviewPatch p;
         p.session_id = "s";
         p.source_client_id = "c";
         p.scene_uri = "Scenes/Main.usda";
         p.workspace = "main";
         p.replace_components = {{StableEntityId{1}, {StableComponentTypeId{9}, {5, 6}}}};
         p.entity_paths = {"/World/Crate"};
         return std::vector<Bytes>{encode_authoring_preview(p)};
       },
       [](ByteSpan b) { decode_authoring_preview(b); }},
      {"manifest",
       [] {
         return std::vector<Bytes>{encode_derived_artifact_manifest(every_kind_of_descriptor()),
                                   encode_derived_artifact_manifest({})};
       },
       [](ByteSpan b) { decode_derived_artifact_manifest(b); }},
      {"recipe",
       [] {
         DerivedArtifactRecipe r;
         r.logical_asset_id = StableAssetId{77};
         r.asset_kind = 1;
         r.source_content_key = "sha256:" + std::string(64, '2');
         r.source_generation = 5;
         r.representation = "ktx2";
         r.parameters = {{"format", "bc7"}};
         r.dependencies = {{StableAssetId{78}, "dep", "k"}};
         return std::vector<Bytes>{encode_derived_artifact_recipe(r)};
       },
       [](ByteSpan b) { decode_derived_artifact_recipe(b); }},
      {"physics-mesh",
       [] {
         PhysicsMeshArtifactMetadata m;
         m.backend_version = "bullet";
         m.vertex_count = 4;
         m.triangle_count = 2;
         const std::vector<std::array<float, 3>> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
         const std::vector<std::uint32_t> indices = {0, 1, 2, 0, 2, 3};
         // The seed is encoded with asset id 77 and generation 5 but decoded with zeros for both.
         // The unmutated file is expected to decode, so the zeros must not be treated as a
         // mismatch.
         return std::vector<Bytes>{encode_physics_mesh_artifact(StableAssetId{77}, 5, m, vertices, indices)};
       },
       [](ByteSpan b) { decode_physics_mesh_artifact(b, StableAssetId{0}, 0); }},
      // The vertex codec turns a few bytes into up to 1024 times as many.
      {"gpu-mesh-artifact",
       [] {
         return std::vector<Bytes>{encode_gpu_mesh_artifact(StableAssetId{77}, 5, seed_mesh(false)),
                                   encode_gpu_mesh_artifact(StableAssetId{77}, 5, seed_mesh(true))};
       },
       [](ByteSpan b) { decode_gpu_mesh_artifact(b, StableAssetId{0}, 0); },
       1100},
      {"gpu-mesh-fragment",
       [] { return std::vector<Bytes>{seed_mesh_fragment()}; },
       [](ByteSpan b) { decode_gpu_mesh_artifact(b, StableAssetId{0}, 0); },
       1100},
      // An asset payload: the recorded size as a u64, then the zlib stream.
      {"asset-payload",
       [] {
         const Bytes plain(3000, 'q');
         BinaryWriter w;
         w.write_u64(plain.size());
         Bytes b = std::move(w).bytes();
         const Bytes stream = compress_cooked_asset_payload(plain);
         b.insert(b.end(), stream.begin(), stream.end());
         return std::vector<Bytes>{b};
       },
       [](ByteSpan b) {
         BinaryReader r(b);
         CookedAssetBlob blob;
         blob.uncompressed_size = r.read_u64();
         // Skips the eight bytes of the size just read. The offset is valid only if b holds at
         // least that many, so this line relies on read_u64 throwing for shorter input.
         blob.compressed_payload.assign(b.begin() + 8, b.end());
         decompress_cooked_asset_payload(blob);
       },
       1100},
  };
  return all;
}

std::filesystem::path corpus_folder(const Target& target) {
  return std::filesystem::path(NALVO_COOKED_CORPUS_DIR) / target.name;
}

// Loads whatever files the folder holds, not just the generated seeds. With the error_code
// overload a missing folder produces an empty result instead of an exception, which the test then
// reports with the folder's path.
std::vector<Bytes> read_corpus(const Target& target) {
  std::vector<Bytes> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_folder(target), error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

class CookedDecoderFuzz : public ::testing::TestWithParam<std::size_t> {};

// Optionally writes the seeds, then loads the corpus, checks each file unmodified and runs its
// mutations. Writing comes first so that new seeds are used in the same run. Files named
// seed-N.bin are overwritten and others in the folder stay.
TEST_P(CookedDecoderFuzz, DecodersOnlyThrowTheirOwnErrors) {
  const Target& target = targets()[GetParam()];
  if (const char* write = std::getenv("NALVO_FUZZ_WRITE_CORPUS"); write != nullptr && std::string(write) == "1") {
    std::filesystem::create_directories(corpus_folder(target));
    int n = 0;
    for (const Bytes& seed : target.seeds()) {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before read_corpus opens it.
      std::ofstream(corpus_folder(target) / ("seed-" + std::to_string(n++) + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
  }
  const std::vector<Bytes> corpus = read_corpus(target);
  ASSERT_FALSE(corpus.empty()) << "no corpus in " << corpus_folder(target);

  // A fixed seed per target makes runs repeatable, for example 20261219 for parameter 2. The
  // generator is shared by all files of a target, so adding a file or changing the iteration count
  // alters the mutations of files read later, and directory order is unspecified.
  std::mt19937 rng(20261217 + static_cast<unsigned>(GetParam()));
  const int iterations = iterations_per_file();
  int rejected = 0, accepted = 0;
  for (const Bytes& file : corpus) {
    EXPECT_NO_THROW(target.decode(file)) << "a corpus file no longer decodes";
    for (int i = 0; i < iterations; ++i) {
      // Mutated before the probe is created, so that building the input is not measured as part of
      // decoding.
      const Bytes input = test::mutate(file, rng);
      test::AllocationProbe probe;
      try {
        target.decode(input);
        ++accepted;
      } catch (const std::runtime_error&) {
        ++rejected;
      } catch (const std::exception& e) {
        // std::bad_alloc and std::length_error end up here, so a decoder that trusts a huge count
        // fails the test even when the allocation itself is refused.
        ADD_FAILURE() << "unexpected exception: " << e.what();
      }
      // Stopped before the check, whose failure message may allocate memory of its own.
      probe.stop();
      // The fixed 64 KiB keeps tiny inputs from failing on ordinary small buffers. A 200-byte
      // input may reach 8 * 200 + 65536 = 67136 bytes by default, or 285536 with an expansion of
      // 1100.
      EXPECT_LE(probe.largest(), target.expansion * input.size() + (1u << 16)) << "input of " << input.size();
    }
  }
  // Both outcomes must occur, or the mutations do not reach the decoder's checks.
  EXPECT_GT(rejected, 0);
  // Both counters add up over the whole corpus of the target, so a single file may be rejected or
  // accepted throughout.
  EXPECT_GT(accepted, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, CookedDecoderFuzz, ::testing::Range<std::size_t>(0, targets().size()),
                         [](const auto& info) {
                           std::string name = targets()[info.param].name;
                           // GoogleTest parameter names allow only letters, digits and
                           // underscores, so "gpu-mesh-artifact" is shown as "gpu_mesh_artifact".
                           // The corpus folder keeps its hyphens.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace nalvo
