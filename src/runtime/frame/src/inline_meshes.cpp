// Meshes whose cooked blob carries its geometry payload (a local project package holds them
// all): decoded into the GPU vertex layouts, queued, packed into retained upload arenas by the
// renderer, and attached to the frame's items once they are on the GPU. Meshes that must be
// fetched from the service stay proxy shells until the asset streaming provides them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame_snapshot.h"
#include "mesh_requests.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/payloads/mesh_geometry_payload.h"
#include "nalvo/streaming/decode_workers.h"
#include "nalvo/trace/performance_trace.h"
#include "retained_meshes.h"

namespace nalvo::frame {

using nalvo::render::MeshDrawMetadata;
using nalvo::render::RenderItem;
using nalvo::render::RetainedMeshKey;
using nalvo::render::RetainedMeshStreams;

namespace {

struct InlineMesh {
  uint64_t generation = 0;
  RetainedMeshStreams streams;
  std::shared_ptr<MeshDrawMetadata> metadata;
  std::vector<StableAssetId> slot_materials;
  std::vector<std::string> slot_paths;
  bool decoding = false;  // a worker is decoding this generation
  bool queued = false;
  bool failed = false;
};

// Meshes of at most this many vertices (about 1.5 MB decoded, a millisecond or two) are
// decoded in the frame that needs them.
constexpr std::uint32_t kVerticesDecodedInTheFrame = 16384;
// And only when the payload says it inflates to at most this much (room for such a mesh's
// vertices and indices): the header's count says nothing of the rest, and a payload of zeros
// says it has no vertices at all, over as many megabytes as the frame would inflate.
constexpr std::uint64_t kPayloadBytesDecodedInTheFrame = std::uint64_t{4} << 20;

std::unordered_map<uint64_t, InlineMesh> inline_meshes;
std::deque<uint64_t> upload_queue;

// Decodes run on the decode workers, so a large mesh never holds up a frame; what they make
// waits here for the frame to take it. A result made for an older scene (the epoch moves on
// whenever the meshes are forgotten) or an older generation of its asset is dropped.
struct DecodedInlineMesh {
  uint64_t asset = 0;
  uint64_t epoch = 0;
  InlineMesh mesh;
  std::string refusal;  // why the mesh cannot be shown; empty when it decoded
};
struct InlineDecodes {
  std::mutex mutex;
  std::vector<DecodedInlineMesh> done;
};
const std::shared_ptr<InlineDecodes> inline_decodes = std::make_shared<InlineDecodes>();
uint64_t inline_epoch = 1;
// Meshes whose refusal was told, by asset and generation, so each is told once.
std::set<std::pair<uint64_t, uint64_t>> told_refusals;

uint16_t to_half(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13));
}
int8_t snorm(float v) { return static_cast<int8_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 127.0f)); }
uint8_t unorm(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// The 32-byte retained vertex: position, normal, colour, material record, texcoord, tangent.
InlineMesh convert(const MeshGeometry& g, uint64_t generation) {
  InlineMesh m;
  m.generation = generation;
  auto vertices = std::make_shared<std::vector<uint8_t>>(g.vertices.size() * 32);
  for (size_t i = 0; i < g.vertices.size(); ++i) {
    const MeshVertex& v = g.vertices[i];
    uint8_t* out = vertices->data() + i * 32;
    std::memcpy(out, v.position.data(), 12);
    const int8_t normal[4] = {snorm(v.normal[0]), snorm(v.normal[1]), snorm(v.normal[2]), 0};
    const uint8_t colour[4] = {unorm(v.color[0]), unorm(v.color[1]), unorm(v.color[2]), unorm(v.color[3])};
    const uint8_t material[4] = {0, 0, 0, 0};  // the item's material record applies
    const uint16_t uv[2] = {to_half(v.uv[0]), to_half(v.uv[1])};
    const int8_t tangent[4] = {snorm(v.tangent[0]), snorm(v.tangent[1]), snorm(v.tangent[2]), v.tangent[3] < 0 ? int8_t{-127} : int8_t{127}};
    std::memcpy(out + 12, normal, 4);
    std::memcpy(out + 16, colour, 4);
    std::memcpy(out + 20, material, 4);
    std::memcpy(out + 24, uv, 4);
    std::memcpy(out + 28, tangent, 4);
  }
  m.streams.vertices = vertices;
  m.streams.vertex_count = static_cast<uint32_t>(g.vertices.size());
  m.streams.indices = std::make_shared<std::vector<uint32_t>>(g.indices);
  m.streams.index_count = static_cast<uint32_t>(g.indices.size());
  const size_t joints = g.skeleton_joints.size();
  if (joints > 0 && !g.skinning_frames.empty()) {
    m.streams.skinned = true;
    m.streams.joint_count = static_cast<uint32_t>(joints);
    m.streams.frame_count = static_cast<uint32_t>(g.skinning_frames.size());
    auto skin = std::make_shared<std::vector<uint8_t>>(g.vertices.size() * 16, 0);
    for (size_t i = 0; i < g.vertices.size(); ++i) {
      const MeshVertex& v = g.vertices[i];
      uint16_t ids[4];
      uint8_t weights[4];
      for (int k = 0; k < 4; ++k) {
        ids[k] = static_cast<uint16_t>(std::min<uint32_t>(v.joints[static_cast<size_t>(k)], 0xFFFF));
        weights[k] = unorm(v.weights[static_cast<size_t>(k)]);
      }
      std::memcpy(skin->data() + i * 16, ids, 8);
      std::memcpy(skin->data() + i * 16 + 8, weights, 4);
    }
    auto animation = std::make_shared<std::vector<uint8_t>>(joints * g.skinning_frames.size() * 64, 0);
    for (size_t f = 0; f < g.skinning_frames.size(); ++f) {
      const auto& matrices = g.skinning_frames[f].joint_matrices;
      for (size_t j = 0; j < joints && j < matrices.size(); ++j) {
        std::memcpy(animation->data() + (f * joints + j) * 64, matrices[j].data(), 64);
      }
    }
    m.streams.skin = skin;
    m.streams.animation = animation;
  }
  auto metadata = std::make_shared<MeshDrawMetadata>();
  metadata->bounds_center = {g.bounds_center[0], g.bounds_center[1], g.bounds_center[2]};
  metadata->bounds_size = {g.bounds_dimensions[0], g.bounds_dimensions[1], g.bounds_dimensions[2]};
  metadata->material_slot_count = static_cast<uint32_t>(g.material_slots.size());
  for (const MeshSubmesh& s : g.submeshes) metadata->submeshes.push_back({s.first_index, s.index_count, s.material_slot});
  metadata->skinned = m.streams.skinned;
  for (const MeshAnimationClip& c : g.animation_clips) {
    metadata->clips.push_back({c.clip_id, c.first_frame, c.frame_count, c.frames_per_second});
  }
  m.metadata = metadata;
  for (const MeshMaterialSlot& slot : g.material_slots) {
    m.slot_materials.push_back(StableAssetId{slot.material_id});
    m.slot_paths.push_back(slot.material_path);
  }
  return m;
}

class InlineUploadQueue final : public nalvo::render::MeshUploadQueue {
 public:
  size_t size() const override { return upload_queue.size(); }
  Entry at(size_t index) const override {
    const uint64_t asset = upload_queue[index];
    auto found = inline_meshes.find(asset);
    if (found == inline_meshes.end()) return {asset, 0, {}, nullptr};
    return {asset, found->second.generation, {}, &found->second.streams};
  }
  void pop_front_uploaded() override { pop(); }
  void pop_front_dropped() override { pop(); }
  void record_failed(size_t index) override {
    if (auto found = inline_meshes.find(upload_queue[index]); found != inline_meshes.end()) found->second.failed = true;
  }
  void pop_front_failed() override { pop(); }

 private:
  void pop() {
    if (auto found = inline_meshes.find(upload_queue.front()); found != inline_meshes.end()) {
      found->second.queued = false;
      // The CPU geometry is not needed once it is on the GPU (or will never be).
      found->second.streams.vertices.reset();
      found->second.streams.indices.reset();
      found->second.streams.skin.reset();
      found->second.streams.animation.reset();
    }
    upload_queue.pop_front();
  }
};

// The mesh of a blob, or why it cannot be shown. Runs on a decode worker (or, without them,
// on the caller) and touches no shared state.
DecodedInlineMesh decode_inline_mesh(const CookedAssetBlob& blob, uint64_t generation, uint64_t epoch) {
  nalvo::runtime::PerformanceTraceRecorder::Scope trace(nalvo::runtime::performance_trace_recorder(), "assets",
                                                        "Decode mesh", blob.asset_id.value, blob.content_hash);
  DecodedInlineMesh decoded;
  decoded.asset = blob.asset_id.value;
  decoded.epoch = epoch;
  try {
    if (std::optional<std::string> refusal = mesh_payload_size_refusal(blob.uncompressed_size)) {
      throw std::runtime_error(*refusal);
    }
    std::vector<uint8_t> payload = decompress_cooked_asset_payload(blob);
    decoded.mesh = convert(decode_mesh_geometry_payload(ByteSpan(payload.data(), payload.size())), generation);
  } catch (const std::exception& error) {
    decoded.mesh = InlineMesh{};
    decoded.mesh.failed = true;
    decoded.refusal = error.what();
  }
  decoded.mesh.generation = generation;
  return decoded;
}

std::string mesh_label(const CookedAssetBlob& blob) {
  if (!blob.name.empty()) return blob.name;
  if (!blob.source_uri.empty()) return blob.source_uri;
  return std::to_string(blob.asset_id.value);
}

// Takes what the workers finished into the table, queueing the decoded meshes for upload.
void take_decoded_inline_meshes(RuntimeAppState& s) {
  std::vector<DecodedInlineMesh> done;
  {
    std::lock_guard lock(inline_decodes->mutex);
    done.swap(inline_decodes->done);
  }
  for (DecodedInlineMesh& decoded : done) {
    auto found = inline_meshes.find(decoded.asset);
    if (decoded.epoch != inline_epoch || found == inline_meshes.end() || !found->second.decoding ||
        found->second.generation != decoded.mesh.generation) {
      continue;
    }
    if (!decoded.refusal.empty()) {
      // The host's mesh requests decode the same content on their own (the scene's first meshes
      // are started as it loads) and tell what they cannot decode, marking it failed: the mesh
      // is told by whichever finds it first, and marked failed here so the other is silent.
      const StableAssetId asset{decoded.asset};
      const auto failed = s.assets.failed_mesh_hashes.find(asset);
      const bool told_by_host = failed != s.assets.failed_mesh_hashes.end() && failed->second == decoded.mesh.generation;
      if (told_refusals.insert({decoded.asset, decoded.mesh.generation}).second && !told_by_host) {
        const CookedAssetBlob* blob = s.world.asset(asset);
        std::fprintf(stderr, "The mesh \"%s\" in the scene cannot be shown: %s\n",
                     blob != nullptr ? mesh_label(*blob).c_str() : std::to_string(decoded.asset).c_str(),
                     decoded.refusal.c_str());
      }
      s.assets.failed_mesh_hashes[asset] = decoded.mesh.generation;
    }
    const bool queue = !decoded.mesh.failed;
    decoded.mesh.queued = queue;
    found->second = std::move(decoded.mesh);
    if (queue) upload_queue.push_back(decoded.asset);
  }
}

}  // namespace

