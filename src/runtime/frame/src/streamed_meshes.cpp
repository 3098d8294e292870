// Meshes the scene does not carry: asked of the service through the host's mesh requests,
// decoded on the workers, uploaded from the host's queue of decoded meshes into retained
// arenas, and attached to the frame's items once the GPU holds them. Until then the items
// stay proxy shells, as they were.
#include <cstring>
#include <unordered_map>

#include "frame_snapshot.h"
#include "nalvo/cooked/gpu_mesh_artifact.h"
#include "mesh_requests.h"
#include "retained_meshes.h"

namespace nalvo::frame {

using nalvo::render::RenderItem;
using nalvo::render::RetainedMeshKey;
using nalvo::render::RetainedMeshStreams;
using nalvo::runtime::MeshCacheEntry;

namespace {

// The renderer's view of one decoded mesh, made once per content and kept while it is shown.
struct StreamedMesh {
  std::uint64_t content_hash = 0;
  RetainedMeshKey key;
  std::shared_ptr<nalvo::render::MeshDrawMetadata> metadata;
};

std::unordered_map<std::uint64_t, StreamedMesh> streamed_meshes;

// A mesh with no payload of its own is the service's to provide.
bool needs_fetch(const CookedAssetBlob* blob) {
  return blob != nullptr && blob->kind == AssetKind::Mesh && blob->compressed_payload.empty();
}

std::shared_ptr<nalvo::render::MeshDrawMetadata> render_metadata(const nalvo::runtime::MeshDrawMetadata& m) {
  auto out = std::make_shared<nalvo::render::MeshDrawMetadata>();
  out->bounds_center = {m.bounds_center[0], m.bounds_center[1], m.bounds_center[2]};
  out->bounds_size = {m.bounds_dimensions[0], m.bounds_dimensions[1], m.bounds_dimensions[2]};
  out->material_slot_count = static_cast<uint32_t>(m.material_slots.size());
  for (const auto& s : m.submeshes) out->submeshes.push_back({s.first_index, s.index_count, s.material_slot});
  out->skinned = m.skinned;
  for (const MeshAnimationClip& c : m.animation_clips) {
    out->clips.push_back({c.clip_id, c.first_frame, c.frame_count, c.frames_per_second});
  }
  return out;
}

// The cache entry a queued upload names: a staged replacement of that content, else the
// shown entry when it holds that content.
MeshCacheEntry* queued_entry(nalvo::runtime::AssetCaches& a, const nalvo::runtime::PendingMeshUpload& u) {
  if (auto p = a.pending_mesh_replacements.find(u.asset_id);
      p != a.pending_mesh_replacements.end() && p->second.content_hash == u.content_hash) {
    return &p->second;
  }
  if (auto c = a.mesh_cache.find(u.asset_id); c != a.mesh_cache.end() && c->second.content_hash == u.content_hash) {
    return &c->second;
  }
  return nullptr;
}

void release_upload_arrays(MeshCacheEntry& e) {
  e.vertex_bytes.reset();
  e.skin_bytes.reset();
  e.index_bytes.reset();
  e.joint_matrix_bytes.reset();
}

// The host's queue of decoded meshes, as the retained arenas read it.
class HostMeshUploadQueue final : public nalvo::render::MeshUploadQueue {
 public:
  explicit HostMeshUploadQueue(RuntimeAppState& s) : s_(s) {}

  size_t size() const override { return s_.assets.pending_mesh_uploads.size(); }

  Entry at(size_t index) const override {
    nalvo::runtime::AssetCaches& a = s_.assets;
    const nalvo::runtime::PendingMeshUpload& u = a.pending_mesh_uploads[index];
    MeshCacheEntry* e = queued_entry(a, u);
    if (e == nullptr || !e->vertex_bytes) return {u.asset_id.value, u.content_hash, {}, nullptr};
    RetainedMeshStreams& streams = streams_[u.asset_id.value];
    streams.vertices = e->vertex_bytes;
    streams.skin = e->skin_bytes;
    streams.animation = e->joint_matrix_bytes;
    auto indices = std::make_shared<std::vector<uint32_t>>();
    if (e->index_bytes) {
      indices->resize(e->index_bytes->size() / sizeof(uint32_t));
      std::memcpy(indices->data(), e->index_bytes->data(), indices->size() * sizeof(uint32_t));
    }
    streams.indices = std::move(indices);
    streams.vertex_count = e->vertex_count;
    streams.index_count = e->index_count;
    streams.joint_count = e->joint_count;
    streams.frame_count = e->frame_count;
    streams.skinned = e->skin_bytes && e->joint_matrix_bytes && e->joint_count != 0 && e->frame_count != 0;
    return {u.asset_id.value, u.content_hash, e->representation_key, &streams};
  }

