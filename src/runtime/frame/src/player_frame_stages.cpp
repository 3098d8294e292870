#include "nalvo/frame/player_frame_stages.h"

#include "frame_snapshot.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/host/texture_requests.h"
#include "nalvo/streaming/texture_artifact.h"
#include "renderer_state.h"
#include "retained_meshes.h"
#include "frame_timing.h"
#include "gpu_picking.h"
#include "texture_cache.h"
#include "texture_uploads.h"
#include "ui_screen_items.h"

#include <chrono>

namespace nalvo::frame {

using nalvo::render::FrameRecords;
using nalvo::render::RenderItem;

std::vector<nalvo::runtime::SokolGpuPickReadback> poll_gpu_pick_readbacks() {
  std::vector<nalvo::render::GpuPickReadback> finished;
  nalvo::render::poll_sokol_gpu_pick_readbacks(finished);
  std::vector<nalvo::runtime::SokolGpuPickReadback> out;
  out.reserve(finished.size());
  for (nalvo::render::GpuPickReadback& r : finished) {
    out.push_back({r.request_id, r.width, r.height, std::move(r.pixels), r.ok});
  }
  return out;
}

std::size_t evict_resident_textures(nalvo::runtime::RuntimeResourceResidency& residency,
                                    nalvo::runtime::ResidentResourceBroker& broker,
                                    nalvo::render::RendererTextures& textures,
                                    const nalvo::runtime::RuntimeResourceBudget& budget, uint64_t frame,
                                    const std::function<void(uint64_t content_hash)>& evict_mesh) {
  constexpr std::size_t kEvictionsPerFrame = 8;
  const std::vector<nalvo::runtime::RuntimeResourceKey> candidates = residency.eviction_candidates(budget);
  const std::size_t count = std::min(candidates.size(), kEvictionsPerFrame);
  for (std::size_t i = 0; i < count; ++i) {
    const nalvo::runtime::RuntimeResourceKey& key = candidates[i];
    if (key.kind == static_cast<uint32_t>(AssetKind::Texture)) {
      const auto matches = [&](const nalvo::render::TextureCacheKey& k) {
        return k.content_key == key.content_hash && (key.variant == 0 || k.semantic + 1 == key.variant);
      };
      for (auto it = textures.cache.begin(); it != textures.cache.end();) {
        if (!matches(it->first)) {
          ++it;
          continue;
        }
        textures.retire(it->second, frame);
        it = textures.cache.erase(it);
      }
      for (auto it = textures.fallback_tiers.begin(); it != textures.fallback_tiers.end();) {
        if (!matches(it->first)) {
          ++it;
          continue;
        }
        for (const nalvo::render::TextureGpuEntry& entry : it->second) textures.retire(entry, frame);
        it = textures.fallback_tiers.erase(it);
      }
    } else if (key.kind == static_cast<uint32_t>(AssetKind::Mesh) && evict_mesh) {
      evict_mesh(key.content_hash);
    }
    residency.forget(key);
    broker.forget(key);
  }
  return count;
}

void PlayerFrameStages::pending_uploads_locked(FrameRecords&) {
  nalvo::render::RendererState& r = nalvo::render::renderer_state();
  nalvo::render::RendererTextures& textures = nalvo::render::renderer_textures();
  RuntimeAppState& s = nalvo::runtime::app_state();
  const uint64_t frame = r.renderer_frame_index;
  if (!capabilities_installed_) {
    // What the device samples, as requests state it and the decode workers prepare for.
    const nalvo::render::RuntimeTextureCapabilities& c = r.runtime_texture_capabilities;
    TextureRuntimeCapabilities& t = s.assets.representation_context.texture;
    t.rgba8 = true;
    t.basis_uastc_transcode = true;  // UASTC is transcoded on the decode workers
    t.astc_4x4 = c.astc_4x4 != 0;
    t.astc_6x6 = false;
    t.bc7 = c.bc7 != 0;
    t.bc5 = c.bc5 != 0;
    t.bc4 = c.bc4 != 0;
    t.etc2 = c.etc2 != 0;
    t.eac = c.eac != 0;
    t.max_dimension_2d = static_cast<uint32_t>(std::max(c.max_texture_dimension, 1));
    t.max_mip_count = 16;
    s.assets.representation_context.graphics_api = RuntimeGraphicsApi::OpenGl;
    nalvo::runtime::set_runtime_texture_capabilities(t);
    capabilities_installed_ = true;
  }
  // The host's finished mesh decodes are taken first: a mesh the scene carries that they
  // decoded is shown from them, not decoded again by the frame.
  process_streamed_mesh_uploads_locked(s, frame);
  process_inline_mesh_uploads_locked(s, frame);

  // Average colours the fetch answers reported stand in while their textures load.
  for (const nalvo::runtime::PendingTextureAverageFallback& p : s.assets.pending_texture_average_fallbacks) {
    textures.average_keys_by_request[p.request] = p.cache;
    textures.average_fallbacks[p.cache] = p.color;
  }
  s.assets.pending_texture_average_fallbacks.clear();
  {
    nalvo::render::TimedScope timed("texture-uploads");
    const auto now = std::chrono::steady_clock::now();
    nalvo::runtime::collect_completed_texture_decodes_locked(s, kCompletedTextureDecodesPerFrame);
    nalvo::runtime::HostTextureUploadServices services(s);
    nalvo::render::upload_pending_textures(s.assets.texture_uploads, textures, services, frame, now);
    nalvo::render::reissue_due_texture_requests(s.assets.texture_uploads, services, now);
    // The binds after the lock resolve textures whose asset names no content through what the
    // fetches learned.
    textures.request_content_keys.clear();
    for (const auto& [key, hash] : s.assets.texture_uploads.request_hashes) textures.request_content_keys[key] = hash;
  }
}

void PlayerFrameStages::residency_locked(FrameRecords& frame) {
  using nalvo::runtime::texture_resource_key;
  using nalvo::runtime::whole_asset_resource_key;
  RuntimeAppState& s = nalvo::runtime::app_state();
  nalvo::render::RendererTextures& textures = nalvo::render::renderer_textures();
  nalvo::render::RetainedMeshes& retained = nalvo::render::retained_meshes();
  const uint64_t index = nalvo::render::renderer_state().renderer_frame_index;
  const auto texture_key = [&](uint64_t asset, uint32_t semantic) {
    return texture_resource_key(nalvo::runtime::texture_content_hash_locked(s, StableAssetId{asset}, semantic), semantic);
  };

  residency_.begin_frame(index);
  // What the frame draws: its items' meshes and material textures, and the game UI's images.
  for (const RenderItem& item : frame.items) {
    if (const CookedAssetBlob* mesh = item.mesh_asset != 0 ? s.world.asset(StableAssetId{item.mesh_asset}) : nullptr) {
      residency_.add_reference(whole_asset_resource_key(AssetKind::Mesh, mesh->content_hash), 1);
    }
    const nalvo::render::RenderMaterial& m = item.material;
    for (int slot = 0; slot < 6; ++slot) {
      if (m.textures[slot] == 0) continue;
      const auto semantic = static_cast<uint32_t>(nalvo::render::material_slot_semantic(slot, m.mappings[slot]));
      residency_.add_reference(texture_key(m.textures[slot], semantic), 1);
    }
  }
  for (const nalvo::render::UiScreenRenderItem& ui : nalvo::render::ui_screen_items().items) {
    if (ui.kind != 1 || ui.texture_asset == 0) continue;
    residency_.add_reference(texture_key(ui.texture_asset, static_cast<uint32_t>(nalvo::render::TextureArtifactSemantic::Ui)), 1);
  }
  // What must stay whatever is visible: textures being fetched, decoded or waiting for upload.
  for (const auto& [key, hash] : s.assets.texture_requests_in_flight) {
    residency_.add_pin(hash != 0 ? texture_resource_key(hash, key.semantic) : texture_key(key.asset, key.semantic), 1);
  }
  for (const auto& [key, upload] : s.assets.texture_uploads.pending_uploads) {
    residency_.add_pin(texture_resource_key(upload.content_hash, key.semantic), 1);
  }
  // What each cached resource holds.
  for (const auto& [key, entry] : textures.cache) {
    residency_.add_resident_bytes(texture_resource_key(key.content_key, key.semantic), 0, entry.bytes);
  }
  for (const auto& [key, tiers] : textures.fallback_tiers) {
    for (const nalvo::render::TextureGpuEntry& entry : tiers) {
      residency_.add_resident_bytes(texture_resource_key(key.content_key, key.semantic), 0, entry.bytes);
    }
  }
  for (const auto& [key, upload] : s.assets.texture_uploads.pending_uploads) {
    if (upload.texture) {
      residency_.add_resident_bytes(texture_resource_key(upload.content_hash, key.semantic), upload.texture->pixels.size(), 0);
    }
  }
  for (const auto& [key, record] : retained.records()) {
    residency_.add_resident_bytes(whole_asset_resource_key(AssetKind::Mesh, key.generation), 0, record.uploaded_bytes);
  }
  residency_.finish_frame();
  for (const nalvo::runtime::RuntimeResourceKey& key : residency_.resident_keys()) s.assets.resource_broker.mark_resident(key);

  // Textures fall back to smaller kept sizes while the GPU holds more than its budget (all of
  // it, meshes without a content hash included).
  const uint64_t gpu_bytes = textures.gpu_bytes() + retained.gpu_bytes();
  nalvo::runtime::downgrade_texture_tiers_under_pressure_locked(s, gpu_bytes, index);

  evict_resident_textures(residency_, s.assets.resource_broker, textures, nalvo::runtime::kRendererResourceBudget, index,
                          [&s](uint64_t content_hash) {
                            evict_inline_mesh(content_hash);
                            evict_streamed_mesh_locked(s, content_hash);
                          });
}

void PlayerFrameStages::texture_demand_locked(FrameRecords& frame) {
  RuntimeAppState& s = nalvo::runtime::app_state();
  const uint64_t index = nalvo::render::renderer_state().renderer_frame_index;
  nalvo::runtime::decay_idle_texture_demand_locked(s, index);
  const nalvo::render::ViewportSize viewport{frame.width, frame.height};
  for (const RenderItem& item : frame.items) {
    nalvo::runtime::update_item_texture_demand_locked(s, item, frame.camera, viewport, index);
  }
  nalvo::render::renderer_textures().destroy_retired(index);
}

void PlayerFrameStages::world_stage_locked(FrameRecords& frame) {
  HostFrameStages::world_stage_locked(frame);
  RuntimeAppState& s = nalvo::runtime::app_state();
  copy_frame_snapshot_locked(s, frame);
  {
    nalvo::render::TimedScope timed("sync-runtime-audio");
    sync_audio_output_locked(s);
  }
  apply_render_materials_locked(s, frame.items);
  residency_locked(frame);
  texture_demand_locked(frame);
  attach_retained_meshes_locked(s, frame.items);
  attach_streamed_meshes_locked(s, frame.items);
  frame.loading_mesh_count = 0;
  for (const RenderItem& item : frame.items)
    if (item.proxy_shell) ++frame.loading_mesh_count;
  prepare_ui_screen_items_locked(s, frame);
  if (std::optional<std::string> anchors = review_anchor_text_locked(s, frame)) {
    anchor_callback_ = s.callbacks.on_review_comment_markers;
    anchor_text_ = std::move(*anchors);
  }
}

void PlayerFrameStages::deferred_callbacks(FrameRecords& frame) {
  if (anchor_callback_) {
    auto callback = std::move(anchor_callback_);
    anchor_callback_ = nullptr;
    callback(anchor_text_);
  }
  HostFrameStages::deferred_callbacks(frame);
}

void PlayerFrameStages::retained_submissions_locked(FrameRecords& frame) {
  nalvo::render::RendererState& r = nalvo::render::renderer_state();
  nalvo::render::RetainedMeshes& retained = nalvo::render::retained_meshes();
  frame.retained_submissions.clear();
  for (const RenderItem& item : frame.items) {
    if (!item.retained_ready) continue;
    nalvo::render::RetainedMeshBuffer* record =
        retained.find(retained_key_for_item(item), r.renderer_frame_index);
    if (record == nullptr || record->vertex_buffer.id == 0 || record->vertex_count < 1) continue;
    nalvo::render::RetainedMeshDrawSubmission sub;
    sub.item = &item;
    sub.record = *record;
    sub.indexed = record->index_count >= 1 && record->index_buffer.id != 0;
    sub.skinned = item.skinned && record->skin_buffer.id != 0 && record->animation_buffer.id != 0 &&
                  record->animation_view.id != 0 && record->joint_count != 0 && record->frame_count != 0;
    frame.retained_submissions.push_back(sub);
  }
}

void PlayerFrameStages::release_retained_meshes() {
  passes_.release_retained_meshes();
  forget_inline_meshes();
  RuntimeAppState& s = nalvo::runtime::app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  forget_streamed_meshes_locked(s);
}

}  // namespace nalvo::frame
