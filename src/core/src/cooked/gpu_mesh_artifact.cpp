/*
 * Turns mesh geometry into one binary blob for the GPU and reads it back, either whole or from a
 * fragment that carries the header plus separate byte ranges. The encoder puts vertices, indices,
 * skin data, animation frames and clips into chunks, lays them out at aligned offsets after a
 * header, and records their stored and decoded sizes there. Both decoding routes run the same
 * sequence: parse the header, check identity, decode chunks, store them by kind, then validate the
 * streams. Later steps rely on counts and ranges the header step has checked, so the order
 * matters.
 */
#include "nalvo/cooked/gpu_mesh_artifact.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "../payloads/scalar_packing.h"
#include "nalvo/payloads/vertex_buffer_codec.h"

namespace nalvo {
namespace {

constexpr std::uint32_t kArtifactMagic = 0x414D4756u;  // "VGMA"
constexpr std::uint32_t kFragmentMagic = 0x464D4756u;  // "VGMF"
constexpr std::uint32_t kArtifactVersion = 1;
constexpr std::uint32_t kFragmentVersion = 1;
constexpr std::uint32_t kVertexLayoutVersion = 2;
constexpr std::uint32_t kIndexFormatU32 = 1;
// Both limits are applied to counts read from the input before the matching vectors are reserved,
// so a corrupt count is refused instead of driving a huge allocation.
constexpr std::uint32_t kMaxMaterialSlots = 65536;
constexpr std::uint32_t kMaxSubmeshes = 1048576;
constexpr std::uint64_t kMatrixBytes = 64;

// The most vertex bytes one byte of a vertex-codec stream can stand for: a block holds at
// most 256 vertices and costs at least one control byte per four bytes of vertex, so even a
// stream of nothing but constant columns is at least 1/1024 of its decoded size. Decoded
// sizes beyond this are refused before anything is allocated.
constexpr std::uint64_t kVertexCodecMaxExpansion = 1024;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

struct EncodedChunk {
  GpuMeshArtifactChunkMetadata metadata;
  std::uint32_t codec = 0;
  Bytes bytes;
};

// parse_header pushes to both vectors in the same step, so codecs[i] belongs to header.chunks[i];
// both decoding loops rely on that pairing.
struct ParsedArtifact {
  GpuMeshArtifactHeader header;
  std::vector<std::uint32_t> codecs;  // one per header chunk
};

// The index codec version artifacts use, whatever the library's own default.
void select_index_codec_version() {
  // The version is process-wide state in meshoptimizer, so call_once keeps concurrent encoders
  // from writing it at the same time. It has to be set before meshopt_encodeIndexBuffer runs.
  static std::once_flag once;
  std::call_once(once, [] { meshopt_encodeIndexVersion(1); });
}

// Rounds up to a multiple of the alignment and leaves exact multiples alone. Were the alignment
// 16, 100 would give (100 + 15) / 16 * 16 = 112. The test in front keeps the addition from
// wrapping to a small offset.
std::uint64_t align_up(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - kGpuMeshChunkAlignment) fail("GPU mesh artifact offset overflow");
  return (value + kGpuMeshChunkAlignment - 1) / kGpuMeshChunkAlignment * kGpuMeshChunkAlignment;
}

// a * b, or nothing when it does not fit in 64 bits.
bool checked_multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  // Dividing the limit by a tests the product without computing it. A zero a is let through first,
  // which avoids a division by zero and yields 0. On failure out is left untouched.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

// The field order and widths here are the format, and parse_header must read them back
// identically. Numbers have a fixed width, so the length does not depend on the chunk offsets and
// sizes; the encoder relies on this when it writes the header twice.
void write_header(BinaryWriter& w, const GpuMeshArtifactHeader& h, const std::vector<EncodedChunk>& chunks) {
  w.write_u32(kArtifactMagic);
  w.write_u32(kArtifactVersion);
  w.write_u64(h.header_size);
  w.write_u64(h.total_size);
  w.write_u64(h.logical_asset_id.value);
  w.write_u64(h.source_content_hash);
  for (std::uint32_t v : {static_cast<std::uint32_t>(h.encoding), h.vertex_layout_version, h.index_format, h.vertex_stride,
                          h.skin_stride, h.vertex_count, h.index_count, h.joint_count, h.animation_frame_count,
                          h.lod_count}) {
    w.write_u32(v);
  }
  write_f32_array(w, h.bounds_center);
  write_f32_array(w, h.bounds_dimensions);
  write_f32(w, h.animation_duration_seconds);
  w.write_u32(static_cast<std::uint32_t>(h.material_slots.size()));
  for (const MeshMaterialSlot& slot : h.material_slots) {
    w.write_string(slot.name);
    w.write_u64(slot.material_id);
    w.write_string(slot.material_path);
  }
  w.write_u32(static_cast<std::uint32_t>(h.submeshes.size()));
  for (const GpuMeshSubmesh& s : h.submeshes) {
    w.write_u32(s.first_index);
    w.write_u32(s.index_count);
    w.write_u32(s.material_slot);
  }
  w.write_u32(static_cast<std::uint32_t>(chunks.size()));
  for (const EncodedChunk& c : chunks) {
    w.write_u32(c.metadata.kind);
    w.write_u32(c.metadata.lod);
    w.write_u32(c.codec);
    w.write_u32(c.metadata.alignment);
    w.write_u64(c.metadata.byte_offset);
    w.write_u64(c.metadata.byte_size);
    w.write_u64(c.metadata.decoded_size);
  }
}

// The buffer is first sized to the codec's upper bound and then cut to the bytes written, while
// decoded_size keeps the uncompressed length that the decoder checks and allocates. Offset and
// stored size are filled in later by the encoder.
EncodedChunk vertex_codec_chunk(GpuMeshChunkKind kind, const Bytes& elements, std::size_t count, std::size_t size,
                                const char* failure) {
  EncodedChunk chunk;
  chunk.metadata.kind = static_cast<std::uint32_t>(kind);
  chunk.metadata.alignment = kGpuMeshChunkAlignment;
  chunk.metadata.decoded_size = elements.size();
  chunk.codec = static_cast<std::uint32_t>(GpuMeshChunkCodec::Vertex);
  chunk.bytes.resize(vertex_buffer_v1_bound(count, size));
  const std::size_t written = encode_vertex_buffer_v1(chunk.bytes, elements, count, size);
  if (written == 0) fail(failure);
  chunk.bytes.resize(written);
  return chunk;
}

EncodedChunk raw_chunk(GpuMeshChunkKind kind, Bytes bytes) {
  EncodedChunk chunk;
  chunk.metadata.kind = static_cast<std::uint32_t>(kind);
  chunk.metadata.alignment = kGpuMeshChunkAlignment;
  chunk.metadata.decoded_size = bytes.size();
  chunk.codec = static_cast<std::uint32_t>(GpuMeshChunkCodec::Raw);
  chunk.bytes = std::move(bytes);
  return chunk;
}

// Appends the object's memory as it stands, in host byte order and with any padding inside T, so T
// must be trivially copyable and its layout becomes part of the stored format.
template <typename T>
void append_raw(Bytes& out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// ---- header parsing --------------------------------------------------------------------------

ParsedArtifact parse_header(ByteSpan bytes, bool require_complete) {
  // Reads the fields in the order write_header wrote them, then checks them against each other.
  // With require_complete false, a prefix that covers the whole header is enough; with true, the
  // input must be exactly total_size bytes long.
  BinaryReader r(bytes);
  if (r.read_u32() != kArtifactMagic || r.read_u32() != kArtifactVersion) fail("unsupported GPU mesh artifact header");
  ParsedArtifact parsed;
  GpuMeshArtifactHeader& h = parsed.header;
  h.artifact_version = kArtifactVersion;
  h.header_size = r.read_u64();
  h.total_size = r.read_u64();
  h.logical_asset_id = StableAssetId{r.read_u64()};
  h.source_content_hash = r.read_u64();
  h.encoding = static_cast<GpuMeshArtifactEncoding>(r.read_u32());
  h.vertex_layout_version = r.read_u32();
  h.index_format = r.read_u32();
  h.vertex_stride = r.read_u32();
  h.skin_stride = r.read_u32();
  h.vertex_count = r.read_u32();
  h.index_count = r.read_u32();
  h.joint_count = r.read_u32();
  h.animation_frame_count = r.read_u32();
  h.lod_count = r.read_u32();
  read_f32_array(r, h.bounds_center);
  read_f32_array(r, h.bounds_dimensions);
  h.animation_duration_seconds = read_f32(r);

  const std::uint32_t slot_count = r.read_u32();
  if (slot_count > kMaxMaterialSlots) fail("GPU mesh artifact has too many material slots");
  reserve_bounded(h.material_slots, slot_count, r, 16);
  for (std::uint32_t i = 0; i < slot_count; ++i) {
    MeshMaterialSlot slot;
    slot.name = r.read_string();
    slot.material_id = r.read_u64();
    slot.material_path = r.read_string();
    h.material_slots.push_back(std::move(slot));
  }
  const std::uint32_t submesh_count = r.read_u32();
  if (submesh_count > kMaxSubmeshes) fail("GPU mesh artifact has too many submeshes");
  reserve_bounded(h.submeshes, submesh_count, r, 12);
  for (std::uint32_t i = 0; i < submesh_count; ++i) {
    GpuMeshSubmesh s;
    s.first_index = r.read_u32();
    s.index_count = r.read_u32();
    s.material_slot = r.read_u32();
    h.submeshes.push_back(s);
  }
  const std::uint32_t chunk_count = r.read_u32();
  if (chunk_count < 1 || chunk_count > kGpuMeshMaxChunks) fail("GPU mesh artifact chunk count is invalid");
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    GpuMeshArtifactChunkMetadata c;
    c.kind = r.read_u32();
    c.lod = r.read_u32();
    const std::uint32_t codec = r.read_u32();
    c.alignment = r.read_u32();
    c.byte_offset = r.read_u64();
    c.byte_size = r.read_u64();
    c.decoded_size = r.read_u64();
    h.chunks.push_back(c);
    parsed.codecs.push_back(codec);
  }
  for (const GpuMeshArtifactChunkMetadata& c : h.chunks) {
    // The order of these tests matters: a zero alignment is caught before the modulo, and an
    // offset past total_size before the subtraction, which would wrap. With total_size 1000 and an
    // offset of 960, a byte_size of 40 passes and 41 is refused.
    if (c.alignment == 0 || c.lod >= h.lod_count || c.byte_offset % c.alignment != 0 || c.byte_offset < h.header_size ||
        c.byte_offset > h.total_size || c.byte_size > h.total_size - c.byte_offset) {
      fail("GPU mesh artifact chunk metadata is invalid");
    }
  }
  // Layout version, index format and strides must equal the values used here, because the decoded
  // bytes are handed on without conversion. A skin stride of 0 marks a mesh without skin data.
  if (h.encoding != GpuMeshArtifactEncoding::PackedWorldLitV2 || h.vertex_layout_version != kVertexLayoutVersion ||
      h.index_format != kIndexFormatU32 || h.vertex_stride != kGpuMeshVertexStride ||
      (h.skin_stride != 0 && h.skin_stride != kGpuMeshSkinStride) || h.lod_count == 0 || h.header_size > h.total_size ||
      h.header_size > bytes.size() || (require_complete && h.total_size != bytes.size())) {
    fail("GPU mesh artifact metadata is incompatible or incomplete");
  }
  for (const GpuMeshSubmesh& s : h.submeshes) {
    // Comparing with what is left after first_index avoids a sum that could wrap in 32 bits. With
    // 36 indices, a submesh at 30 may have 6 but not 7. A mesh that lists no material slots may
    // carry any slot number.
    if (s.first_index > h.index_count || s.index_count > h.index_count - s.first_index ||
        (!h.material_slots.empty() && s.material_slot >= h.material_slots.size())) {
      fail("GPU mesh artifact submesh range is invalid");
    }
  }
  return parsed;
}

// Zero stands for unknown. The asset test is skipped if either side is 0, and
// encode_gpu_mesh_artifact stores 0 there. The hash test is skipped for a zero expectation, but a
// stored zero hash does not skip it.
void check_identity(const GpuMeshArtifactHeader& h, StableAssetId expected_asset, std::uint64_t expected_content_hash) {
  if (expected_asset.value != 0 && h.logical_asset_id.value != 0 && h.logical_asset_id != expected_asset) {
    fail("GPU mesh artifact belongs to a different logical asset");
  }
  if (expected_content_hash != 0 && expected_content_hash != h.source_content_hash) {
    fail("GPU mesh artifact source content hash does not match");
  }
}

// ---- chunk decoding ------------------------------------------------------------------------

Bytes decode_chunk(ByteSpan source, const GpuMeshArtifactChunkMetadata& chunk, std::uint32_t codec,
                   const GpuMeshArtifactHeader& h) {
  // parse_header compared ranges with the declared total_size, which may exceed the bytes at hand
  // when require_complete is false. This compares them with the actual source, since subspan
  // requires a range that lies inside it.
  if (chunk.byte_offset > source.size() || chunk.byte_size > source.size() - chunk.byte_offset) {
    fail("GPU mesh artifact chunk range is invalid");
  }
  const ByteSpan input = source.subspan(static_cast<std::size_t>(chunk.byte_offset), static_cast<std::size_t>(chunk.byte_size));
  switch (static_cast<GpuMeshChunkCodec>(codec)) {
    case GpuMeshChunkCodec::Raw: {
      if (chunk.byte_size != chunk.decoded_size) fail("GPU mesh raw chunk size is inconsistent");
      return Bytes(input.begin(), input.end());
    }
    case GpuMeshChunkCodec::Index: {
      // The codec's own minimum size (a byte per triangle, whole triangles only), checked
      // before the output is allocated.
      if (chunk.decoded_size != static_cast<std::uint64_t>(h.index_count) * 4 || h.index_count % 3 != 0 ||
          chunk.byte_size < 1 + static_cast<std::uint64_t>(h.index_count) / 3 + 16) {
        fail("GPU mesh index chunk failed meshopt validation");
      }
      Bytes out(static_cast<std::size_t>(chunk.decoded_size));
      if (meshopt_decodeIndexBuffer(out.data(), h.index_count, 4, input.data(), input.size()) != 0) {
        fail("GPU mesh index chunk failed meshopt validation");
      }
      return out;
    }
    case GpuMeshChunkCodec::Vertex: {
      // Element count and size come from the header according to the chunk's kind, with the vertex
      // stream as default. Animation frames have one matrix per joint per frame, so 20 joints over
      // 30 frames make 600 elements of 64 bytes, 38400 in all.
      std::uint64_t count = h.vertex_count;
      std::uint64_t size = h.vertex_stride;
      if (chunk.kind == static_cast<std::uint32_t>(GpuMeshChunkKind::Skin)) {
        size = h.skin_stride;
      } else if (chunk.kind == static_cast<std::uint32_t>(GpuMeshChunkKind::AnimationFrames)) {
        count = static_cast<std::uint64_t>(h.joint_count) * h.animation_frame_count;
        size = kMatrixBytes;
      }
      std::uint64_t expected = 0;
      // The size is 0 when a skin chunk appears although the header's skin_stride is 0. Joints
      // times frames times 64 can exceed 64 bits, hence the checked product. By the expansion
      // limit, 1048576 decoded bytes need at least 1024 stored ones.
      if (size == 0 || !checked_multiply(count, size, expected) || chunk.decoded_size != expected ||
          chunk.decoded_size / kVertexCodecMaxExpansion > chunk.byte_size) {
        fail("GPU mesh vertex chunk failed meshopt validation");
      }
      Bytes out(static_cast<std::size_t>(chunk.decoded_size));
      if (decode_vertex_buffer(out, static_cast<std::size_t>(count), static_cast<std::size_t>(size), input) != 0) {
        fail("GPU mesh vertex chunk failed meshopt validation");
      }
      return out;
    }
  }
  fail("GPU mesh artifact uses an unsupported chunk codec");
}

std::vector<MeshAnimationClip> parse_clips(ByteSpan bytes, const GpuMeshArtifactHeader& h) {
  BinaryReader r(bytes);
  const std::uint32_t count = r.read_u32();
  if (count > kMeshMaxAnimationClips) fail("GPU mesh artifact has too many animation clips");
  std::vector<MeshAnimationClip> clips;
  reserve_bounded(clips, count, r, 28);
  for (std::uint32_t i = 0; i < count; ++i) {
    MeshAnimationClip clip;
    clip.name = r.read_string();
    clip.clip_id = r.read_u64();
    clip.first_frame = r.read_u32();
    clip.frame_count = r.read_u32();
    clip.duration_seconds = read_f32(r);
    clip.frames_per_second = read_f32(r);
    // The first_frame test guards the subtraction after it: with 100 frames, a clip starting at 90
    // may have up to 10. Writing the float tests as !(x > 0) also turns away NaN, which x <= 0
    // would let through.
    if (clip.name.empty() || clip.frame_count == 0 || clip.first_frame > h.animation_frame_count ||
        clip.frame_count > h.animation_frame_count - clip.first_frame || !(clip.duration_seconds > 0.0f) ||
        !(clip.frames_per_second > 0.0f)) {
      fail("GPU mesh artifact animation clip metadata is invalid");
    }
    clips.push_back(std::move(clip));
  }
  if (r.remaining() != 0) fail("GPU mesh artifact animation clip metadata has trailing data");
  return clips;
}

// Stores one decoded chunk into the result by kind.
void store_chunk(DecodedGpuMeshArtifact& out, const GpuMeshArtifactChunkMetadata& chunk, Bytes decoded) {
  // Both totals count the declared decoded size, even for clips and for kinds dropped below. If a
  // kind occurs twice, the later chunk replaces the earlier one but both are counted.
  out.upload_bytes += chunk.decoded_size;
  out.copied_bytes += chunk.decoded_size;
  switch (static_cast<GpuMeshChunkKind>(chunk.kind)) {
    case GpuMeshChunkKind::Vertices: out.vertices = std::move(decoded); break;
    case GpuMeshChunkKind::Indices: out.indices = std::move(decoded); break;
    case GpuMeshChunkKind::Skin: out.skin = std::move(decoded); break;
    case GpuMeshChunkKind::AnimationFrames: out.animation_frames = std::move(decoded); break;
    // Clips are checked against the frame count in out.header, so the caller must fill the header
    // before storing chunks. They end up in the header rather than in a byte stream.
    case GpuMeshChunkKind::AnimationClips: out.header.animation_clips = parse_clips(decoded, out.header); break;
    default: break;
  }
}

// The largest of `count` little-endian u32 indices: a branch-free reduction the compiler
// vectorises. Unsigned 32-bit maximum needs SSE4.1, so processors with AVX2 get a build of
// their own, picked once at load.
[[gnu::always_inline]] inline std::uint32_t largest_index_loop(const std::uint8_t* indices, std::size_t count) {
  // Starting at 0 makes an empty list yield 0, the same result as a lone index 0; validate_streams
  // skips the call when there are no indices.
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t index = 0;
    std::memcpy(&index, indices + i * 4, 4);
    largest = std::max(largest, index);
  }
  return largest;
}