  void pop_front_uploaded() override {
    nalvo::runtime::AssetCaches& a = s_.assets;
    const nalvo::runtime::PendingMeshUpload u = a.pending_mesh_uploads.front();
    if (auto p = a.pending_mesh_replacements.find(u.asset_id);
        p != a.pending_mesh_replacements.end() && p->second.content_hash == u.content_hash) {
      // The newer mesh is on the GPU: it replaces the one shown until now.
      a.mesh_cache[u.asset_id] = std::move(p->second);
      a.pending_mesh_replacements.erase(p);
    }
    if (auto c = a.mesh_cache.find(u.asset_id); c != a.mesh_cache.end() && c->second.content_hash == u.content_hash) {
      c->second.ready = true;
      release_upload_arrays(c->second);
    }
    pop();
  }

  void pop_front_dropped() override { pop(); }

  void record_failed(size_t index) override {
    nalvo::runtime::AssetCaches& a = s_.assets;
    const nalvo::runtime::PendingMeshUpload u = a.pending_mesh_uploads[index];
    a.failed_mesh_hashes[u.asset_id] = u.content_hash;
  }

  void pop_front_failed() override {
    nalvo::runtime::AssetCaches& a = s_.assets;
    const nalvo::runtime::PendingMeshUpload u = a.pending_mesh_uploads.front();
    if (MeshCacheEntry* e = queued_entry(a, u)) release_upload_arrays(*e);
    a.pending_mesh_replacements.erase(u.asset_id);
    if (auto c = a.mesh_cache.find(u.asset_id); c != a.mesh_cache.end() && c->second.content_hash == u.content_hash) {
      a.mesh_cache.erase(c);
    }
    pop();
  }

 private:
  void pop() {
    nalvo::runtime::AssetCaches& a = s_.assets;
    const StableAssetId asset = a.pending_mesh_uploads.front().asset_id;
    a.pending_mesh_uploads.pop_front();
    a.pending_mesh_upload_ids.erase(asset);
    streams_.erase(asset.value);
  }

