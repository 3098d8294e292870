/*
 * Encodes a mesh as a compact versioned payload and decodes every version up to the newest
 * readable one. The encoder validates the mesh, picks flags and a vertex stride, packs and
 * compresses vertices and indices, and then appends animation, material, topology and clip
 * sections. The decoder reads them in stored order, because later checks rest on earlier sections:
 * indices on the vertex count, submeshes on indices and slots, topology on the triangle count,
 * clips on the frame count. Counts are bounded before memory is set aside, and invalid data
 * throws.
 */
#include "nalvo/payloads/mesh_geometry_payload.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "nalvo/payloads/vertex_buffer_codec.h"
#include "scalar_packing.h"

namespace nalvo {

namespace {

constexpr std::uint32_t kMeshMagic = 0x4652474Du;  // "MGRF"
constexpr std::uint32_t kClipMagic = 0x50494C43u;  // "CLIP"
// Below the newest readable version on purpose of the format: version 10 keeps its clips straight
// after the skinning frames, while 9 has a marked clip section at the end, and that is the form
// written here.
constexpr std::uint32_t kWrittenVersion = 9;
constexpr std::uint32_t kNewestReadableVersion = 10;
constexpr std::uint32_t kClipSectionVersion = 1;
constexpr std::uint32_t kTopologySectionVersion = 1;

// These bits are stored in the payload, so their values are fixed. A new flag also needs an entry
// in `flags_known_in`, or the decoder masks it out.
constexpr std::uint32_t kFlagIndices16 = 0x001;
constexpr std::uint32_t kFlagSkinned = 0x002;
constexpr std::uint32_t kFlagJoints16 = 0x004;
constexpr std::uint32_t kFlagQuantizedPositions = 0x008;
constexpr std::uint32_t kFlagSequentialIndices = 0x010;
constexpr std::uint32_t kFlagCompressedVertices = 0x020;
constexpr std::uint32_t kFlagCompressedIndices = 0x040;
constexpr std::uint32_t kFlagIndexSequenceCodec = 0x080;
constexpr std::uint32_t kFlagPackedNormals = 0x100;

// 6 bytes of position, 4 each for normal, colour, UV and tangent, and 2 of padding.
constexpr std::size_t kPackedVertexBase = 24;
// Four joints of two bytes, or four bytes in the wider form, plus four one-byte weights.
constexpr std::size_t kPackedSkinning16 = 12;
constexpr std::size_t kPackedSkinning32 = 20;

constexpr std::size_t kSurfacePatchWords = 14;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The flags a payload of version v may use; later bits are ignored in older payloads.
std::uint32_t flags_known_in(std::uint32_t version) {
  // Version 7 knows 0x007 | 0x018 = 0x01F; version 8 knows 0x0FF, so a packed-normals bit in it is
  // dropped.
  std::uint32_t known = 0;
  if (version >= 6) known |= kFlagIndices16 | kFlagSkinned | kFlagJoints16;
  if (version >= 7) known |= kFlagQuantizedPositions | kFlagSequentialIndices;
  if (version >= 8) known |= kFlagCompressedVertices | kFlagCompressedIndices | kFlagIndexSequenceCodec;
  if (version >= 9) known |= kFlagPackedNormals;
  return known;
}

// Without indices, each three vertices in a row form a triangle. Leftovers are not counted: 10
// vertices give 3 triangles.
std::uint32_t triangle_count(std::size_t index_count, std::size_t vertex_count) {
  return static_cast<std::uint32_t>(index_count > 0 ? index_count / 3 : vertex_count / 3);
}

bool fits_u32(std::size_t n) { return n <= std::numeric_limits<std::uint32_t>::max(); }

// The index codec version the payload uses; the system library may default to another.
void select_index_codec_version() {
  // The library keeps this setting for the whole process, so it is set once, with concurrent
  // encoders waiting for it. Nothing else in the process may set it to another value afterwards.
  static std::once_flag once;
  std::call_once(once, [] { meshopt_encodeIndexVersion(1); });
}

// ---- scalar packing ------------------------------------------------------------------------

using scalar_packing::clamp_to;
using scalar_packing::float_to_half;
using scalar_packing::half_to_float;
using scalar_packing::pack_unorm8;
using scalar_packing::round_half_away;

std::uint16_t quantize_position(float p, float center, float size) {
  // A flat axis would divide by zero, so it gets the middle value, 32768. The negated comparison
  // sends a NaN size here as well.
  if (!(size > 1e-12f)) return static_cast<std::uint16_t>(round_half_away(0.5 * 65535.0));
  const double lower = static_cast<double>(center) - static_cast<double>(size) / 2.0;
  const double t = clamp_to((static_cast<double>(p) - lower) / static_cast<double>(size), 0.0, 1.0);
  return static_cast<std::uint16_t>(round_half_away(t * 65535.0));
}

float dequantize_position(std::uint16_t q, float center, float size) {
  return center - size / 2.0f + (static_cast<float>(q) / 65535.0f) * size;
}

std::uint32_t pack_snorm10(float v) {
  // Gives -511..511, kept as ten bits of two's complement: -1.0 becomes -511, stored as 0x201.
  const long q = round_half_away(clamp_to(v, -1.0, 1.0) * 511.0);
  return static_cast<std::uint32_t>(q) & 0x3FFu;
}

float unpack_snorm10(std::uint32_t bits) {
  // The left shift moves bit 9 into the sign bit and the right shift copies it back down, so 0x201
  // becomes -511. Bits above the tenth fall away, which is why callers need not mask them.
  const std::int32_t signed_value = static_cast<std::int32_t>(bits << 22) >> 22;
  // -512 fits in ten bits, though `pack_snorm10` does not produce it; without the limit it would
  // decode to less than -1.
  return std::max(static_cast<float>(signed_value) / 511.0f, -1.0f);
}

constexpr std::uint32_t kPackedWBit = 1u << 30;

// x takes bits 0 to 9, y 10 to 19, z 20 to 29 and the flag bit 30. For a tangent the flag holds
// the sign of its fourth component; for a normal it is set and the decoder ignores it.
std::uint32_t pack_direction(float x, float y, float z, bool w_bit) {
  return pack_snorm10(x) | pack_snorm10(y) << 10 | pack_snorm10(z) << 20 | (w_bit ? kPackedWBit : 0u);
}

float snorm16(std::uint16_t bits) {
  // -32768 / 32767 lies just below -1, hence the lower limit.
  return std::max(static_cast<float>(static_cast<std::int16_t>(bits)) / 32767.0f, -1.0f);
}


// ---- encoding ------------------------------------------------------------------------------

struct EncodeLayout {
  std::uint32_t flags = 0;
  // Bytes per vertex after packing and before compression.
  std::size_t stride = 0;
};

// Chooses the smallest packed form that holds the mesh. The flags decide how the decoder reads
// each later part, so packing and writing must follow this plan exactly.
EncodeLayout plan_layout(const MeshGeometry& g) {
  EncodeLayout layout;
  std::uint32_t flags = kFlagQuantizedPositions | kFlagPackedNormals;
  if (std::all_of(g.indices.begin(), g.indices.end(), [](std::uint32_t i) { return i < 65536u; })) {
    flags |= kFlagIndices16;
  }
  // A skeleton alone makes the mesh skinned, even if no vertex has a positive weight, and so does
  // a single positive weight without a skeleton.
  const bool skinned = !g.skeleton_joints.empty() || std::any_of(g.vertices.begin(), g.vertices.end(), [](const MeshVertex& v) {
    return std::any_of(v.weights.begin(), v.weights.end(), [](float w) { return w > 0.0f; });
  });
  if (skinned) {
    flags |= kFlagSkinned;
    // One joint index of 65536 or more widens the joints of every vertex, which raises the stride
    // from 36 to 44 bytes.
    const bool small_joints = std::all_of(g.vertices.begin(), g.vertices.end(), [](const MeshVertex& v) {
      return std::all_of(v.joints.begin(), v.joints.end(), [](std::uint32_t j) { return j < 65536u; });
    });
    if (small_joints) flags |= kFlagJoints16;
  }
  // Indices 0, 1, 2, ... that cover each vertex once need no stored data beyond their count.
  bool sequential = g.indices.size() == g.vertices.size();
  for (std::size_t i = 0; sequential && i < g.indices.size(); ++i) sequential = g.indices[i] == i;
  if (sequential) flags |= kFlagSequentialIndices;
  if (!g.vertices.empty()) flags |= kFlagCompressedVertices;
  if (!g.indices.empty() && !sequential) {
    flags |= kFlagCompressedIndices;
    // The triangle codec takes whole triangles only, so an index count such as 7 goes through the
    // sequence codec.
    if (g.indices.size() % 3 != 0) flags |= kFlagIndexSequenceCodec;
  }
  layout.flags = flags;
  layout.stride = kPackedVertexBase;
  if (flags & kFlagSkinned) layout.stride += (flags & kFlagJoints16) ? kPackedSkinning16 : kPackedSkinning32;
  return layout;
}

Bytes pack_vertices(const MeshGeometry& g, const EncodeLayout& layout) {
  BinaryWriter writer;
  writer.reserve(g.vertices.size() * layout.stride);
  for (const MeshVertex& v : g.vertices) {
    for (int axis = 0; axis < 3; ++axis) {
      writer.write_u16(quantize_position(v.position[axis], g.bounds_center[axis], g.bounds_dimensions[axis]));
    }
    writer.write_u32(pack_direction(v.normal[0], v.normal[1], v.normal[2], true));
    for (float c : v.color) writer.write_u8(pack_unorm8(c));
    writer.write_u16(float_to_half(v.uv[0]));
    writer.write_u16(float_to_half(v.uv[1]));
    // The negated comparison treats zero and NaN as positive, so just a truly negative sign clears
    // the bit.
    writer.write_u32(pack_direction(v.tangent[0], v.tangent[1], v.tangent[2], !(v.tangent[3] < 0.0f)));
    // Fills the 22 bytes up to 24, as the vertex codec needs a stride that is a multiple of four.
    // The decoder skips these bytes.
    writer.write_u16(0);
    if (layout.flags & kFlagSkinned) {
      for (std::uint32_t joint : v.joints) {
        if (layout.flags & kFlagJoints16) {
          writer.write_u16(static_cast<std::uint16_t>(joint));
        } else {
          writer.write_u32(joint);
        }
      }
      for (float w : v.weights) writer.write_u8(pack_unorm8(w));
    }
  }
  Bytes packed = std::move(writer).bytes();
  // Catches a field added here without a matching change to the stride constants, before the codec
  // reads with the wrong stride.
  if (packed.size() != g.vertices.size() * layout.stride) fail("mesh geometry packed vertex stride is inconsistent");
  return packed;
}

// Reorders triangles for the post-transform cache and vertices for fetch locality. Each
// submesh is optimised within its own index range so its triangles stay in it.
void reorder_for_rendering(const MeshGeometry& g, std::size_t stride, Bytes& packed, std::vector<std::uint32_t>& indices) {
  const std::size_t vertex_count = g.vertices.size();
  auto optimize_range = [&](std::size_t first, std::size_t count) {
    // The source is a copy, so the new order can be written over the same range.
    std::vector<std::uint32_t> source(indices.begin() + static_cast<std::ptrdiff_t>(first),
                                      indices.begin() + static_cast<std::ptrdiff_t>(first + count));
    meshopt_optimizeVertexCache(indices.data() + first, source.data(), count, vertex_count);
  };
  if (!g.submeshes.empty()) {
    for (const MeshSubmesh& submesh : g.submeshes) {
      // Added in 64 bits so that a large first index cannot wrap round. A range that is empty,
      // holds a partial triangle or runs past the indices keeps its order.
      const std::uint64_t end = static_cast<std::uint64_t>(submesh.first_index) + submesh.index_count;
      if (submesh.index_count != 0 && submesh.index_count % 3 == 0 && end <= indices.size()) {
        optimize_range(submesh.first_index, submesh.index_count);
      }
    }
  } else if (!indices.empty() && indices.size() % 3 == 0) {
    optimize_range(0, indices.size());
  }

  // The system library's fetch optimiser accepts only whole triangles; an index sequence
  // of another length keeps its vertex order.
  if (indices.size() % 3 != 0) return;
  Bytes fetched(packed.size());
  std::vector<std::uint32_t> remapped = indices;
  const std::size_t referenced =
      meshopt_optimizeVertexFetch(fetched.data(), remapped.data(), remapped.size(), packed.data(), vertex_count, stride);
  // Unreferenced vertices would be dropped by the reorder; the payload keeps them all.
  if (referenced == vertex_count) {
    // Both must be taken over together: the remapped indices refer to positions in the reordered
    // vertices.
    packed = std::move(fetched);
    indices = std::move(remapped);
  }
}

// The field order has to match `read_clip`, and the smallest size of a clip is `kMinClipBytes`.
void write_clip(BinaryWriter& writer, const MeshAnimationClip& clip) {
  writer.write_string(clip.name);
  writer.write_u64(clip.clip_id);
  writer.write_u32(clip.first_frame);
  writer.write_u32(clip.frame_count);
  write_f32(writer, clip.duration_seconds);
  write_f32(writer, clip.frames_per_second);
}

// The writer and the version 9 reader share this rule. A clip that starts at frame 10 with 20
// frames needs at least 30 skinning frames, and the sum is 64-bit so that it cannot wrap.
bool clip_is_valid(const MeshAnimationClip& clip, std::size_t frame_count) {
  return !clip.name.empty() && clip.clip_id != 0 && clip.frame_count != 0 &&
         static_cast<std::uint64_t>(clip.first_frame) + clip.frame_count <= frame_count &&
         std::isfinite(clip.duration_seconds) && clip.duration_seconds >= 0.0f &&
         std::isfinite(clip.frames_per_second) && clip.frames_per_second > 0.0f;
}

// A comparison with NaN is false, so NaN passes through unchanged while a negative value becomes
// 0.
float non_negative_or_nan(float v) { return v < 0.0f ? 0.0f : v; }

}  // namespace

// Without surface topology the triangles and vertices may be stored in a different order than in
// `g`; with it, their order is kept. `g` itself is not changed, since the reordering works on
// copies. Throws if the mesh breaks a limit or a compressor fails.
Bytes encode_mesh_geometry_payload(const MeshGeometry& g, bool include_surface_topology) {
  for (std::size_t count : {g.vertices.size(), g.indices.size(), g.skeleton_joints.size(), g.skinning_frames.size(),
                            g.animation_clips.size(), g.material_slots.size(), g.submeshes.size(), g.adjacency.size(),
                            g.patch_nodes.size(), g.patch_triangles.size(), g.triangle_patches.size()}) {
    if (!fits_u32(count)) fail("mesh geometry is too large to encode");
  }
  // Never write a mesh that the decoder would refuse.
  if (g.vertices.size() > kMeshMaxVertices || g.indices.size() > kMeshMaxIndices) {
    fail("mesh geometry is too large to encode");
  }
  // The optimisers index per-vertex tables with these, and no decoder accepts them.
  for (std::uint32_t index : g.indices) {
    if (index >= g.vertices.size()) fail("mesh geometry index is out of range");
  }

  const EncodeLayout layout = plan_layout(g);
  BinaryWriter writer;
  writer.write_u32(kMeshMagic);
  writer.write_u32(kWrittenVersion);
  writer.write_u32(layout.flags);
  writer.write_u32(static_cast<std::uint32_t>(g.vertices.size()));
  write_f32_array(writer, g.bounds_center);
  write_f32_array(writer, g.bounds_dimensions);

  Bytes packed = pack_vertices(g, layout);
  std::vector<std::uint32_t> indices = g.indices;
  // Topology refers to triangles by number, so they must not move when it is written. Sequential
  // indices are left out too, since a new order would have to be stored.
  if (!include_surface_topology && (layout.flags & kFlagCompressedIndices)) {
    reorder_for_rendering(g, layout.stride, packed, indices);
  }

  // Matches the condition under which `plan_layout` sets the compressed-vertices flag, so the
  // stride and stream are present exactly when the decoder looks for them.
  if (!g.vertices.empty()) {
    writer.write_u32(static_cast<std::uint32_t>(layout.stride));
    Bytes stream(vertex_buffer_v1_bound(g.vertices.size(), layout.stride));
    const std::size_t size = encode_vertex_buffer_v1(stream, packed, g.vertices.size(), layout.stride);
    if (size == 0) fail("mesh geometry vertex compression failed");
    writer.write_bytes(ByteSpan(stream.data(), size));
  }

  // For sequential indices this count is all that is stored; the decoder fills in the rest.
  writer.write_u32(static_cast<std::uint32_t>(indices.size()));
  if (layout.flags & kFlagCompressedIndices) {
    select_index_codec_version();
    const bool sequence = layout.flags & kFlagIndexSequenceCodec;
    Bytes stream(sequence ? meshopt_encodeIndexSequenceBound(indices.size(), g.vertices.size())
                          : meshopt_encodeIndexBufferBound(indices.size(), g.vertices.size()));
    const std::size_t size =
        sequence ? meshopt_encodeIndexSequence(stream.data(), stream.size(), indices.data(), indices.size())
                 : meshopt_encodeIndexBuffer(stream.data(), stream.size(), indices.data(), indices.size());
    if (size == 0) fail("mesh geometry index compression failed");
    writer.write_bytes(ByteSpan(stream.data(), size));
  }

  writer.write_u32(static_cast<std::uint32_t>(g.skeleton_joints.size()));
  for (const MeshSkeletonJoint& joint : g.skeleton_joints) {
    writer.write_string(joint.name);
    // A joint without a parent is stored as 0xFFFFFFFF and read back as -1, so other negative
    // values also come back as -1.
    writer.write_u32(joint.parent < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(joint.parent));
  }
  write_f32(writer, non_negative_or_nan(g.animation_duration_seconds));
  write_f32(writer, non_negative_or_nan(g.animation_param));
  writer.write_u32(static_cast<std::uint32_t>(g.skinning_frames.size()));
  for (const MeshSkinningFrame& frame : g.skinning_frames) {
    if (!fits_u32(frame.joint_matrices.size())) fail("mesh animation frame is too large to encode");
    writer.write_u32(static_cast<std::uint32_t>(frame.joint_matrices.size()));
    for (const auto& matrix : frame.joint_matrices) write_f32_array(writer, matrix);
  }

  writer.write_u32(static_cast<std::uint32_t>(g.material_slots.size()));
  for (const MeshMaterialSlot& slot : g.material_slots) {
    writer.write_string(slot.name);
    writer.write_u64(slot.material_id);
    writer.write_string(slot.material_path);
  }
  writer.write_u32(static_cast<std::uint32_t>(g.submeshes.size()));
  for (const MeshSubmesh& submesh : g.submeshes) {
    writer.write_u32(submesh.first_index);
    writer.write_u32(submesh.index_count);
    writer.write_u32(submesh.material_slot);
  }

  if (include_surface_topology) {
    writer.write_u32(g.topology_version);
    writer.write_u32(static_cast<std::uint32_t>(g.adjacency.size()));
    for (const TriangleAdjacency& a : g.adjacency) {
      for (std::uint32_t n : a.neighbor_triangles) writer.write_u32(n);
      for (std::uint8_t e : a.neighbor_edges) writer.write_u8(e);
      for (std::uint8_t f : a.edge_flags) writer.write_u8(f);
    }
    writer.write_u32(static_cast<std::uint32_t>(g.patch_nodes.size()));
    for (const SurfacePatchNode& node : g.patch_nodes) {
      for (std::uint32_t word : node.words) writer.write_u32(word);
    }
    writer.write_u32(static_cast<std::uint32_t>(g.patch_triangles.size()));
    for (std::uint32_t t : g.patch_triangles) writer.write_u32(t);
    writer.write_u32(static_cast<std::uint32_t>(g.triangle_patches.size()));
    for (std::uint32_t p : g.triangle_patches) writer.write_u32(p);
  } else if (!g.animation_clips.empty()) {
    // The clips follow the topology section, so an empty one goes first.
    writer.write_u32(kTopologySectionVersion);
    // The zeros are the counts of adjacency, patch nodes, patch triangles and triangle patches.
    // Without this placeholder the decoder would take the clip magic for the topology version and
    // refuse the mesh.
    for (int i = 0; i < 4; ++i) writer.write_u32(0);
  }

  if (!g.animation_clips.empty()) {
    if (g.animation_clips.size() > kMeshMaxAnimationClips) fail("mesh geometry has too many animation clips");
    writer.write_u32(kClipMagic);
    writer.write_u32(kClipSectionVersion);
    writer.write_u32(static_cast<std::uint32_t>(g.animation_clips.size()));
    for (const MeshAnimationClip& clip : g.animation_clips) {
      if (!clip_is_valid(clip, g.skinning_frames.size())) fail("mesh geometry animation clip is invalid");
      write_clip(writer, clip);
    }
  }
  return std::move(writer).bytes();
}

namespace {

// ---- decoding ------------------------------------------------------------------------------

struct DecodeLayout {
  // Stays 0 for a payload without a header, which then takes the oldest path in each version test.
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  bool has(std::uint32_t flag) const { return (flags & flag) != 0; }
};

void read_bounds(BinaryReader& reader, MeshGeometry& g) {
  read_f32_array(reader, g.bounds_center);
  for (float& v : g.bounds_dimensions) {
    // A negative size becomes 0 before positions are computed from it; NaN is kept.
    v = read_f32(reader);
    if (v < 0.0f) v = 0.0f;
  }
}

// `in` supplies the vertex fields: the decompressed buffer, or the payload itself if the vertices
// are not compressed. `payload` serves only to tell whether an old payload has skinning. Colour
// exists from version 2, UV and tangent from 3, and from 6 these fields use their compact forms.
MeshVertex read_vertex(BinaryReader& in, const DecodeLayout& layout, const MeshGeometry& g, BinaryReader& payload) {
  MeshVertex v;
  const std::uint32_t version = layout.version;
  if (layout.has(kFlagQuantizedPositions)) {
    for (int axis = 0; axis < 3; ++axis) {
      v.position[axis] = dequantize_position(in.read_u16(), g.bounds_center[axis], g.bounds_dimensions[axis]);
    }
  } else {
    for (float& p : v.position) p = read_f32(in);
  }

  if (layout.has(kFlagPackedNormals)) {
    const std::uint32_t packed = in.read_u32();
    for (int i = 0; i < 3; ++i) v.normal[i] = unpack_snorm10(packed >> (10 * i));
  } else if (version < 6) {
    for (float& n : v.normal) n = read_f32(in);
  } else {
    for (float& n : v.normal) n = snorm16(in.read_u16());
    // Three 16-bit components are followed by 16 unused bits, which have to be consumed to stay
    // aligned with the next field.
    in.read_u16();
  }

  if (version >= 2) {
    if (version < 6) {
      for (float& c : v.color) c = read_f32(in);
    } else {
      for (float& c : v.color) c = static_cast<float>(in.read_u8()) / 255.0f;
    }
  }

  if (version >= 3) {
    if (version < 6) {
      for (float& t : v.uv) t = read_f32(in);
      for (float& t : v.tangent) t = read_f32(in);
    } else {
      for (float& t : v.uv) t = half_to_float(in.read_u16());
      if (layout.has(kFlagPackedNormals)) {
        const std::uint32_t packed = in.read_u32();
        for (int i = 0; i < 3; ++i) v.tangent[i] = unpack_snorm10(packed >> (10 * i));
        v.tangent[3] = (packed & kPackedWBit) ? 1.0f : -1.0f;
      } else {
        for (float& t : v.tangent) t = snorm16(in.read_u16());
      }
    }
  }

  // Skips the padding that brings a compressed vertex to a multiple of four bytes.
  if (layout.has(kFlagCompressedVertices)) in.read_u16();

  if (layout.has(kFlagSkinned)) {
    for (std::uint32_t& j : v.joints) j = layout.has(kFlagJoints16) ? in.read_u16() : in.read_u32();
    for (float& w : v.weights) w = static_cast<float>(in.read_u8()) / 255.0f;
  } else if (version < 6 && payload.remaining() > 0) {
    // Payloads below version 6 carry no flags word, so the presence of joints and weights is
    // judged by whether bytes are left.
    for (std::uint32_t& j : v.joints) j = in.read_u32();
    for (float& w : v.weights) w = read_f32(in);
  }
  return v;
}

// Bytes a vertex takes at least, for bounding a stored vertex count.
std::uint64_t min_vertex_bytes(const DecodeLayout& layout) {
  // Skinning is left out because the result is a lower bound. Version 1 gives 12 + 12 = 24 bytes,
  // versions 3 to 5 give 64, and version 6 gives 12 + 8 + 4 + 12 = 36.
  std::uint64_t size = layout.has(kFlagQuantizedPositions) ? 6 : 12;
  if (layout.has(kFlagPackedNormals)) {
    size += 4;
  } else {
    size += layout.version < 6 ? 12 : 8;
  }
  if (layout.version >= 2) size += layout.version < 6 ? 16 : 4;
  if (layout.version >= 3) size += layout.version < 6 ? 24 : (layout.has(kFlagPackedNormals) ? 8 : 12);
  return size;
}

// The shortest vertex stream that can hold this many vertices: a block has one control
// byte per 4-byte channel (version 1) or one group header byte per byte column (version 0)
// even when all its data is zero. Checked before allocating the decoded vertices.
bool vertex_stream_can_hold(ByteSpan stream, std::uint64_t vertex_count, std::size_t stride) {
  // The codec's block size: as many vertices as fit in 8192 bytes, rounded down to a multiple of
  // 16 and at most 256. Stride 24 gives 341, then 336, then 256; stride 44 gives 186 and then 176.
  const std::uint64_t block = std::min<std::uint64_t>((8192 / stride) & ~std::uint64_t{15}, 256);
  const std::uint64_t blocks = (vertex_count + block - 1) / block;
  const std::uint64_t min_block_bytes = stride / 4;  // the smaller of the two versions' minimum
  // With 1000 vertices and a stride of 24 there are 4 blocks of at least 6 bytes, so a stream of
  // 24 bytes passes and one of 23 does not.
  return blocks <= stream.size() / min_block_bytes;
}

void read_vertices(BinaryReader& reader, const DecodeLayout& layout, std::uint32_t vertex_count, MeshGeometry& g) {
  if (!layout.has(kFlagCompressedVertices)) {
    reserve_bounded(g.vertices, vertex_count, reader, min_vertex_bytes(layout));
    for (std::uint32_t i = 0; i < vertex_count; ++i) g.vertices.push_back(read_vertex(reader, layout, g, reader));
    return;
  }
  std::size_t expected = layout.has(kFlagPackedNormals) ? 24 : 32;
  if (layout.has(kFlagSkinned)) expected += layout.has(kFlagJoints16) ? kPackedSkinning16 : kPackedSkinning32;
  const std::uint32_t stride = reader.read_u32();
  // The stride must be the one the flags imply, since it goes on to size the buffer and divide in
  // the stream check, and `read_vertex` consumes fields by flags, not by stride.
  if (stride != expected) fail("mesh geometry packed vertex stride is invalid");
  const ByteSpan stream = reader.read_bytes_view();
  if (!vertex_stream_can_hold(stream, vertex_count, stride)) fail("mesh geometry vertex decompression failed");
  Bytes decoded(static_cast<std::size_t>(vertex_count) * stride);
  if (decode_vertex_buffer(decoded, vertex_count, stride, stream) != 0) fail("mesh geometry vertex decompression failed");
  BinaryReader packed(decoded);
  g.vertices.reserve(vertex_count);
  // Vertices come from the decompressed buffer, while `reader` already stands behind the stream.
  for (std::uint32_t i = 0; i < vertex_count; ++i) g.vertices.push_back(read_vertex(packed, layout, g, reader));
  if (packed.remaining() != 0) fail("mesh geometry packed vertex data has trailing bytes");
}

// Needs the vertices to be read already, because their number bounds each index. There are three
// stored forms: compressed, sequential with just a count, and plain 16-bit or 32-bit values.
void read_indices(BinaryReader& reader, const DecodeLayout& layout, MeshGeometry& g) {
  const std::uint32_t index_count = reader.read_u32();
  if (index_count > kMeshMaxIndices) fail("mesh geometry is too large to decode");
  const std::size_t vertex_count = g.vertices.size();
  // The earlier check knew the vertex count alone; this one covers vertices and indices together,
  // before the indices are allocated.
  if (const std::optional<std::string> refusal = mesh_decoded_size_refusal(vertex_count, index_count)) fail(*refusal);
  if (layout.has(kFlagCompressedIndices)) {
    const ByteSpan stream = reader.read_bytes_view();
    const bool sequence = layout.has(kFlagIndexSequenceCodec);
    // The codecs' own minimum sizes (a byte per triangle, or per index), checked before
    // allocating; the triangle codec also needs whole triangles.
    const bool plausible = sequence ? stream.size() >= 1 + static_cast<std::uint64_t>(index_count) + 4
                                    : index_count % 3 == 0 && stream.size() >= 1 + index_count / 3 + 16;
    // For 300 indices the triangle codec needs at least 1 + 100 + 16 = 117 bytes and the sequence
    // codec 1 + 300 + 4 = 305.
    if (!plausible) fail("mesh geometry index decompression failed");
    g.indices.resize(index_count);
    const int result =
        sequence ? meshopt_decodeIndexSequence(g.indices.data(), index_count, 4, stream.data(), stream.size())
                 : meshopt_decodeIndexBuffer(g.indices.data(), index_count, 4, stream.data(), stream.size());
    if (result != 0) fail("mesh geometry index decompression failed");
  } else if (layout.has(kFlagSequentialIndices)) {
    // Index i is i, so a count past the vertices would reach an index out of range.
    if (index_count > vertex_count) fail("mesh geometry index is out of range");
    g.indices.resize(index_count);
    for (std::uint32_t i = 0; i < index_count; ++i) g.indices[i] = i;
  } else {
    const bool narrow = layout.version >= 6 && layout.has(kFlagIndices16);
    reserve_bounded(g.indices, index_count, reader, narrow ? 2 : 4);
    for (std::uint32_t i = 0; i < index_count; ++i) g.indices.push_back(narrow ? reader.read_u16() : reader.read_u32());
  }
  // A stream can decompress without error and still hold an index past the vertices, so the values
  // are checked whichever form they came in.
  for (std::uint32_t index : g.indices) {
    if (index >= vertex_count) fail("mesh geometry index is out of range");
  }
}

MeshAnimationClip read_clip(BinaryReader& reader) {
  MeshAnimationClip clip;
  clip.name = reader.read_string();
  clip.clip_id = reader.read_u64();
  clip.first_frame = reader.read_u32();
  clip.frame_count = reader.read_u32();
  clip.duration_seconds = read_f32(reader);
  clip.frames_per_second = read_f32(reader);
  return clip;
}

// A length prefix for the name, the 8-byte id, two frame numbers and two floats: 28 bytes.
constexpr std::uint64_t kMinClipBytes = 4 + 8 + 4 + 4 + 4 + 4;

void read_animation(BinaryReader& reader, const DecodeLayout& layout, MeshGeometry& g) {
  const std::uint32_t joint_count = reader.read_u32();
  // The smallest joint is an empty name, which is a 4-byte length, plus a 4-byte parent.
  reserve_bounded(g.skeleton_joints, joint_count, reader, 8);
  for (std::uint32_t i = 0; i < joint_count; ++i) {
    MeshSkeletonJoint joint;
    joint.name = reader.read_string();
    joint.parent = static_cast<std::int32_t>(reader.read_u32());
    g.skeleton_joints.push_back(std::move(joint));
  }
  g.animation_duration_seconds = non_negative_or_nan(read_f32(reader));
  g.animation_param = non_negative_or_nan(read_f32(reader));
  const std::uint32_t frame_count = reader.read_u32();
  // A frame without matrices still stores its 4-byte matrix count.
  reserve_bounded(g.skinning_frames, frame_count, reader, 4);
  for (std::uint32_t i = 0; i < frame_count; ++i) {
    MeshSkinningFrame frame;
    const std::uint32_t matrix_count = reader.read_u32();
    // One matrix is 16 floats, or 64 bytes.
    reserve_bounded(frame.joint_matrices, matrix_count, reader, 64);
    for (std::uint32_t m = 0; m < matrix_count; ++m) frame.joint_matrices.push_back(read_f32_array<16>(reader));
    g.skinning_frames.push_back(std::move(frame));
  }
  // Version 10 stored its clips here, unchecked and without a section header.
  if (layout.version == 10 && reader.remaining() > 0) {
    const std::uint32_t clip_count = reader.read_u32();
    if (clip_count > kMeshMaxAnimationClips) fail("mesh geometry has too many animation clips");
    reserve_bounded(g.animation_clips, clip_count, reader, kMinClipBytes);
    for (std::uint32_t i = 0; i < clip_count; ++i) g.animation_clips.push_back(read_clip(reader));
  }
}

void read_materials(BinaryReader& reader, MeshGeometry& g) {
  const std::uint32_t slot_count = reader.read_u32();
  // Two length prefixes and an 8-byte id make 16 bytes for a slot with empty texts.
  reserve_bounded(g.material_slots, slot_count, reader, 16);
  for (std::uint32_t i = 0; i < slot_count; ++i) {
    MeshMaterialSlot slot;
    slot.name = reader.read_string();
    slot.material_id = reader.read_u64();
    slot.material_path = reader.read_string();
    g.material_slots.push_back(std::move(slot));
  }
  const std::uint32_t submesh_count = reader.read_u32();
  reserve_bounded(g.submeshes, submesh_count, reader, 12);
  for (std::uint32_t i = 0; i < submesh_count; ++i) {
    MeshSubmesh submesh;
    submesh.first_index = reader.read_u32();
    submesh.index_count = reader.read_u32();
    submesh.material_slot = reader.read_u32();
    // Indices and slots have to be in place before this check. The 64-bit sum keeps a range near
    // the 32-bit limit from wrapping, and a payload with submeshes but no slots is refused.
    if (static_cast<std::uint64_t>(submesh.first_index) + submesh.index_count > g.indices.size() ||
        submesh.material_slot >= g.material_slots.size()) {
      fail("mesh geometry submesh is out of range");
    }
    g.submeshes.push_back(submesh);
  }
}

void read_topology(BinaryReader& reader, const DecodeLayout& layout, MeshGeometry& g) {
  // The counts and triangle references below are checked against this number, so vertices and
  // indices must be read first.
  const std::uint32_t triangles = triangle_count(g.indices.size(), g.vertices.size());
  g.topology_version = reader.read_u32();
  if (g.topology_version != kTopologySectionVersion) fail("mesh surface topology has unsupported version");

  const std::uint32_t adjacency_count = reader.read_u32();
  // Adjacency is all or nothing: either absent or one entry per triangle.
  if (adjacency_count != 0 && adjacency_count != triangles) {
    fail("mesh surface topology adjacency count does not match geometry");
  }
  // Three 4-byte neighbours plus six single bytes make 18; before version 6 the six values took
  // four bytes each, which makes 36.
  reserve_bounded(g.adjacency, adjacency_count, reader, layout.version >= 6 ? 18 : 36);
  for (std::uint32_t i = 0; i < adjacency_count; ++i) {
    TriangleAdjacency a;
    for (std::uint32_t& n : a.neighbor_triangles) n = reader.read_u32();
    if (layout.version >= 6) {
      for (std::uint8_t& e : a.neighbor_edges) e = reader.read_u8();
      for (std::uint8_t& f : a.edge_flags) f = reader.read_u8();
    } else {
      std::array<std::uint32_t, 6> wide{};
      for (std::uint32_t& w : wide) w = reader.read_u32();
      for (int k = 0; k < 3; ++k) {
        // The value is about to be narrowed to a byte, so 256 is refused instead of turning into
        // 0.
        if (wide[k] > 255) fail("mesh surface topology neighbor edge is invalid");
      }
      for (int k = 3; k < 6; ++k) {
        if (wide[k] > 255) fail("mesh surface topology edge flags are invalid");
      }
      for (int k = 0; k < 3; ++k) {
        a.neighbor_edges[k] = static_cast<std::uint8_t>(wide[k]);
        a.edge_flags[k] = static_cast<std::uint8_t>(wide[k + 3]);
      }
    }
    g.adjacency.push_back(a);
  }

  const std::uint32_t node_count = reader.read_u32();
  reserve_bounded(g.patch_nodes, node_count, reader, kSurfacePatchWords * 4);
  for (std::uint32_t i = 0; i < node_count; ++i) {
    SurfacePatchNode node;
    for (std::uint32_t& word : node.words) word = reader.read_u32();
    for (int k = 5; k <= 7; ++k) {
      // Words 5 to 7 hold floats that may not be negative. Other words, and values that are not
      // below zero, keep their exact bits.
      if (std::bit_cast<float>(node.words[k]) < 0.0f) node.words[k] = std::bit_cast<std::uint32_t>(0.0f);
    }
    g.patch_nodes.push_back(node);
  }

  const std::uint32_t patch_triangle_count = reader.read_u32();
  reserve_bounded(g.patch_triangles, patch_triangle_count, reader, 4);
  for (std::uint32_t i = 0; i < patch_triangle_count; ++i) {
    const std::uint32_t t = reader.read_u32();
    if (t >= triangles) fail("mesh surface topology triangle reference is invalid");
    g.patch_triangles.push_back(t);
  }

  const std::uint32_t mapping_count = reader.read_u32();
  // With adjacency, each triangle must map to a patch. Without it the other three lists must be
  // empty too, so a mesh has the full topology or none.
  if (!g.adjacency.empty()) {
    if (mapping_count != triangles) fail("mesh surface topology patch mapping does not match geometry");
  } else if (!g.patch_nodes.empty() || !g.patch_triangles.empty() || mapping_count != 0) {
    fail("mesh surface topology contains partial unavailable data");
  }
  reserve_bounded(g.triangle_patches, mapping_count, reader, 4);
  for (std::uint32_t i = 0; i < mapping_count; ++i) {
    const std::uint32_t p = reader.read_u32();
    // Patch nodes are read earlier, so each mapping can be checked against their number here.
    if (p >= g.patch_nodes.size()) fail("mesh surface topology patch mapping is invalid");
    g.triangle_patches.push_back(p);
  }
}

void read_clip_section(BinaryReader& reader, MeshGeometry& g) {
  if (reader.read_u32() != kClipMagic) return;  // anything else there is not ours to read
  // Once the magic matches, errors are no longer ignored: an unknown section version or an invalid
  // clip refuses the whole mesh.
  if (reader.read_u32() != kClipSectionVersion) fail("mesh animation clip metadata has unsupported version");
  const std::uint32_t clip_count = reader.read_u32();
  if (clip_count > kMeshMaxAnimationClips) fail("mesh geometry has too many animation clips");
  reserve_bounded(g.animation_clips, clip_count, reader, kMinClipBytes);
  for (std::uint32_t i = 0; i < clip_count; ++i) {
    MeshAnimationClip clip = read_clip(reader);
    if (!clip_is_valid(clip, g.skinning_frames.size())) fail("mesh geometry animation clip is invalid");
    g.animation_clips.push_back(std::move(clip));
  }
}

}  // namespace

// Returns the reason for a refusal, or nothing if the size is allowed. The vertex size is that of
// the in-memory struct, so the limit concerns decoded memory and not the payload.
std::optional<std::string> mesh_decoded_size_refusal(std::uint64_t vertex_count, std::uint64_t index_count) {
  const std::uint64_t bytes = vertex_count * sizeof(MeshVertex) + index_count * sizeof(std::uint32_t);
  if (bytes <= kMeshMaxDecodedBytes) return std::nullopt;
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  // Rounds up, so a mesh one byte over a whole number of MiB is reported as the next one and not
  // as equal to the limit.
  return "mesh geometry would take " + std::to_string((bytes + mib - 1) / mib) + " MiB decoded, more than the " +
         std::to_string(kMeshMaxDecodedBytes / mib) + " MiB one mesh may";
}

// A payload of exactly the limit is accepted. This lets a caller judge a stated size before it has
// the bytes.
std::optional<std::string> mesh_payload_size_refusal(std::uint64_t payload_bytes) {
  if (payload_bytes <= kMeshMaxPayloadBytes) return std::nullopt;
  return "it says it is " + std::to_string(payload_bytes) + " bytes, more than the " +
         std::to_string(kMeshMaxPayloadBytes >> 20) + " MiB a mesh may be";
}

// Reads the count from the first bytes alone, following the header steps of
// `decode_mesh_geometry_payload`. From version 6 it needs 16 bytes, for older versions with a
// header 12, and without a header 4. A version that is too new gives no count.
std::optional<std::uint32_t> mesh_geometry_payload_vertex_count(ByteSpan header) {
  try {
    BinaryReader reader(header);
    const std::uint32_t first = reader.read_u32();
    if (first != kMeshMagic) return first;
    const std::uint32_t version = reader.read_u32();
    if (version > kNewestReadableVersion) return std::nullopt;
    // From version 6 the flags word stands between the version and the vertex count.
    if (version >= 6) reader.read_u32();
    return reader.read_u32();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the header, the geometry and then whichever optional sections the version and the
// remaining bytes call for. A payload may end after any of these sections, and the parts that
// follow stay empty or get defaults.
MeshGeometry decode_mesh_geometry_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  MeshGeometry g;
  DecodeLayout layout;
  std::uint32_t vertex_count = 0;

  const std::uint32_t first = reader.read_u32();
  if (first != kMeshMagic) {
    vertex_count = first;  // the headerless legacy layout starts with its vertex count
  } else {
    layout.version = reader.read_u32();
    if (layout.version > kNewestReadableVersion) fail("mesh geometry has unsupported payload version");
    if (layout.version >= 6) layout.flags = reader.read_u32() & flags_known_in(layout.version);
    vertex_count = reader.read_u32();
  }
  if (vertex_count > kMeshMaxVertices) fail("mesh geometry is too large to decode");
  // The index count is not known yet, so this judges the vertices alone; `read_indices` repeats
  // the test with both.
  if (const std::optional<std::string> refusal = mesh_decoded_size_refusal(vertex_count, 0)) fail(*refusal);
  // Quantized positions are decoded relative to the bounds, so from version 7 these come before
  // the vertices. Older payloads store them after the indices.
  if (layout.version >= 7) read_bounds(reader, g);

  read_vertices(reader, layout, vertex_count, g);
  read_indices(reader, layout, g);
  if (layout.version <= 6) read_bounds(reader, g);

  if (reader.remaining() > 0) read_animation(reader, layout, g);
  if (layout.version >= 4 && reader.remaining() > 0) read_materials(reader, g);
  if (layout.version >= 5 && reader.remaining() > 0) read_topology(reader, layout, g);
  // Version 10 has already read its clips in `read_animation`, so this section belongs to version
  // 9 alone.
  if (layout.version == 9 && reader.remaining() > 0) read_clip_section(reader, g);

  // The slot must be added before the submesh below, which refers to slot 0. A mesh with 36
  // indices and neither slots nor submeshes ends up with one default slot and the submesh {0, 36,
  // 0}.
  if (!g.vertices.empty() && g.material_slots.empty()) {
    g.material_slots.push_back(MeshMaterialSlot{"Default Material", 0, ""});
  }
  if (!g.indices.empty() && !g.material_slots.empty() && g.submeshes.empty()) {
    g.submeshes.push_back(MeshSubmesh{0, static_cast<std::uint32_t>(g.indices.size()), 0});
  }
  return g;
}

}  // namespace nalvo
