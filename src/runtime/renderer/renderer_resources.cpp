#include "renderer_resources.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "instanced_draws.h"
#include "pipeline_catalogue.h"
#include "platform/audio.h"
#include "platform/debug_text.h"
#include "platform/gl_immediate.h"
#include "platform_capabilities.h"

namespace nalvo::render {
namespace {

RendererStages default_stages;
RendererStages* installed_stages = &default_stages;
sg_backend gpu_backend = SG_BACKEND_GLCORE;
sg_recording_desc recording_desc{};

// Every release tests the handle and zeroes it.
void release(sg_buffer& h) { sg_destroy_buffer(h); h = {}; }
void release(sg_image& h) { sg_destroy_image(h); h = {}; }
void release(sg_sampler& h) { sg_destroy_sampler(h); h = {}; }
void release(sg_shader& h) { sg_destroy_shader(h); h = {}; }
void release(sg_pipeline& h) { sg_destroy_pipeline(h); h = {}; }
void release(sg_view& h) { sg_destroy_view(h); h = {}; }
void release(sgl_pipeline& h) { sgl_destroy_pipeline(h); h = {}; }

void release_context(sgl_context& context) {
  if (context.id == 0) return;
  if (sgl_get_context().id == context.id) sgl_set_context(sgl_default_context());
  sgl_destroy_context(context);
  context = {};
}

void release_set(WorldLitPipelineSet& set) {
  release(set.dynamic);
  release(set.retained);
  release(set.indexed);
  release(set.skinned);
  release(set.skinned_indexed);
}

const RendererServices& services() {
  const RendererServices& s = renderer_state().services;
  if (!s.host || !s.world || !s.assets || !s.trace || !s.transport) {
    throw std::logic_error("renderer services are not installed");
  }
  return s;
}

bool sampleable_and_renderable(sg_pixel_format format) {
  sg_pixelformat_info info = sg_query_pixelformat(format);
  return info.sample && info.render;
}

// Both formats of a pair must be sampleable; the second is not asked when the first fails.
bool pair_sampleable(sg_pixel_format first, sg_pixel_format second) {
  return sg_query_pixelformat(first).sample && sg_query_pixelformat(second).sample;
}

}  // namespace

RendererState& renderer_state() {
  static RendererState state;
  return state;
}

void install_renderer_services(const RendererServices& s) { renderer_state().services = s; }
void install_renderer_stages(RendererStages* stages) { installed_stages = stages ? stages : &default_stages; }
RendererStages& renderer_stages() { return *installed_stages; }

void set_renderer_gpu_backend(sg_backend backend, const sg_recording_desc* recording) {
  gpu_backend = backend;
  recording_desc = recording ? *recording : sg_recording_desc{};
}

int decode_worker_count(int processor_count) {
  int processors = std::max(processor_count, 1);
  int reserve = processors <= 2 ? 1 : 2;
  if (processors == reserve) return 1;
  return std::clamp(processors - reserve, 1, 8);
}

RenderTargetFormats select_render_target_formats(sg_pixel_format framebuffer_color_format) {
  RenderTargetFormats f{};
  bool half = sampleable_and_renderable(SG_PIXELFORMAT_RGBA16F);
  f.scene_color_format = half ? SG_PIXELFORMAT_RGBA16F : framebuffer_color_format;
  if (sampleable_and_renderable(SG_PIXELFORMAT_R32F)) {
    f.shadow_color_format = SG_PIXELFORMAT_R32F;
  } else if (half) {
    f.shadow_color_format = SG_PIXELFORMAT_RGBA16F;
  } else {
    f.shadow_color_format = SG_PIXELFORMAT_RGBA8;
  }
  f.ambient_occlusion_color_format = half ? 0 : 1;
  return f;
}

RuntimeTextureCapabilities query_runtime_texture_capabilities() {
  RuntimeTextureCapabilities c{};
  c.srgb_supported = pair_sampleable(SG_PIXELFORMAT_RGBA8, SG_PIXELFORMAT_SRGB8A8) ? 1 : 0;
  c.always_one = 1;
  c.astc_4x4 = pair_sampleable(SG_PIXELFORMAT_ASTC_4x4_RGBA, SG_PIXELFORMAT_ASTC_4x4_SRGBA) ? 1 : 0;
  c.always_zero = 0;
  c.bc7 = pair_sampleable(SG_PIXELFORMAT_BC7_RGBA, SG_PIXELFORMAT_BC7_SRGBA) ? 1 : 0;
  c.bc5 = sg_query_pixelformat(SG_PIXELFORMAT_BC5_RG).sample ? 1 : 0;
  c.bc4 = sg_query_pixelformat(SG_PIXELFORMAT_BC4_R).sample ? 1 : 0;
  c.etc2 = pair_sampleable(SG_PIXELFORMAT_ETC2_RGBA8, SG_PIXELFORMAT_ETC2_SRGB8A8) ? 1 : 0;
  c.eac = pair_sampleable(SG_PIXELFORMAT_EAC_R11, SG_PIXELFORMAT_EAC_RG11) ? 1 : 0;
  c.max_texture_dimension = std::max(sg_query_limits().max_image_size_2d, 1);
  c.max_mip_count = 16;
  return c;
}

void initialize_renderer(const SokolRendererConfig& config, const sg_environment& environment, int width, int height) {
  RendererState& s = renderer_state();
  const RendererServices& svc = services();

  // Comment mode; decode workers.
  svc.host->clear_comment_mode();
  if (!svc.assets->decode_workers_started()) {
    svc.assets->start_decode_workers(decode_worker_count(static_cast<int>(std::thread::hardware_concurrency())));
  }
  // Tokens, request scope, configuration, editor camera, world.
  svc.transport->set_authorization_bearer_token(config.bearer_token);
  svc.assets->set_native_asset_bearer_token(config.bearer_token);
  svc.assets->set_native_asset_request_scope(config.project, config.scene, config.workspace, config.client_id);
  std::string run_label = svc.host->stored_run_label();
  if (run_label.empty()) {
    run_label = config.client_id + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  svc.host->apply_renderer_config(config, run_label, config.callbacks);
  svc.trace->set_scope(config.project, config.workspace, config.scene, run_label);
  // The orbit of the default eye (1.6, 1.15, 2.6) around the origin.
  EditorOrbitCamera orbit;
  orbit.yaw = std::atan2(1.6f, 2.6f);
  orbit.pitch = std::asin(0.3525137f);
  orbit.distance = 3.2622845f;
  svc.host->reset_editor_orbit_camera(orbit);
  svc.host->reset_gizmo_commit_submit_state(0);
  svc.world->set_simulation_enabled(config.simulation_enabled);
  svc.world->set_ui_input_capabilities(config.touch_ui, false);
  svc.host->set_viewport(std::max(width, 1), std::max(height, 1));
  s.renderer_time_seconds = 0.0f;

  // The GPU layer. It comes before the capability query because on this platform
  // the device's limits are asked through it.
  sg_desc desc{};
  desc.buffer_pool_size = 2048;
  desc.image_pool_size = 2048;
  desc.sampler_pool_size = 256;
  desc.pipeline_pool_size = 128;
  desc.view_pool_size = 2048;
  desc.uniform_buffer_size = 8 * 1024 * 1024;
  desc.environment = environment;
  desc.logger.func = slog_func;
  desc.backend = gpu_backend;
  desc.recording = recording_desc;
  sg_setup(desc);

  // Capabilities, quality controller, surface GI and the first diagnostics snapshots.
  RendererCapabilities caps = query_sokol_platform_capabilities(environment);
  s.render_quality_controller.reset(caps);
  s.surface_gi.set_backend(make_sokol_ray_tracing_backend(environment));
  s.requested_global_illumination_mode = config.global_illumination_mode;
  s.requested_surface_patch_debug = config.surface_patch_debug;
  s.surface_gi.set_mode(config.global_illumination_mode);
  s.renderer_quality_level_snapshot = s.render_quality_controller.level();
  s.renderer_scene_scale_snapshot = s.render_quality_controller.settings().scene_resolution_scale;
  s.renderer_smoothed_frame_ms_snapshot = s.render_quality_controller.smoothed_frame_ms();
  s.renderer_hardware_ray_queries_available = caps.hardware_ray_queries_available;
  s.renderer_hardware_ray_queries_active = false;
  {
    std::lock_guard<std::mutex> lock(s.render_quality_diagnostics_mutex);
    s.render_quality_diagnostics_snapshot = s.render_quality_controller.diagnostics_json();
    s.surface_gi_diagnostics_snapshot = s.surface_gi.diagnostics_json();
  }

  // Texture capabilities and the pixel formats of every target.
  s.runtime_texture_capabilities = query_runtime_texture_capabilities();
  sg_environment env = sg_query_environment();
  s.framebuffer_color_format = env.defaults.color_format;
  s.framebuffer_depth_format = env.defaults.depth_format;
  s.framebuffer_sample_count = env.defaults.sample_count;
  RenderTargetFormats formats = select_render_target_formats(s.framebuffer_color_format);
  s.scene_color_format = formats.scene_color_format;
  s.shadow_color_format = formats.shadow_color_format;
  s.ambient_occlusion_color_format = formats.ambient_occlusion_color_format;

  // Audio output.
  svc.assets->clear_audio_output();
  saudio_desc audio{};
  audio.sample_rate = 48000;
  audio.num_channels = 2;
  audio.buffer_frames = 1024;
  audio.logger.func = slog_func;
  saudio_setup(audio);
  s.audio_initialized = saudio_isvalid();
  svc.assets->publish_audio_output_snapshot(s.audio_initialized ? std::max(saudio_sample_rate(), 1) : 48000);
  if (s.audio_initialized && !svc.assets->audio_producer_running()) svc.assets->start_audio_producer();

  // Immediate drawing and debug text.
  sgl_desc gl{};
  gl.max_vertices = 131072;
  gl.max_commands = 4096;
  gl.color_format = s.scene_color_format;
  gl.depth_format = s.framebuffer_depth_format;
  gl.sample_count = 1;
  gl.logger.func = slog_func;
  sgl_setup(gl);
  sgl_context_desc overlay{};
  overlay.max_vertices = 65536;
  overlay.max_commands = 4096;
  overlay.color_format = env.defaults.color_format;
  overlay.depth_format = env.defaults.depth_format;
  overlay.sample_count = env.defaults.sample_count;
  s.overlay_context = sgl_make_context(overlay);
  sdtx_desc text{};
  text.fonts[0] = sdtx_font_debug();
  text.logger.func = slog_func;
  sdtx_setup(text);

  // Pass actions.
  s.pass_action = {};
  s.pass_action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {0.03f, 0.035f, 0.045f, 1.0f}};
  s.pass_action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
  s.selection_mask_pass_action = {};
  s.selection_mask_pass_action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {0, 0, 0, 0}};
  s.selection_mask_pass_action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};

  // The pipeline catalogue.
  create_pipeline_catalogue(s);

  // Gizmo submitters and the streams.
  if (config.tool_mode) svc.host->start_gizmo_submit_workers();
  if (config.connect_at_start && !config.service_address.empty()) {
    svc.host->start_runtime_stream(config.service_address, config.scene, config.workspace);
    svc.host->start_tool_stream_if_needed(false);
    return;
  }
  std::lock_guard<std::mutex> lock(svc.host->state_mutex());
  svc.host->set_connection_status_locked("Searching for Nalvo authoring server...", "searching");
}

