// Set-up and teardown of the renderer and the runtime services it hosts, the destroyers of the
// size-dependent targets, and the default material textures.
#pragma once

#include "platform/gfx.h"
#include "renderer_stages.h"
#include "renderer_state.h"

namespace nalvo::render {

// Installs the neighbouring services and the frame stages; call before initialize_renderer.
void install_renderer_services(const RendererServices& services);
void install_renderer_stages(RendererStages* stages);
RendererStages& renderer_stages();

// How the set-up runs the GPU layer: the GL backend by default, the recording backend (with
// optional faked capabilities) in unit tests.
void set_renderer_gpu_backend(sg_backend backend, const sg_recording_desc* recording = nullptr);

void initialize_renderer(const SokolRendererConfig& config, const sg_environment& environment, int width, int height);
void sokol_renderer_shutdown();

// N decode workers for a processor count: 1 or 2 processors give 1, 4 give 2, 10 or more give 8.
int decode_worker_count(int processor_count);

// The render-target formats a device allows, found during set-up.
struct RenderTargetFormats {
  sg_pixel_format scene_color_format;
  sg_pixel_format shadow_color_format;
  uint8_t ambient_occlusion_color_format;
};
RenderTargetFormats select_render_target_formats(sg_pixel_format framebuffer_color_format);
RuntimeTextureCapabilities query_runtime_texture_capabilities();

bool ensure_material_texture_resources();

void destroy_gpu_picking_resources();
void destroy_selection_overlay_targets(SelectionOutlineResources& resources);
void destroy_selection_overlay_resources(SelectionOutlineResources& resources);
void destroy_scene_display_targets();
void destroy_bloom_targets();
void destroy_ambient_occlusion_targets();
void destroy_shadow_map_targets();

}  // namespace nalvo::render