std::uint32_t largest_index_portable(const std::uint8_t* indices, std::size_t count) {
  return largest_index_loop(indices, count);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Forced inlining places the shared loop inside this function, where the target attribute lets it
// use AVX2. It must not run on a processor without AVX2, hence the test in largest_index.
[[gnu::target("avx2")]] std::uint32_t largest_index_avx2(const std::uint8_t* indices, std::size_t count) {
  return largest_index_loop(indices, count);
}

// The flag is false from zero-initialisation until this runs, so a call during earlier static
// initialisation takes the portable loop and gets the same result.
const bool processor_has_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

std::uint32_t largest_index(const std::uint8_t* indices, std::size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (processor_has_avx2) return largest_index_avx2(indices, count);
#endif
  return largest_index_portable(indices, count);
}

// Runs after all chunks are stored, because a chunk that never arrived shows up here as an empty
// stream of the wrong size. Skin bytes are compared when there are joints; a skeleton encoded
// without frames has skin_stride 0 and so expects 0 bytes.
void validate_streams(const DecodedGpuMeshArtifact& out) {
  const GpuMeshArtifactHeader& h = out.header;
  const std::uint64_t frames = static_cast<std::uint64_t>(h.joint_count) * h.animation_frame_count;
  std::uint64_t frame_bytes = 0;
  const bool frames_fit = checked_multiply(frames, kMatrixBytes, frame_bytes);
  if (out.vertices.size() != static_cast<std::uint64_t>(h.vertex_count) * h.vertex_stride ||
      out.indices.size() != static_cast<std::uint64_t>(h.index_count) * 4 ||
      (h.joint_count != 0 && out.skin.size() != static_cast<std::uint64_t>(h.vertex_count) * h.skin_stride) ||
      (h.animation_frame_count != 0 && (!frames_fit || out.animation_frames.size() != frame_bytes))) {
    fail("GPU mesh artifact decoded stream sizes are inconsistent");
  }
  // Checking the largest index covers them all: with 8 vertices, a maximum of 7 passes and 8
  // fails. The size test above ensures that index_count * 4 bytes can be read.
  if (h.index_count != 0 && largest_index(out.indices.data(), h.index_count) >= h.vertex_count) {
    fail("GPU mesh artifact contains an out-of-range index");
  }
}

DecodedGpuMeshArtifact decode_whole(ByteSpan bytes, StableAssetId expected_asset, std::uint64_t expected_content_hash) {
  ParsedArtifact parsed = parse_header(bytes, true);
  check_identity(parsed.header, expected_asset, expected_content_hash);
  DecodedGpuMeshArtifact out;
  // Set before the loop, because decoding and storing read counts and strides from it.
  out.header = parsed.header;
  for (std::size_t i = 0; i < parsed.header.chunks.size(); ++i) {
    const GpuMeshArtifactChunkMetadata& chunk = parsed.header.chunks[i];
    store_chunk(out, chunk, decode_chunk(bytes, chunk, parsed.codecs[i], out.header));
  }
  validate_streams(out);
  return out;
}

// Unpacks the container written by encode_gpu_mesh_artifact_fragment and hands its parts to
// decode_gpu_mesh_artifact_ranges. The caller has already matched the magic, so its value is
// skipped here.
DecodedGpuMeshArtifact decode_fragment(ByteSpan bytes, StableAssetId expected_asset, std::uint64_t expected_content_hash) {
  BinaryReader r(bytes);
  r.read_u32();  // magic
  if (r.read_u32() != kFragmentVersion) fail("unsupported GPU mesh artifact fragment");
  const std::uint64_t header_length = r.read_u64();
  if (header_length == 0 || header_length > bytes.size()) fail("GPU mesh artifact fragment header is invalid");
  const ByteSpan header = r.read_bytes_view();
  if (header.size() != header_length) fail("GPU mesh artifact fragment header size is inconsistent");
  const std::uint32_t range_count = r.read_u32();
  if (range_count < 1 || range_count > kGpuMeshMaxFragmentRanges) fail("GPU mesh artifact fragment range count is invalid");
  std::vector<GpuMeshArtifactRange> ranges;
  ranges.reserve(range_count);
  for (std::uint32_t i = 0; i < range_count; ++i) {
    GpuMeshArtifactRange range;
    // The offset is a position in the full artifact, not in this fragment, and serves to match the
    // range to a chunk. The size is stored both here and with the byte block, and the two must
    // agree.
    range.offset = r.read_u64();
    const std::uint64_t size = r.read_u64();
    if (size > bytes.size()) fail("GPU mesh artifact fragment range is invalid");
    range.bytes = r.read_bytes();
    if (range.bytes.size() != size) fail("GPU mesh artifact fragment range size is inconsistent");
    ranges.push_back(std::move(range));
  }
  return decode_gpu_mesh_artifact_ranges(header, ranges, expected_asset, expected_content_hash);
}

// Needs at least four bytes, which both callers check first. The value is read in host byte order,
// so matching the magic constants assumes a little-endian machine.
std::uint32_t read_magic(ByteSpan bytes) {
  std::uint32_t magic = 0;
  std::memcpy(&magic, bytes.data(), 4);
  return magic;
}

}  // namespace