void sokol_renderer_shutdown() {
  RendererState& s = renderer_state();
  const RendererServices& svc = services();
  RendererStages& stages = renderer_stages();

  // Producers of work stop before the queues they feed go away.
  svc.host->clear_comment_mode();
  svc.host->stop_streams();
  svc.host->close_gizmo_submit_workers();
  bool submitters_joined = svc.host->join_gizmo_submit_workers(std::chrono::milliseconds(2000));
  svc.host->join_streams();
  if (submitters_joined) {
    svc.transport->shutdown_live_update_client();
  } else {
    // A submitter still blocked inside a call keeps using the client's channels: leave them.
    std::fprintf(stderr, "renderer shutdown: a gizmo submission is still running; the live-update client stays up\n");
  }
  s.surface_gi.shutdown();

  // Decode workers are joined before the GPU objects they feed are destroyed.
  if (svc.assets->decode_workers_started()) svc.assets->stop_decode_workers();
  stages.clear_ui_screen_cache();

  // Overlays, scene display, bloom, box selection.
  destroy_selection_overlay_resources(s.selection_outline);
  destroy_selection_overlay_resources(s.drop_hover_overlay);
  destroy_scene_display_targets();
  release(s.scene_display_pipeline);
  release(s.scene_display_shader);
  destroy_bloom_targets();
  release(s.bloom_filter_pipeline);
  release(s.bloom_filter_shader);
  release(s.scene_display_sampler);
  release(s.box_select_vertex_buffer);
  s.box_select_vertex_buffer_capacity = 0;
  release(s.box_select_pipeline);
  release(s.box_select_shader);

  // Text, immediate-drawing pipelines and the overlay context, frame buffers.
  stages.release_box_select_and_text();
  release(s.gizmo_pipeline);
  if (s.screen_overlay_pipeline.id != 0) {
    sgl_context previous = sgl_get_context();
    sgl_set_context(s.overlay_context);
    release(s.screen_overlay_pipeline);
    sgl_set_context(previous);
  }
  release_context(s.overlay_context);
  release_framebuffer_scene_pipelines(s);
  release(s.world_pipeline);
  release(s.dynamic_world_lit_vertex_buffer);
  s.dynamic_world_lit_vertex_capacity = 0;
  release(s.shadow_map_vertex_buffer);
  s.shadow_map_vertex_capacity = 0;
  release_instance_buffer();
  release_instanced_pipelines(s);

  // Retained meshes, picking, textures, material textures.
  stages.release_retained_meshes();
  stages.shutdown_gpu_pick_backend();
  destroy_gpu_picking_resources();
  stages.release_textures();
  for (sg_view& v : s.material_textures.views) release(v);
  for (sg_image& i : s.material_textures.images) release(i);
  release(s.material_textures.sampler);
  release(s.material_textures.single_texel_sampler);

  // Ambient occlusion.
  AmbientOcclusionResources& ao = s.ambient_occlusion;
  destroy_ambient_occlusion_targets();
  release(ao.fallback_texture);
  release(ao.fallback_image);
  release(ao.sampler);
  release(ao.denoise_pipeline);
  release(ao.denoise_shader);
  release(ao.evaluate_pipeline);
  release(ao.evaluate_shader);
  release(ao.retained_indexed_geometry_pipeline);
  release(ao.retained_geometry_pipeline);
  release(ao.skinned_indexed_geometry_pipeline);
  release(ao.skinned_geometry_pipeline);
  release(ao.skinned_geometry_shader);
  release(ao.geometry_pipeline);
  release(ao.geometry_shader);

  // Shadow map.
  destroy_shadow_map_targets();
  release(s.shadow_map.fallback_texture);
  release(s.shadow_map.fallback_image);
  release(s.shadow_map.sampler);
  release(s.shadow_map_pipeline);
  release(s.shadow_map_retained_pipeline);
  release(s.shadow_map_indexed_pipeline);
  release(s.shadow_map_skinned_pipeline);
  release(s.shadow_map_skinned_indexed_pipeline);
  release(s.shadow_map_skinned_shader);
  release(s.shadow_map_shader);

  // World-lit and mask pipelines and shaders.
  release_set(s.world_lit_decal_cutout);
  release_set(s.world_lit_decal_blend);
  release_set(s.world_lit_transparent);
  release_set(s.world_lit);
  for (auto& sets : s.world_lit_kind_sets) {
    for (WorldLitPipelineSet& set : sets) release_set(set);
  }
  for (sg_shader& shader : s.world_lit_kind_shaders) release(shader);
  for (sg_shader& shader : s.world_lit_kind_skinned_shaders) release(shader);
  s.world_lit_kind_tried = {};
  release(s.world_lit_skinned_shader);
  release(s.retained_mask_pipeline);
  release(s.retained_mask_indexed_pipeline);
  release(s.retained_mask_skinned_pipeline);
  release(s.retained_mask_skinned_indexed_pipeline);
  release(s.retained_mask_shader);
  release(s.retained_mask_skinned_shader);
  release(s.world_lit_shader);

  // Text and immediate drawing, audio, caches.
  sdtx_shutdown();
  sgl_shutdown();
  if (s.audio_initialized) {
    svc.assets->stop_audio_producer();
    svc.assets->clear_audio_output();
    saudio_shutdown();
    s.audio_initialized = false;
  }
  svc.assets->clear_asset_caches();
  svc.assets->clear_resource_tracking();

  // The GPU layer goes last.
  sg_shutdown();
  s.framebuffer_color_format = SG_PIXELFORMAT_BGRA8;
  s.scene_color_format = SG_PIXELFORMAT_RGBA16F;
  s.shadow_color_format = SG_PIXELFORMAT_R32F;
  s.ambient_occlusion_color_format = 0;
  s.framebuffer_sample_count = 1;

  // A profile taken after shutdown describes no renderer, as before the first start, so a
  // later start never reports the settings of the previous one.
  std::lock_guard<std::mutex> lock(s.render_quality_diagnostics_mutex);
  s.render_quality_diagnostics_snapshot.clear();
  s.surface_gi_diagnostics_snapshot = "{}";
}