  RuntimeAppState& s_;
  // The streams handed out stay valid until their entry leaves the queue.
  mutable std::unordered_map<uint64_t, RetainedMeshStreams> streams_;
};

}  // namespace

void process_streamed_mesh_uploads_locked(RuntimeAppState& s, uint64_t frame_index) {
  for (const RenderItem& item : s.view.items) {
    if (!item.is_mesh || item.mesh_asset == 0) continue;
    const StableAssetId asset{item.mesh_asset};
    if (!needs_fetch(s.world.asset(asset))) continue;
    nalvo::runtime::mesh_geometry_for_asset_locked(s, asset, true);
  }
  nalvo::runtime::apply_completed_mesh_decodes_locked(s);
  if (s.assets.pending_mesh_uploads.empty()) return;
  HostMeshUploadQueue queue(s);
  if (nalvo::render::retained_meshes().process_uploads(queue, frame_index).changed) s.view_state_dirty = true;
}

void attach_streamed_meshes_locked(RuntimeAppState& s, std::vector<RenderItem>& items) {
  nalvo::render::RetainedMeshes& retained = nalvo::render::retained_meshes();
  for (RenderItem& item : items) {
    if (!item.is_mesh || item.mesh_asset == 0 || item.retained_ready) continue;
    const StableAssetId asset{item.mesh_asset};
    const CookedAssetBlob* blob = s.world.asset(asset);
    if (!needs_fetch(blob) && (blob == nullptr || host_mesh_work_locked(s, *blob) == HostMeshWork::None)) continue;
    auto cached = s.assets.mesh_cache.find(asset);
    if (cached == s.assets.mesh_cache.end() || !cached->second.ready || !cached->second.draw_metadata) continue;
    const MeshCacheEntry& entry = cached->second;
    const RetainedMeshKey key = RetainedMeshKey::make(asset.value, entry.content_hash, entry.representation_key);
    if (retained.records().count(key) == 0) continue;
    StreamedMesh& shown = streamed_meshes[asset.value];
    if (!shown.metadata || shown.content_hash != entry.content_hash || !(shown.key == key)) {
      shown.content_hash = entry.content_hash;
      shown.key = key;
      shown.metadata = render_metadata(*entry.draw_metadata);
    }
    item.mesh_generation = entry.content_hash;
    item.retained_ready = true;
    item.proxy_shell = false;
    item.draw_metadata = shown.metadata;
    item.skinned = shown.metadata->skinned;
    const nalvo::render::Vec3 size = shown.metadata->bounds_size;
    if (size.x > 0 && size.y > 0 && size.z > 0) {
      item.bounds_center = shown.metadata->bounds_center;
      item.bounds_size = shown.metadata->bounds_size;
      item.proxy_dimensions = shown.metadata->bounds_size;
    }
    item.material_slots.clear();
    for (const MeshMaterialSlot& slot : entry.draw_metadata->material_slots) {
      nalvo::render::RenderMaterialSlot out;
      if (std::optional<nalvo::render::RenderMaterial> m =
              render_material_for_asset_locked(s, StableAssetId{slot.material_id}, slot.material_path)) {
        out.material = *m;
        out.resolved = true;
      }
      item.material_slots.push_back(std::move(out));
    }
  }
}

HostMeshWork host_mesh_work_locked(const RuntimeAppState& s, const CookedAssetBlob& blob) {
  const nalvo::runtime::AssetCaches& a = s.assets;
  const StableAssetId asset = blob.asset_id;
  const std::uint64_t hash = blob.content_hash;
  if (blob.kind != AssetKind::Mesh || hash == 0) return HostMeshWork::None;
  // With a service to ask, the requests fetch its render representation of such a payload
  // instead of decoding it; the scene's own copy is still the frame's to show meanwhile.
  if (a.fetchers.mesh && !is_gpu_mesh_artifact(ByteSpan(blob.compressed_payload.data(), blob.compressed_payload.size()))) {
    return HostMeshWork::None;
  }
  const auto holds = [&](const auto& table) {
    const auto found = table.find(asset);
    return found != table.end() && found->second == hash;
  };
  if (auto c = a.mesh_cache.find(asset); c != a.mesh_cache.end() && c->second.content_hash == hash) return HostMeshWork::Done;
  if (auto p = a.pending_mesh_replacements.find(asset); p != a.pending_mesh_replacements.end() && p->second.content_hash == hash) {
    return HostMeshWork::Done;
  }
  if (holds(a.failed_mesh_hashes)) return HostMeshWork::Done;
  if (holds(a.requested_mesh_hashes) || holds(a.mesh_fetches_in_flight)) return HostMeshWork::UnderWay;
  return HostMeshWork::None;
}

RetainedMeshKey retained_key_for_item(const RenderItem& item) {
  if (auto found = streamed_meshes.find(item.mesh_asset);
      found != streamed_meshes.end() && found->second.content_hash == item.mesh_generation) {
    return found->second.key;
  }
  return RetainedMeshKey::make(item.mesh_asset, item.mesh_generation, "");
}

void forget_streamed_meshes_locked(RuntimeAppState& s) {
  streamed_meshes.clear();
  // The GPU buffers are gone with the renderer, and an uploaded entry no longer holds its
  // arrays: entries that were on the GPU are dropped, so a mesh shown again is requested again.
  std::erase_if(s.assets.mesh_cache, [](const auto& entry) { return entry.second.ready; });
}

bool evict_streamed_mesh_locked(RuntimeAppState& s, std::uint64_t content_hash) {
  bool evicted = false;
  for (auto it = s.assets.mesh_cache.begin(); it != s.assets.mesh_cache.end();) {
    if (it->second.content_hash != content_hash) {
      ++it;
      continue;
    }
    nalvo::render::retained_meshes().erase(
        RetainedMeshKey::make(it->first.value, it->second.content_hash, it->second.representation_key));
    streamed_meshes.erase(it->first.value);
    nalvo::runtime::clear_mesh_decode_requests_locked(s, it->first);
    it = s.assets.mesh_cache.erase(it);
    evicted = true;
  }
  if (evicted) s.view_state_dirty = true;
  return evicted;
}

}  // namespace nalvo::frame