// Narrows a source vertex to the GPU layout: the position is carried over, normal, tangent and
// colour are packed to 8 bits per component, and uv to half floats. Decoding returns these packed
// bytes, not the original values.
PackedGpuMeshVertex pack_gpu_mesh_vertex(const MeshVertex& v) {
  using namespace scalar_packing;
  PackedGpuMeshVertex p;
  p.position = v.position;
  for (int k = 0; k < 3; ++k) p.normal[k] = pack_snorm8(v.normal[k]);
  for (int k = 0; k < 4; ++k) p.color[k] = pack_unorm8(v.color[k]);
  for (int k = 0; k < 2; ++k) p.uv[k] = float_to_half(v.uv[k]);
  for (int k = 0; k < 4; ++k) p.tangent[k] = pack_snorm8(v.tangent[k]);
  return p;
}

Bytes encode_gpu_mesh_artifact(StableAssetId asset, std::uint64_t source_content_hash, const MeshGeometry& g) {
  // The asset must be named even though the header stores 0 for it. The limits keep both counts
  // within the u32 header fields. A mesh without indices is accepted and gets no index chunk.
  if (asset.value == 0 || source_content_hash == 0 || g.vertices.empty() ||
      g.vertices.size() >= (std::uint64_t{1} << 32) || g.indices.size() > std::numeric_limits<std::uint32_t>::max()) {
    fail("GPU mesh artifact source is incomplete or too large");
  }
  for (std::uint32_t index : g.indices) {
    if (index >= g.vertices.size()) fail("GPU mesh artifact source contains an out-of-range index");
  }
  const std::size_t vertex_count = g.vertices.size();

  std::vector<EncodedChunk> chunks;
  Bytes packed;
  packed.reserve(vertex_count * kGpuMeshVertexStride);
  for (const MeshVertex& v : g.vertices) append_raw(packed, pack_gpu_mesh_vertex(v));
  chunks.push_back(vertex_codec_chunk(GpuMeshChunkKind::Vertices, packed, vertex_count, kGpuMeshVertexStride,
                                      "meshopt failed to encode GPU vertex stream"));

  if (!g.indices.empty()) {
    select_index_codec_version();
    EncodedChunk chunk;
    chunk.metadata.kind = static_cast<std::uint32_t>(GpuMeshChunkKind::Indices);
    chunk.metadata.alignment = kGpuMeshChunkAlignment;
    chunk.metadata.decoded_size = std::uint64_t{4} * g.indices.size();
    chunk.codec = static_cast<std::uint32_t>(GpuMeshChunkCodec::Index);
    chunk.bytes.resize(meshopt_encodeIndexBufferBound(g.indices.size(), vertex_count));
    const std::size_t written =
        meshopt_encodeIndexBuffer(chunk.bytes.data(), chunk.bytes.size(), g.indices.data(), g.indices.size());
    if (written == 0) fail("meshopt failed to encode GPU index stream");
    chunk.bytes.resize(written);
    chunks.push_back(std::move(chunk));
  }

  const bool skinned = !g.skinning_frames.empty();
  if (skinned) {
    Bytes skin;
    skin.reserve(vertex_count * kGpuMeshSkinStride);
    for (const MeshVertex& v : g.vertices) {
      for (std::uint32_t joint : v.joints) {
        // Joint numbers are stored in 16 bits, so 65535 is the highest that fits; 65536 would wrap
        // to 0 and bind the vertex to the wrong joint.
        if (joint > 0xFFFFu) fail("GPU mesh skin joint index exceeds portable layout");
        append_raw(skin, static_cast<std::uint16_t>(joint));
      }
      for (float w : v.weights) skin.push_back(scalar_packing::pack_unorm8(w));
      // Zero bytes fill up the element after the weights. With four joints and four weights it
      // comes to 8 + 4 + 4 = 16 bytes.
      for (int k = 0; k < 4; ++k) skin.push_back(0);
    }
    chunks.push_back(vertex_codec_chunk(GpuMeshChunkKind::Skin, skin, vertex_count, kGpuMeshSkinStride,
                                        "meshopt failed to encode GPU vertex stream"));
    Bytes frames;
    for (const MeshSkinningFrame& frame : g.skinning_frames) {
      // Frames are joined with no lengths between them, so each must have one matrix per skeleton
      // joint. The decoder derives the stream size from joints times frames.
      if (frame.joint_matrices.size() != g.skeleton_joints.size()) fail("GPU mesh animation frame joint count is inconsistent");
      for (const auto& matrix : frame.joint_matrices) append_raw(frames, matrix);
    }
    chunks.push_back(raw_chunk(GpuMeshChunkKind::AnimationFrames, std::move(frames)));
  }

  if (!g.animation_clips.empty()) {
    if (g.animation_clips.size() > kMeshMaxAnimationClips) fail("GPU mesh artifact has too many animation clips");
    BinaryWriter w;
    w.write_u32(static_cast<std::uint32_t>(g.animation_clips.size()));
    for (const MeshAnimationClip& clip : g.animation_clips) {
      w.write_string(clip.name);
      w.write_u64(clip.clip_id);
      w.write_u32(clip.first_frame);
      w.write_u32(clip.frame_count);
      write_f32(w, clip.duration_seconds);
      write_f32(w, clip.frames_per_second);
    }
    chunks.push_back(raw_chunk(GpuMeshChunkKind::AnimationClips, std::move(w).bytes()));
  }

  GpuMeshArtifactHeader h;
  h.logical_asset_id = StableAssetId{0};  // artifacts are content and do not name their asset
  h.source_content_hash = source_content_hash;
  h.encoding = GpuMeshArtifactEncoding::PackedWorldLitV2;
  h.artifact_version = kArtifactVersion;
  h.vertex_layout_version = kVertexLayoutVersion;
  h.index_format = kIndexFormatU32;
  h.vertex_stride = kGpuMeshVertexStride;
  h.skin_stride = skinned ? kGpuMeshSkinStride : 0;
  h.vertex_count = static_cast<std::uint32_t>(vertex_count);
  h.index_count = static_cast<std::uint32_t>(g.indices.size());
  h.joint_count = static_cast<std::uint32_t>(g.skeleton_joints.size());
  h.animation_frame_count = static_cast<std::uint32_t>(g.skinning_frames.size());
  h.lod_count = 1;
  h.bounds_center = g.bounds_center;
  h.bounds_dimensions = g.bounds_dimensions;
  h.animation_duration_seconds = g.animation_duration_seconds;
  h.material_slots = g.material_slots;
  for (const MeshSubmesh& s : g.submeshes) h.submeshes.push_back({s.first_index, s.index_count, s.material_slot});

  // The first pass writes the header with unfinished offsets just to measure it, since the chunk
  // offsets depend on its length.
  BinaryWriter probe;
  write_header(probe, h, chunks);
  const std::uint64_t header_size = probe.bytes().size();
  h.header_size = header_size;
  // Were the alignment 16, a 300-byte header and a 50-byte chunk would put that chunk at 304, and
  // its end at 354 would round up to 368 for the next chunk or for total_size.
  std::uint64_t offset = align_up(header_size);
  for (EncodedChunk& c : chunks) {
    c.metadata.byte_offset = offset;
    c.metadata.byte_size = c.bytes.size();
    offset = align_up(offset + c.bytes.size());
  }
  h.total_size = offset;

  BinaryWriter w;
  w.reserve(static_cast<std::size_t>(h.total_size));
  write_header(w, h, chunks);
  Bytes out = std::move(w).bytes();
  if (out.size() != header_size) fail("GPU mesh artifact header size changed during finalization");
  out.resize(static_cast<std::size_t>(align_up(out.size())), 0);
  for (const EncodedChunk& c : chunks) {
    if (out.size() != c.metadata.byte_offset) fail("GPU mesh artifact chunk alignment failed");
    out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    // The last chunk is padded too, which brings the output to total_size, the length a complete
    // decode demands.
    out.resize(static_cast<std::size_t>(align_up(out.size())), 0);
  }
  return out;
}

