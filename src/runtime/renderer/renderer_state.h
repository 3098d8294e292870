// The renderer's process-wide state: the configuration record, the pixel formats fixed at
// set-up, the frame clock, and every GPU object that lives longer than a frame. One instance,
// reached through renderer_state(); the main thread owns it.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/gfx.h"
#include "platform/gl_immediate.h"
#include "render_quality.h"
#include "renderer_services.h"
#include "surface_gi.h"
#include "world_uniforms.h"

namespace nalvo::render {

struct SokolRendererConfig {
  std::string service_address;
  std::string project;
  std::string scene;
  std::string workspace;
  std::string client_id;
  std::string bearer_token;
  bool tool_mode = false;
  bool simulation_enabled = false;
  bool connect_at_start = false;
  bool debug_overlay = false;
  bool free_camera_at_start = false;
  bool live_edit = false;
  bool hold_gizmo_commits = false;
  bool touch_ui = false;
  GlobalIlluminationMode global_illumination_mode = GlobalIlluminationMode::Off;
  uint8_t surface_patch_debug = 0;
  std::any callbacks;  // the host's fourteen callback slots, moved into the host at set-up
};

// Which encodings the texture requests may choose (read by the asset streaming).
struct RuntimeTextureCapabilities {
  uint8_t srgb_supported = 1;
  uint8_t always_one = 0;
  uint8_t astc_4x4 = 0;
  uint8_t always_zero = 0;
  uint8_t bc7 = 0;
  uint8_t bc5 = 0;
  uint8_t bc4 = 0;
  uint8_t etc2 = 0;
  uint8_t eac = 0;
  int32_t max_texture_dimension = 4096;
  int32_t max_mip_count = 16;
};

struct MaterialTextures {
  sg_image images[5]{};  // white, loading grey, transparent, flat normal, black
  sg_view views[5]{};
  sg_sampler sampler{};
  // Reads the one-texel images above exactly as `sampler` does (every filter of one texel gives
  // that texel) without mip levels or anisotropy, which the software rasteriser pays for on
  // every read whatever the image holds.
  sg_sampler single_texel_sampler{};
};

struct AmbientOcclusionResources {
  uint32_t width = 0, height = 0;
  sg_image geometry_image{}, depth_image{}, raw_image{}, filtered_image{}, fallback_image{};
  sg_view geometry_attachment{}, depth_attachment{}, geometry_texture{}, raw_attachment{}, raw_texture{},
      filtered_attachment{}, filtered_texture{}, fallback_texture{};
  sg_sampler sampler{};
  sg_shader geometry_shader{};
  sg_pipeline geometry_pipeline{}, retained_geometry_pipeline{}, retained_indexed_geometry_pipeline{};
  sg_shader skinned_geometry_shader{};
  sg_pipeline skinned_geometry_pipeline{}, skinned_indexed_geometry_pipeline{};
  sg_shader evaluate_shader{};
  sg_pipeline evaluate_pipeline{};
  sg_shader denoise_shader{};
  sg_pipeline denoise_pipeline{};
};

struct ShadowMapResources {
  uint32_t size = 0;
  sg_image color_image{}, depth_image{}, fallback_image{};
  sg_view color_attachment{}, depth_attachment{}, color_texture{}, fallback_texture{};
  sg_sampler sampler{};
};

struct SceneDisplayTargets {
  uint32_t width = 0, height = 0;
  sg_image color_image{}, depth_image{};
  sg_view color_attachment{}, depth_attachment{}, color_texture{};
};

struct BloomTargets {
  uint32_t key_width = 0, key_height = 0;
  uint32_t level_count = 0;
  uint32_t level_width[4]{}, level_height[4]{};
  sg_image images[4]{};
  sg_view attachment_views[4]{};
  sg_view texture_views[4]{};
  sg_view bloom_output_texture{};
};

struct GpuPickingResources {
  sg_view attachment_views[2]{};  // colour, depth
  sg_image images[2]{};
  sg_pipeline pipelines[5]{};
  sg_shader shaders[2]{};
  uint32_t target_width = 0, target_height = 0;
};

// Used twice: the selection outline and the drop-hover highlight.
struct SelectionOutlineResources {
  uint32_t width = 0, height = 0;
  sg_image color_image{}, depth_image{};
  sg_view mask_texture{}, color_attachment{}, depth_attachment{};
  sg_shader outline_shader{};
  sg_pipeline outline_pipeline{};
  sg_shader fill_shader{};
  sg_pipeline fill_pipeline{};
  sg_sampler sampler{};
  sgl_pipeline mask_pipeline{};
  sgl_context mask_context{};
  uint32_t idle_frames = 0;
};

// Five pipelines of one surface pass: dynamic vertices, retained, retained indexed, skinned,
// skinned indexed.
struct WorldLitPipelineSet {
  sg_pipeline dynamic{}, retained{}, indexed{}, skinned{}, skinned_indexed{};
};

// Instanced drawing of retained primitives and unskinned meshes: the pipelines whose vertex
// stage reads each instance's transform and colour from a per-instance buffer, made on first
// use for each vertex geometry (see `InstancedGeometry`), and the frame's instance buffer.
struct InstancedDrawResources {
  bool enabled = true;  // cleared to draw every item on its own
  bool tried = false;
  std::array<sg_shader, 8> world_lit_kind_shaders{};
  std::array<std::array<sg_pipeline, 8>, 3> world_lit_kind_pipelines{};  // opaque pass, [geometry][kind]
  std::array<std::array<bool, 8>, 3> world_lit_kind_tried{};
  sg_shader shadow_map_shader{}, ambient_occlusion_shader{}, pick_shader{};
  std::array<sg_pipeline, 3> shadow_map_pipelines{}, ambient_occlusion_pipelines{}, pick_pipelines{};
  sg_buffer instance_buffer{};
  size_t instance_capacity = 0;
  uint64_t instance_frame = 0;  // the frame whose instances the buffer holds
  size_t instance_bytes_used = 0;
};

// The pipelines the scene pass draws with, for one colour format and sample count: the four
// world-lit sets, those built for one material kind and the instanced ones (each made on first
// use), and the immediate-mode pipeline. The renderer state holds those of the scene target;
// this record, those of the framebuffer, for the frames whose scene goes straight into it.
struct ScenePassPipelines {
  WorldLitPipelineSet opaque, decal_cutout, decal_blend, transparent;
  std::array<std::array<WorldLitPipelineSet, 8>, 4> kind_sets{};
  std::array<std::array<bool, 8>, 4> kind_tried{};
  std::array<std::array<sg_pipeline, 8>, 3> instanced{};
  std::array<std::array<bool, 8>, 3> instanced_tried{};
  sgl_pipeline immediate{};
};

struct RendererState {
  RendererServices services;

