#pragma once

// The parts of the world stage that copy the runtime state into the frame's records, each
// run with the state lock held.

#include "nalvo/host/runtime_app_state.h"
#include "renderer_stages.h"
#include "retained_meshes.h"

namespace nalvo::frame {

using nalvo::runtime::RuntimeAppState;

// Items, lights and cameras, selection, drop hover, editor state, world settings, status.
void copy_frame_snapshot_locked(RuntimeAppState& s, nalvo::render::FrameRecords& frame);

// The render material of a material asset (decoded once per content hash), with the
// property-preview overrides of `override_key`; nothing when the asset is not a material.
std::optional<nalvo::render::RenderMaterial> render_material_for_asset_locked(RuntimeAppState& s, StableAssetId asset,
                                                                              const std::string& override_key);
// Fills the bound material (and the per-slot materials of meshes) into the frame's items.
void apply_render_materials_locked(RuntimeAppState& s, std::vector<nalvo::render::RenderItem>& items);

// The game UI laid out this frame, as the renderer's UI items, and its text batches.
void prepare_ui_screen_items_locked(RuntimeAppState& s, nalvo::render::FrameRecords& frame);

// Meshes whose cooked blob carries its payload: decoded and queued for upload, uploaded into
// retained arenas, and attached to the frame's items once on the GPU.
void process_inline_mesh_uploads_locked(RuntimeAppState& s, uint64_t frame_index);
void attach_retained_meshes_locked(RuntimeAppState& s, std::vector<nalvo::render::RenderItem>& items);
void forget_inline_meshes();
// Whether the mesh of this blob is decoded in the frame that first shows it, rather than on the
// decode workers: one its header says is small, and whose payload says it inflates to little.
bool inline_mesh_decoded_in_the_frame(const CookedAssetBlob& blob);
// Releases the GPU copy of the scene's meshes of this content; true when one was held.
bool evict_inline_mesh(uint64_t content_hash);

// Meshes the service provides: requested through the host's mesh requests, decoded meshes
// uploaded from the host's queue, and attached to the frame's items once on the GPU.
void process_streamed_mesh_uploads_locked(RuntimeAppState& s, uint64_t frame_index);
void attach_streamed_meshes_locked(RuntimeAppState& s, std::vector<nalvo::render::RenderItem>& items);
// The retained record an item draws from (streamed meshes may be keyed by their content).
nalvo::render::RetainedMeshKey retained_key_for_item(const nalvo::render::RenderItem& item);
void forget_streamed_meshes_locked(RuntimeAppState& s);
// Releases the GPU copy and the cache entry of the streamed meshes of this content, so that a
// later frame that shows them requests them again; true when one was held.
bool evict_streamed_mesh_locked(RuntimeAppState& s, std::uint64_t content_hash);
// What the host's mesh requests do with this content of a mesh the scene carries (they start
// the scene's first meshes as it loads, and scripts preload meshes): nothing, decoding it, or
// done with it (they hold it, or refused it and told why). Their result is shown rather than
// the payload inflated a second time.
enum class HostMeshWork { None, UnderWay, Done };
HostMeshWork host_mesh_work_locked(const RuntimeAppState& s, const CookedAssetBlob& blob);

// The review-comment anchors' screen positions when they are due and changed, else nothing.
std::optional<std::string> review_anchor_text_locked(RuntimeAppState& s, const nalvo::render::FrameRecords& frame);

// The scripts' sound requests and the entities' audio sources into the output voices.
void sync_audio_output_locked(RuntimeAppState& s);

}  // namespace nalvo::frame