bool inline_mesh_decoded_in_the_frame(const CookedAssetBlob& blob) {
  if (blob.uncompressed_size > kPayloadBytesDecodedInTheFrame) return false;
  const std::vector<uint8_t> header = inflate_cooked_asset_payload_prefix(blob, 16);
  const std::optional<std::uint32_t> vertices = mesh_geometry_payload_vertex_count(ByteSpan(header.data(), header.size()));
  return vertices && *vertices <= kVerticesDecodedInTheFrame;
}

void process_inline_mesh_uploads_locked(RuntimeAppState& s, uint64_t frame_index) {
  take_decoded_inline_meshes(s);
  for (const RenderItem& item : s.view.items) {
    if (!item.is_mesh || item.mesh_asset == 0) continue;
    auto found = inline_meshes.find(item.mesh_asset);
    if (found != inline_meshes.end() && found->second.generation == item.mesh_generation) continue;
    const CookedAssetBlob* blob = s.world.asset(StableAssetId{item.mesh_asset});
    if (blob == nullptr || blob->kind != AssetKind::Mesh || blob->compressed_payload.empty()) continue;
    // One decode serves the mesh. What the host's requests hold, or refused and told, is shown
    // from their result, and so is a large mesh they are decoding; a small one the frame
    // decodes now, letting theirs go, so that it shows in this frame.
    const bool in_the_frame = inline_mesh_decoded_in_the_frame(*blob);
    const HostMeshWork host = host_mesh_work_locked(s, *blob);
    if (host == HostMeshWork::Done || (host == HostMeshWork::UnderWay && !in_the_frame)) continue;
    if (host == HostMeshWork::UnderWay) nalvo::runtime::clear_mesh_decode_requests_locked(s, blob->asset_id);
    InlineMesh& entry = inline_meshes[item.mesh_asset];
    entry = InlineMesh{};
    entry.generation = item.mesh_generation;
    entry.decoding = true;
    const uint64_t generation = item.mesh_generation;
    const uint64_t epoch = inline_epoch;
    auto job = [decodes = inline_decodes, blob = *blob, generation, epoch] {
      DecodedInlineMesh decoded = decode_inline_mesh(blob, generation, epoch);
      std::lock_guard lock(decodes->mutex);
      decodes->done.push_back(std::move(decoded));
    };
    // A small mesh costs the frame less than the hand-over would delay it (it shows in the
    // frame that first asks for it); a larger one is decoded on the workers.
    if (in_the_frame || !nalvo::runtime::decode_worker_pool().enqueue_job(job)) job();
  }
  take_decoded_inline_meshes(s);
  if (upload_queue.empty()) return;
  InlineUploadQueue queue;
  if (nalvo::render::retained_meshes().process_uploads(queue, frame_index).changed) s.view_state_dirty = true;
}

