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
    t.basis_uastc_transcode = false;  // no transcoder is built in: such artifacts could not be shown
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
  // Textures fall back to smaller kept sizes while the GPU holds more than its budget.
  const uint64_t gpu_bytes = textures.gpu_bytes() + nalvo::render::retained_meshes().gpu_bytes();
  nalvo::runtime::downgrade_texture_tiers_under_pressure_locked(s, gpu_bytes, frame);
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
  texture_demand_locked(frame);
  attach_retained_meshes_locked(s, frame.items);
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
        retained.find(nalvo::render::RetainedMeshKey::make(item.mesh_asset, item.mesh_generation, ""), r.renderer_frame_index);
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
}

}  // namespace nalvo::frame