  // Pixel formats fixed at set-up.
  sg_pixel_format framebuffer_color_format = SG_PIXELFORMAT_BGRA8;
  sg_pixel_format framebuffer_depth_format = SG_PIXELFORMAT_DEPTH_STENCIL;
  int framebuffer_sample_count = 1;
  sg_pixel_format scene_color_format = SG_PIXELFORMAT_RGBA16F;
  sg_pixel_format shadow_color_format = SG_PIXELFORMAT_R32F;
  uint8_t ambient_occlusion_color_format = 0;  // 0: RGBA16F, 1: RGBA8
  RuntimeTextureCapabilities runtime_texture_capabilities;

  bool audio_initialized = false;
  sgl_context overlay_context{};
  sg_pass_action pass_action{};
  sg_pass_action selection_mask_pass_action{};

  uint64_t renderer_frame_index = 0;
  float renderer_time_seconds = 0.0f;

  // The pipeline catalogue.
  sg_shader scene_display_shader{};
  sg_pipeline scene_display_pipeline{};
  sg_sampler scene_display_sampler{};
  sg_shader bloom_filter_shader{};
  sg_pipeline bloom_filter_pipeline{};
  sg_shader box_select_shader{};
  sg_pipeline box_select_pipeline{};
  sg_buffer box_select_vertex_buffer{};
  size_t box_select_vertex_buffer_capacity = 0;
  sgl_pipeline world_pipeline{};
  sg_shader world_lit_shader{};
  sg_shader world_lit_skinned_shader{};
  WorldLitPipelineSet world_lit;                // opaque
  WorldLitPipelineSet world_lit_decal_cutout;
  WorldLitPipelineSet world_lit_decal_blend;
  WorldLitPipelineSet world_lit_transparent;
  // The same four sets with the fragment shader built for one material kind (surface model, +4
  // when transparent), indexed [pass][kind]; made the first time a draw of that kind needs them.
  std::array<sg_shader, 8> world_lit_kind_shaders{};
  std::array<sg_shader, 8> world_lit_kind_skinned_shaders{};
  std::array<std::array<WorldLitPipelineSet, 8>, 4> world_lit_kind_sets{};
  std::array<std::array<bool, 8>, 4> world_lit_kind_tried{};
  sg_shader retained_mask_shader{};
  sg_shader retained_mask_skinned_shader{};
  sg_pipeline retained_mask_pipeline{}, retained_mask_indexed_pipeline{}, retained_mask_skinned_pipeline{},
      retained_mask_skinned_indexed_pipeline{};
  sg_shader shadow_map_shader{};
  sg_shader shadow_map_skinned_shader{};
  sg_pipeline shadow_map_pipeline{}, shadow_map_retained_pipeline{}, shadow_map_indexed_pipeline{},
      shadow_map_skinned_pipeline{}, shadow_map_skinned_indexed_pipeline{};
  AmbientOcclusionResources ambient_occlusion;
  ShadowMapResources shadow_map;
  sgl_pipeline gizmo_pipeline{};
  sgl_pipeline screen_overlay_pipeline{};
  MaterialTextures material_textures;