void attach_retained_meshes_locked(RuntimeAppState& s, std::vector<RenderItem>& items) {
  nalvo::render::RetainedMeshes& retained = nalvo::render::retained_meshes();
  for (RenderItem& item : items) {
    if (!item.is_mesh || item.mesh_asset == 0) continue;
    auto found = inline_meshes.find(item.mesh_asset);
    if (found == inline_meshes.end() || found->second.generation != item.mesh_generation || found->second.decoding ||
        found->second.queued || found->second.failed) {
      continue;
    }
    const InlineMesh& mesh = found->second;
    if (retained.records().count(RetainedMeshKey::make(item.mesh_asset, mesh.generation, "")) == 0) continue;
    item.retained_ready = true;
    item.proxy_shell = false;
    item.draw_metadata = mesh.metadata;
    item.skinned = mesh.metadata->skinned;
    const nalvo::render::Vec3 size = mesh.metadata->bounds_size;
    if (size.x > 0 && size.y > 0 && size.z > 0) {
      item.bounds_center = mesh.metadata->bounds_center;
      item.bounds_size = mesh.metadata->bounds_size;
      item.proxy_dimensions = mesh.metadata->bounds_size;
    }
    item.material_slots.clear();
    for (size_t slot = 0; slot < mesh.slot_materials.size(); ++slot) {
      nalvo::render::RenderMaterialSlot entry;
      if (std::optional<nalvo::render::RenderMaterial> m = render_material_for_asset_locked(s, mesh.slot_materials[slot], mesh.slot_paths[slot])) {
        entry.material = *m;
        entry.resolved = true;
      }
      item.material_slots.push_back(std::move(entry));
    }
  }
}

bool evict_inline_mesh(uint64_t content_hash) {
  bool evicted = false;
  for (auto it = inline_meshes.begin(); it != inline_meshes.end();) {
    if (it->second.generation != content_hash || it->second.queued) {
      ++it;
      continue;
    }
    // Forgetting the entry makes the next frame that shows the mesh decode and upload it again.
    nalvo::render::retained_meshes().erase(RetainedMeshKey::make(it->first, it->second.generation, ""));
    it = inline_meshes.erase(it);
    evicted = true;
  }
  return evicted;
}

void forget_inline_meshes() {
  inline_meshes.clear();
  upload_queue.clear();
  ++inline_epoch;
  std::lock_guard lock(inline_decodes->mutex);
  inline_decodes->done.clear();
}

}  // namespace nalvo::frame