GpuMeshArtifactHeader inspect_gpu_mesh_artifact(ByteSpan bytes, bool require_complete) {
  return parse_header(bytes, require_complete).header;
}

DecodedGpuMeshArtifact decode_gpu_mesh_artifact(ByteSpan bytes, StableAssetId expected_asset,
                                                std::uint64_t expected_content_hash) {
  // The size test has to come before read_magic. Input that is not a fragment, even one too short
  // for a magic, goes to decode_whole and is judged there.
  if (bytes.size() >= 4 && read_magic(bytes) == kFragmentMagic) {
    return decode_fragment(bytes, expected_asset, expected_content_hash);
  }
  return decode_whole(bytes, expected_asset, expected_content_hash);
}

DecodedGpuMeshArtifact decode_gpu_mesh_artifact_ranges(ByteSpan header_bytes, std::span<const GpuMeshArtifactRange> ranges,
                                                       StableAssetId expected_asset, std::uint64_t expected_content_hash) {
  ParsedArtifact parsed = parse_header(header_bytes, false);
  check_identity(parsed.header, expected_asset, expected_content_hash);
  DecodedGpuMeshArtifact out;
  out.header = parsed.header;
  for (std::size_t i = 0; i < parsed.header.chunks.size(); ++i) {
    const GpuMeshArtifactChunkMetadata& chunk = parsed.header.chunks[i];
    const GpuMeshArtifactRange* found = nullptr;
    for (const GpuMeshArtifactRange& range : ranges) {
      // A range must cover one chunk exactly; a larger range that contains the chunk does not
      // count. Ranges that match no chunk are ignored.
      if (range.offset == chunk.byte_offset && range.bytes.size() == chunk.byte_size) {
        found = &range;
        break;
      }
    }
    if (found == nullptr) fail("GPU mesh artifact fragment is missing a required chunk");
    // The range's bytes begin at the chunk itself, so decoding uses a copy with offset 0; the
    // artifact offset would point past them.
    GpuMeshArtifactChunkMetadata local = chunk;
    local.byte_offset = 0;
    store_chunk(out, chunk, decode_chunk(found->bytes, local, parsed.codecs[i], out.header));
  }
  validate_streams(out);
  return out;
}