bool ensure_material_texture_resources() {
  MaterialTextures& m = renderer_state().material_textures;
  auto complete = [&] {
    if (m.sampler.id == 0) return false;
    for (const sg_view& v : m.views)
      if (v.id == 0) return false;
    return true;
  };
  if (complete()) return true;
  struct Texel {
    const char* image_label;
    const char* view_label;
    uint8_t rgba[4];
  };
  static const Texel texels[5] = {
      {"vesk-material-white", "vesk-material-white-view", {255, 255, 255, 255}},
      {"vesk-material-loading-gray", "vesk-material-loading-gray-view", {128, 128, 128, 255}},
      {"vesk-material-transparent", "vesk-material-transparent-view", {0, 0, 0, 0}},
      {"vesk-material-flat-normal", "vesk-material-flat-normal-view", {128, 128, 255, 255}},
      {"vesk-material-black", "vesk-material-black-view", {0, 0, 0, 255}},
  };
  for (int i = 0; i < 5; ++i) {
    if (m.images[i].id != 0) continue;
    sg_image_desc d{};
    d.width = d.height = 1;
    d.pixel_format = SG_PIXELFORMAT_RGBA8;
    d.data.mip_levels[0] = {texels[i].rgba, 4};
    d.label = texels[i].image_label;
    m.images[i] = sg_make_image(d);
  }
  for (int i = 0; i < 5; ++i) {
    if (m.views[i].id != 0 || m.images[i].id == 0) continue;
    sg_view_desc v{};
    v.texture.image = m.images[i];
    v.label = texels[i].view_label;
    m.views[i] = sg_make_view(v);
  }
  if (m.sampler.id == 0) {
    sg_sampler_desc d{};
    d.min_filter = d.mag_filter = d.mipmap_filter = SG_FILTER_LINEAR;
    d.wrap_u = d.wrap_v = SG_WRAP_REPEAT;
    d.max_anisotropy = 4;
    d.label = "vesk-material-sampler";
    m.sampler = sg_make_sampler(d);
  }
  if (m.single_texel_sampler.id == 0) {
    sg_sampler_desc d{};
    d.min_filter = d.mag_filter = SG_FILTER_LINEAR;
    d.mipmap_filter = SG_FILTER_NEAREST;
    d.wrap_u = d.wrap_v = SG_WRAP_REPEAT;
    d.label = "vesk-material-single-texel-sampler";
    m.single_texel_sampler = sg_make_sampler(d);
  }
  return complete();
}

