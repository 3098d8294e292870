#pragma once

// The player's frame: the runtime host's world stage (input, tick, requests, view refresh)
// followed by what the passes need copied out of the runtime state while the lock is held —
// render items with their materials and retained meshes, lights, cameras, the editor's state,
// selection, the GPU pick taken this frame, world settings and the game UI with its text —
// and then the renderer's passes, which read only those copies.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_passes.h"
#include "nalvo/host/renderer_hooks.h"
#include "nalvo/host/selection.h"
#include "nalvo/residency/resident_resource_broker.h"
#include "nalvo/residency/runtime_resource_residency.h"
#include "texture_cache.h"
#include "texture_demand.h"

namespace nalvo::frame {

// The pick readbacks the renderer finished since the last call, as the runtime host reads them
// (install it as the host services' pick poll).
std::vector<nalvo::runtime::SokolGpuPickReadback> poll_gpu_pick_readbacks();

// Over the budget, resources nothing references or pins leave the GPU, at most 8 a frame,
// least recently used first; texture images are retired (destroyed once the frames in flight
// are done), meshes are handed to `evict_mesh` by content hash, and the residency and the
// broker forget them, so a later demand loads them again. Returns how many resources were
// acted on.
std::size_t evict_resident_textures(nalvo::runtime::RuntimeResourceResidency& residency,
                                    nalvo::runtime::ResidentResourceBroker& broker,
                                    nalvo::render::RendererTextures& textures,
                                    const nalvo::runtime::RuntimeResourceBudget& budget, uint64_t frame,
                                    const std::function<void(uint64_t content_hash)>& evict_mesh = {});

class PlayerFrameStages : public nalvo::runtime::HostFrameStages {
 public:
  void pending_uploads_locked(nalvo::render::FrameRecords& frame) override;
  void world_stage_locked(nalvo::render::FrameRecords& frame) override;
  void retained_submissions_locked(nalvo::render::FrameRecords& frame) override;
  void deferred_callbacks(nalvo::render::FrameRecords& frame) override;

  void selection_mask(nalvo::render::FrameRecords& f) override { passes_.selection_mask(f); }
  void drop_hover_mask(nalvo::render::FrameRecords& f) override { passes_.drop_hover_mask(f); }
  nalvo::render::RenderFramePlanInput frame_plan_input(const nalvo::render::FrameRecords& f) override {
    return passes_.frame_plan_input(f);
  }
  void ambient_occlusion(nalvo::render::FrameRecords& f) override { passes_.ambient_occlusion(f); }
  void shadow_map(nalvo::render::FrameRecords& f) override { passes_.shadow_map(f); }
  void scene_bloom_display(nalvo::render::FrameRecords& f, const sg_pass& p, const sg_pass_action& a) override {
    passes_.scene_bloom_display(f, p, a);
  }
  void display_overlays(nalvo::render::FrameRecords& f) override { passes_.display_overlays(f); }
  void gpu_pick_pass(nalvo::render::FrameRecords& f) override { passes_.gpu_pick_pass(f); }
  void gpu_pick_after_commit() override { passes_.gpu_pick_after_commit(); }
  void clear_ui_screen_cache() override { passes_.clear_ui_screen_cache(); }
  void release_box_select_and_text() override { passes_.release_box_select_and_text(); }
  void release_retained_meshes() override;
  void shutdown_gpu_pick_backend() override { passes_.shutdown_gpu_pick_backend(); }
  void release_textures() override { passes_.release_textures(); }

 private:
  // The textures of the frame's items: idle decay, then each visible item's demand.
  void texture_demand_locked(nalvo::render::FrameRecords& frame);
  // What the frame references, pins and holds, told to the residency; memory pressure steps
  // textures down, and over the budget unused textures are evicted.
  void residency_locked(nalvo::render::FrameRecords& frame);

  static constexpr std::size_t kCompletedTextureDecodesPerFrame = 4;
  bool capabilities_installed_ = false;
  nalvo::runtime::RuntimeResourceResidency residency_;
  nalvo::render::FramePasses passes_;
  // The review-anchor text to hand to the host once the lock is released.
  std::function<void(const std::string&)> anchor_callback_;
  std::string anchor_text_;
};

}  // namespace nalvo::frame