  // Size-dependent targets made by the frame stages.
  SceneDisplayTargets scene_display;
  BloomTargets bloom;
  GpuPickingResources gpu_picking;
  SelectionOutlineResources selection_outline;
  SelectionOutlineResources drop_hover_overlay;
  bool current_ambient_occlusion_available = false;
  // Reset by scene loads and live edits on the stream thread (under the runtime state lock),
  // read by the frame.
  std::atomic<bool> shadow_map_content_valid{false};
  std::atomic<uint64_t> shadow_map_scene_signature{0};
  std::atomic<uint64_t> font_text_signature{0};

  // The frame's lighting: ambient colour, ambient-occlusion switch and availability, and the
  // shadow frame, set by the stages and read by the world-lit uniforms.
  FrameShading shading;

  // Frame geometry buffers.
  sg_buffer dynamic_world_lit_vertex_buffer{};
  size_t dynamic_world_lit_vertex_capacity = 0;
  sg_buffer shadow_map_vertex_buffer{};
  size_t shadow_map_vertex_capacity = 0;
  InstancedDrawResources instancing;
  // The scene pass's pipelines for the framebuffer's colour format and sample count, and
  // whether they are the ones in use (swapped in for the scene pass of a frame without the
  // off-screen target; a pipeline is never used in a pass of another format).
  ScenePassPipelines framebuffer_scene_pipelines;
  bool scene_pass_on_framebuffer = false;

  // Quality and surface GI.
  RenderQualityController render_quality_controller{RendererCapabilities{RendererBackend::Unknown, false, false,
                                                                         NativeRayTracingApi::None, false, false, 8192}};
  SurfaceGi surface_gi;
  GlobalIlluminationMode requested_global_illumination_mode = GlobalIlluminationMode::Off;
  uint8_t requested_surface_patch_debug = 0;

  // Snapshots read by the diagnostics from any thread.
  std::atomic<uint32_t> renderer_quality_level_snapshot{0};
  std::atomic<float> renderer_scene_scale_snapshot{1.0f};
  std::atomic<double> renderer_smoothed_frame_ms_snapshot{16.666666666666668};
  std::atomic<bool> renderer_hardware_ray_queries_available{false};
  std::atomic<bool> renderer_hardware_ray_queries_active{false};
  std::atomic<uint8_t> renderer_global_illumination_mode_snapshot{0};
  std::atomic<bool> renderer_global_illumination_provider_available{false};
  std::atomic<uint64_t> renderer_global_illumination_resident_bytes{0};
  std::atomic<uint64_t> renderer_global_illumination_encoded_commands{0};
  std::mutex render_quality_diagnostics_mutex;
  std::string render_quality_diagnostics_snapshot;
  std::string surface_gi_diagnostics_snapshot = "{}";
};

RendererState& renderer_state();

}  // namespace nalvo::render