Bytes encode_gpu_mesh_artifact_fragment(ByteSpan header_bytes, std::span<const GpuMeshArtifactRange> ranges) {
  if (header_bytes.empty() || ranges.empty() || ranges.size() > kGpuMeshMaxFragmentRanges) {
    fail("GPU mesh artifact fragment is incomplete");
  }
  // Called for its checks, with the result discarded, so a broken header throws before anything is
  // written. Whether the ranges match the header's chunks is settled when the fragment is decoded.
  inspect_gpu_mesh_artifact(header_bytes, false);
  for (const GpuMeshArtifactRange& range : ranges) {
    if (range.bytes.empty()) fail("GPU mesh artifact fragment contains an empty range");
  }
  BinaryWriter w;
  w.write_u32(kFragmentMagic);
  w.write_u32(kFragmentVersion);
  w.write_u64(header_bytes.size());
  w.write_bytes(header_bytes);
  w.write_u32(static_cast<std::uint32_t>(ranges.size()));
  for (const GpuMeshArtifactRange& range : ranges) {
    w.write_u64(range.offset);
    w.write_u64(range.bytes.size());
    w.write_bytes(range.bytes);
  }
  return std::move(w).bytes();
}

// Looks at the magic alone, so true does not promise a supported version or a valid body.
bool is_gpu_mesh_artifact(ByteSpan bytes) noexcept {
  if (bytes.size() < 4) return false;
  const std::uint32_t magic = read_magic(bytes);
  return magic == kArtifactMagic || magic == kFragmentMagic;
}

}  // namespace nalvo