void destroy_gpu_picking_resources() {
  GpuPickingResources& p = renderer_state().gpu_picking;
  for (sg_view& v : p.attachment_views) release(v);
  for (sg_image& i : p.images) release(i);
  for (sg_pipeline& pl : p.pipelines) release(pl);
  for (sg_shader& sh : p.shaders) release(sh);
  p.target_width = p.target_height = 0;
}

void destroy_selection_overlay_targets(SelectionOutlineResources& r) {
  release(r.mask_texture);
  release(r.color_attachment);
  release(r.depth_attachment);
  release(r.color_image);
  release(r.depth_image);
  r.width = r.height = 0;
}

void destroy_selection_overlay_resources(SelectionOutlineResources& r) {
  destroy_selection_overlay_targets(r);
  release(r.outline_pipeline);
  release(r.outline_shader);
  release(r.fill_pipeline);
  release(r.fill_shader);
  release(r.sampler);
  release(r.mask_pipeline);
  release_context(r.mask_context);
}

void destroy_scene_display_targets() {
  SceneDisplayTargets& t = renderer_state().scene_display;
  release(t.color_texture);
  release(t.color_attachment);
  release(t.depth_attachment);
  release(t.color_image);
  release(t.depth_image);
  t.width = t.height = 0;
}

void destroy_bloom_targets() {
  BloomTargets& b = renderer_state().bloom;
  for (sg_view& v : b.attachment_views) release(v);
  for (sg_view& v : b.texture_views) release(v);
  for (sg_image& i : b.images) release(i);
  b.key_width = b.key_height = 0;
  b.level_count = 0;
  for (int i = 0; i < 4; ++i) b.level_width[i] = b.level_height[i] = 0;
  b.bloom_output_texture = {};
}

void destroy_ambient_occlusion_targets() {
  RendererState& s = renderer_state();
  s.current_ambient_occlusion_available = false;
  AmbientOcclusionResources& ao = s.ambient_occlusion;
  release(ao.geometry_attachment);
  release(ao.depth_attachment);
  release(ao.geometry_texture);
  release(ao.raw_attachment);
  release(ao.raw_texture);
  release(ao.filtered_attachment);
  release(ao.filtered_texture);
  release(ao.geometry_image);
  release(ao.depth_image);
  release(ao.raw_image);
  release(ao.filtered_image);
  ao.width = ao.height = 0;
}

void destroy_shadow_map_targets() {
  RendererState& s = renderer_state();
  s.shadow_map_content_valid = false;
  s.shadow_map_scene_signature = 0;
  ShadowMapResources& m = s.shadow_map;
  release(m.color_attachment);
  release(m.depth_attachment);
  release(m.color_texture);
  release(m.color_image);
  release(m.depth_image);
  m.size = 0;
}

}  // namespace nalvo::render
