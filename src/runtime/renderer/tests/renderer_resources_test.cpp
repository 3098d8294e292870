// Set-up and teardown on the recording backend with faked device capabilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline_catalogue.h"
#include "platform/gfx.h"
#include "renderer_fakes.h"
#include "renderer_resources.h"

namespace nalvo::render {
namespace {

using testing::FakeServices;

// Drives the renderer's real set-up and shutdown and then inspects three sources: the renderer's
// global state, the GPU commands and descriptors kept by the recording backend, and the event log
// of the fake services. The fixture starts from a device that can do nearly everything, and a test
// takes capabilities away before calling init(), because the renderer picks its formats there.
// Recorded commands and logged events pile up from set-up onwards, so tests that count or order
// them clear the records first. Two tests need no running renderer and check plain functions: the
// decode worker count and the shader descriptors.
sg_recording_desc full_device() {
  sg_recording_desc d{};
  d.use_pixel_formats = true;
  // Starts at R8, so the enum entries before it keep their zeroed, unsupported description. The
  // initialiser below is positional: its order has to match the field order of the struct.
  for (int f = SG_PIXELFORMAT_R8; f < _SG_PIXELFORMAT_NUM; ++f) {
    // Relies on the enum order: every format from BC4_R up to the end is treated as compressed,
    // which makes it sampleable but not renderable. Depth formats can be sampled and rendered but
    // not filtered or blended.
    bool compressed = f >= SG_PIXELFORMAT_BC4_R;
    bool depth = f == SG_PIXELFORMAT_DEPTH || f == SG_PIXELFORMAT_DEPTH_STENCIL;
    d.pixel_formats[f] = {true, !depth, !compressed, !compressed && !depth, !compressed, depth, compressed, 4};
  }
  d.max_image_size_2d = 8192;
  return d;
}

// The window's colour format matters to the fallback test: BGRA8 here is also the scene format
// expected when RGBA16F cannot be both rendered and sampled.
sg_environment window_environment() {
  sg_environment env{};
  env.defaults.color_format = SG_PIXELFORMAT_BGRA8;
  env.defaults.depth_format = SG_PIXELFORMAT_DEPTH_STENCIL;
  env.defaults.sample_count = 1;
  return env;
}

// Pairs each init() with exactly one shutdown. The recording backend is given the address of
// device_, so the description is a member and lives as long as the renderer does.
class RendererResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before the renderer opens audio. The dummy driver lets SDL start without sound
    // hardware, and the last argument replaces a value already in the environment.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    install_renderer_services(fakes_.services());
    device_ = full_device();
  }
  void TearDown() override {
    // Covers tests that leave the renderer running, including those that return early from a
    // failed ASSERT. The flag stops a second shutdown after a test has called shutdown() itself,
    // and skips it where init() never ran.
    if (initialized_) sokol_renderer_shutdown();
    set_renderer_gpu_backend(SG_BACKEND_GLCORE);
  }
  // Selects the backend before initialising, since the renderer creates its GPU objects during
  // set-up. It does not check for a running renderer, so a test that calls it repeatedly needs
  // shutdown() in between.
  void init(const SokolRendererConfig& config = {}) {
    set_renderer_gpu_backend(SG_BACKEND_RECORDING, &device_);
    initialize_renderer(config, window_environment(), 800, 600);
    initialized_ = true;
  }
  void shutdown() {
    sokol_renderer_shutdown();
    initialized_ = false;
  }
  // Reads back the descriptor the pipeline was made with. An unknown handle marks the test as
  // failed but still returns a zeroed descriptor, so the checks that follow run on.
  sg_pipeline_desc pipeline(sg_pipeline p) {
    sg_pipeline_desc d{};
    EXPECT_TRUE(sg_recording_pipeline_desc(p, d));
    return d;
  }

  FakeServices fakes_;
  sg_recording_desc device_{};
  bool initialized_ = false;
};

TEST_F(RendererResources, TargetFormatsFallBackWithTheDevice) {
  // ao_flag is compared with ambient_occlusion_color_format, which holds a flag and not a pixel
  // format: 0 goes with an RGBA16F geometry pass and 1 with RGBA8.
  struct Case {
    const char* what;
    bool half_render, half_sample, r32f_render;
    sg_pixel_format scene, shadow;
    uint8_t ao_flag;
  };
  // The scene needs RGBA16F both renderable and sampleable, while the shadow map tries R32F first.
  // In the last row RGBA16F can be rendered but not sampled, so the scene drops to BGRA8 and
  // ambient occlusion to RGBA8, yet the shadow map keeps R32F. In the third row neither float
  // format can be rendered and the shadow map ends at RGBA8.
  const Case cases[] = {
      {"everything", true, true, true, SG_PIXELFORMAT_RGBA16F, SG_PIXELFORMAT_R32F, 0},
      {"no R32F target", true, true, false, SG_PIXELFORMAT_RGBA16F, SG_PIXELFORMAT_RGBA16F, 0},
      {"no float targets", false, true, false, SG_PIXELFORMAT_BGRA8, SG_PIXELFORMAT_RGBA8, 1},
      {"RGBA16F not sampleable", true, false, true, SG_PIXELFORMAT_BGRA8, SG_PIXELFORMAT_R32F, 1},
  };
  for (const Case& c : cases) {
    // Starts again from the full device so that a capability removed for one row does not carry
    // over to the next.
    device_ = full_device();
    device_.pixel_formats[SG_PIXELFORMAT_RGBA16F].render = c.half_render;
    device_.pixel_formats[SG_PIXELFORMAT_RGBA16F].sample = c.half_sample;
    device_.pixel_formats[SG_PIXELFORMAT_R32F].render = c.r32f_render;
    init();
    RendererState& s = renderer_state();
    EXPECT_EQ(s.scene_color_format, c.scene) << c.what;
    EXPECT_EQ(s.shadow_color_format, c.shadow) << c.what;
    EXPECT_EQ(s.ambient_occlusion_color_format, c.ao_flag) << c.what;
    // The pipelines are made in the chosen formats.
    EXPECT_EQ(pipeline(s.world_lit.dynamic).colors[0].pixel_format, c.scene) << c.what;
    EXPECT_EQ(pipeline(s.bloom_filter_pipeline).colors[0].pixel_format, c.scene) << c.what;
    EXPECT_EQ(pipeline(s.shadow_map_pipeline).colors[0].pixel_format, c.shadow) << c.what;
    EXPECT_EQ(pipeline(s.ambient_occlusion.geometry_pipeline).colors[0].pixel_format,
              c.ao_flag ? SG_PIXELFORMAT_RGBA8 : SG_PIXELFORMAT_RGBA16F) << c.what;
    // The fallback image stands in for the shadow map, so it has to follow the chosen shadow
    // format too.
    sg_image_desc fallback{};
    ASSERT_TRUE(sg_recording_image_desc(s.shadow_map.fallback_image, fallback)) << c.what;
    EXPECT_EQ(fallback.pixel_format, c.shadow) << c.what;
    shutdown();
  }
}

TEST_F(RendererResources, TextureCapabilitiesCountPairsOnlyWhenBothSampleable) {
  // Only one format of each family is switched off. Losing the sRGB half is enough to clear bc7,
  // and losing ETC2_RGBA8 clears etc2, while bc5 and eac stay set because their own formats are
  // untouched.
  device_.pixel_formats[SG_PIXELFORMAT_BC7_SRGBA].sample = false;
  device_.pixel_formats[SG_PIXELFORMAT_ETC2_RGBA8].sample = false;
  device_.pixel_formats[SG_PIXELFORMAT_BC4_R].sample = false;
  device_.max_image_size_2d = 2048;
  init();
  const RuntimeTextureCapabilities& c = renderer_state().runtime_texture_capabilities;
  EXPECT_EQ(c.srgb_supported, 1);
  EXPECT_EQ(c.always_one, 1);
  EXPECT_EQ(c.astc_4x4, 1);
  EXPECT_EQ(c.always_zero, 0);
  EXPECT_EQ(c.bc7, 0) << "sRGB half missing";
  EXPECT_EQ(c.bc5, 1);
  EXPECT_EQ(c.bc4, 0);
  EXPECT_EQ(c.etc2, 0);
  EXPECT_EQ(c.eac, 1);
  EXPECT_EQ(c.max_texture_dimension, 2048);
  // The mip limit stays at 16 although a full chain from 2048 down to 1 has only 12 levels.
  EXPECT_EQ(c.max_mip_count, 16);
  EXPECT_EQ(renderer_state().render_quality_controller.settings().shadow_map_size, 2048u);
}

TEST(RendererDecodeWorkers, CountFollowsTheProcessors) {
  // The expected values follow processors minus two, held between 1 and 8: 6 gives 4, 10 gives 8,
  // 16 is capped at 8, and 0 to 3 all give 1, so there is never a set-up without a worker.
  const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 4}, {10, 8}, {16, 8}};
  for (auto [processors, workers] : cases) EXPECT_EQ(decode_worker_count(processors), workers) << processors;
}

// Asking to connect is not enough to open a stream: without an address the renderer only reports
// that it is searching. The gizmo workers stay off as well, because tool mode is not set.
TEST_F(RendererResources, SetUpWithoutAddressSearchesForTheServer) {
  SokolRendererConfig config;
  config.connect_at_start = true;  // but no address
  config.touch_ui = true;
  config.simulation_enabled = true;
  config.global_illumination_mode = GlobalIlluminationMode::Medium;
  init(config);
  auto& log = fakes_.log;
  EXPECT_EQ(log.events.front(), "clear_comment_mode");
  EXPECT_FALSE(log.has("start_runtime_stream"));
  EXPECT_FALSE(log.has("start_gizmo_submit_workers"));
  EXPECT_EQ(fakes_.host.status_text, "Searching for Nalvo authoring server...");
  EXPECT_EQ(fakes_.host.status_code, "searching");
  // The label is the client id, a dash and a further part. With no id the dash comes first, and
  // the size check below proves that something follows it.
  EXPECT_EQ(fakes_.host.run_label.substr(0, 1), "-") << "an empty client id leaves the dash first";
  EXPECT_GT(fakes_.host.run_label.size(), 1u);
  EXPECT_NEAR(fakes_.host.orbit.distance, 3.2622845f, 1e-6f);
  EXPECT_NEAR(fakes_.host.orbit.yaw, 0.5516549f, 1e-5f);
  EXPECT_TRUE(fakes_.world.simulation);
  EXPECT_TRUE(fakes_.world.touch_ui);
  EXPECT_EQ(fakes_.host.viewport_width, 800);
  // The exact number depends on the machine running the test, so only the lower bound is checked.
  EXPECT_GE(fakes_.assets.workers, 1);
  EXPECT_EQ(fakes_.assets.sample_rate, 48000);
  EXPECT_TRUE(fakes_.assets.producer) << "the dummy audio driver comes up";
  RendererState& s = renderer_state();
  // The requested mode is kept even when no backend can carry it out; availability is reported
  // separately.
  EXPECT_EQ(s.surface_gi.mode(), GlobalIlluminationMode::Medium);
  EXPECT_FALSE(s.surface_gi.backend_available());
  EXPECT_EQ(s.pass_action.colors[0].clear_value.g, 0.035f);
  EXPECT_EQ(s.selection_mask_pass_action.colors[0].clear_value.a, 0.0f);
  EXPECT_NE(s.overlay_context.id, 0u);
  EXPECT_NE(s.screen_overlay_pipeline.id, 0u);
  // The snapshot strings are read under their mutex. The guard ends with the test body, so it is
  // released before TearDown shuts the renderer down.
  std::lock_guard<std::mutex> lock(s.render_quality_diagnostics_mutex);
  EXPECT_NE(s.render_quality_diagnostics_snapshot.find("\"backend\":\"opengl\""), std::string::npos);
  EXPECT_NE(s.surface_gi_diagnostics_snapshot.find("\"mode\":\"medium\""), std::string::npos);
}

TEST_F(RendererResources, SetUpWithAddressStartsTheStreamsAndToolWorkers) {
  SokolRendererConfig config;
  config.connect_at_start = true;
  config.service_address = "127.0.0.1:50051";
  config.client_id = "linux-player-1";
  config.tool_mode = true;
  init(config);
  EXPECT_TRUE(fakes_.log.has("start_runtime_stream"));
  EXPECT_TRUE(fakes_.log.has("start_tool_stream_if_needed"));
  // The submit workers have to be running before the stream starts.
  EXPECT_LT(fakes_.log.index_of("start_gizmo_submit_workers"), fakes_.log.index_of("start_runtime_stream"));
  EXPECT_TRUE(fakes_.host.status_text.empty());
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(fakes_.host.run_label.rfind("linux-player-1-", 0), 0u);
}

TEST_F(RendererResources, TeardownRunsInOrderAndReleasesEverything) {
  SokolRendererConfig config;
  config.tool_mode = true;
  init(config);
  // These textures are made on demand, so they are requested here to give teardown something to
  // release; their labels appear in the order list below.
  ASSERT_TRUE(ensure_material_texture_resources());
  // Set-up logs clear_comment_mode too, so its entries must go before the order is checked. The
  // GPU record is cleared for the same reason: only commands from teardown should remain.
  fakes_.log.events.clear();
  sg_recording_clear();
  shutdown();

  const auto& log = fakes_.log;
  // Threads are told to stop before they are joined, and the client goes only after both the
  // submit workers and the streams have been joined. Other events may fall between these.
  std::vector<std::string> order = {"clear_comment_mode",        "stop_streams",          "close_gizmo_submit_workers",
                                    "join_gizmo_submit_workers", "join_streams",          "shutdown_live_update_client",
                                    "stop_decode_workers",       "stop_audio_producer",   "clear_audio_output",
                                    "clear_asset_caches",        "clear_resource_tracking"};
  // Comparing neighbours is enough, since the order carries over along the list.
  for (size_t i = 1; i < order.size(); ++i) {
    ASSERT_TRUE(log.has(order[i])) << order[i];
    EXPECT_LT(log.index_of(order[i - 1]), log.index_of(order[i])) << order[i - 1] << " before " << order[i];
  }
  EXPECT_EQ(fakes_.assets.gpu_destroys_before_stop, 0) << "decode workers stop before GPU objects go";

  std::vector<std::string> destroyed;
  size_t shutdown_at = 0;
  const auto& commands = sg_recording_commands();
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto& c = commands[i];
    // Uses the destroy kinds as one contiguous enum range, running from buffer to view. A new
    // destroy kind has to lie inside it to be seen here.
    if (c.kind >= SG_RECORD_DESTROY_BUFFER && c.kind <= SG_RECORD_DESTROY_VIEW) destroyed.push_back(c.label);
    if (c.kind == SG_RECORD_SHUTDOWN) shutdown_at = i;
  }
  // If nothing was recorded, size() - 1 wraps to the largest size_t and still differs from the
  // initial 0, so an empty record fails.
  ASSERT_EQ(shutdown_at, commands.size() - 1) << "the GPU layer shuts down last";
  // Gives the index of the first destroyed object with this label, or -1. Callers must rule out -1
  // first, as it would compare as earlier than everything.
  auto position = [&](const std::string& label) {
    for (size_t i = 0; i < destroyed.size(); ++i)
      if (destroyed[i] == label) return static_cast<int>(i);
    return -1;
  };
  // A selection, not the full list. Users go before what they use: the white view before its
  // image, pipelines before their shaders, and the world-lit shader after all the others named.
  const std::vector<std::string> label_order = {
      "nalvo-scene-display-pipeline",           "nalvo-bloom-filter-pipeline",
      "nalvo-scene-display-sampler",            "nalvo-box-select-pipeline",
      "vesk-material-white-view",               "vesk-material-white",
      "vesk-material-sampler",                  "nalvo-ambient-occlusion-fallback-texture",
      "nalvo-ambient-occlusion-sampler",        "nalvo-ambient-occlusion-denoise-pipeline",
      "nalvo-ambient-occlusion-geometry-shader", "nalvo-shadow-map-fallback-texture",
      "nalvo-shadow-map-sampler",               "vesk-shadow-map-gpu-skinned-shader",
      "nalvo-shadow-map-shader",                "vesk-world-lit-decal-cutout-pipeline",
      "vesk-world-lit-transparent-skinned-indexed-pipeline", "nalvo-world-lit-pipeline",
      "vesk-world-lit-gpu-skinned-shader",      "vesk-retained-mask-pipeline",
      "nalvo-world-lit-shader",
  };
  for (size_t i = 0; i < label_order.size(); ++i) {
    ASSERT_GE(position(label_order[i]), 0) << label_order[i];
    if (i > 0) {
      EXPECT_LT(position(label_order[i - 1]), position(label_order[i])) << label_order[i];
    }
  }
  // Only the layers' own objects remain for their shutdowns; nothing of the renderer is left
  // for the GPU layer to sweep up.
  int world_lit_shader = position("nalvo-world-lit-shader");
  // The cast is sound because the loop above has already asserted that the label was found; a -1
  // would wrap round and start the scan at 0.
  for (size_t i = static_cast<size_t>(world_lit_shader) + 1; i < destroyed.size(); ++i) {
    EXPECT_TRUE(destroyed[i].rfind("sgl-", 0) == 0 || destroyed[i].rfind("sdtx-", 0) == 0) << destroyed[i];
  }
  // The loop above also passes when nothing follows the shader. This one demands that the very
  // last object destroyed belongs to one of the two layers, so their shutdowns must really have
  // run.
  size_t sdtx_last = 0;
  for (size_t i = 0; i < destroyed.size(); ++i)
    if (destroyed[i].rfind("sdtx-", 0) == 0 || destroyed[i].rfind("sgl-", 0) == 0) sdtx_last = i;
  EXPECT_EQ(sdtx_last, destroyed.size() - 1);

  RendererState& s = renderer_state();
  EXPECT_EQ(s.framebuffer_color_format, SG_PIXELFORMAT_BGRA8);
  EXPECT_EQ(s.scene_color_format, SG_PIXELFORMAT_RGBA16F);
  EXPECT_EQ(s.shadow_color_format, SG_PIXELFORMAT_R32F);
  // An id of 0 is the invalid handle in sokol_gfx, so these show that the state no longer refers
  // to destroyed objects.
  EXPECT_EQ(s.world_lit.dynamic.id, 0u);
  EXPECT_EQ(s.material_textures.sampler.id, 0u);
  EXPECT_EQ(s.overlay_context.id, 0u);
  EXPECT_FALSE(s.audio_initialized);
  EXPECT_EQ(s.surface_gi.mode(), GlobalIlluminationMode::Off);
}

// When the join of the submit workers fails, the client is left running because a submitter may
// still be using it. The rest of teardown goes on, as the stopped decode workers show.
TEST_F(RendererResources, BlockedSubmitterKeepsTheLiveUpdateClient) {
  init();
  fakes_.host.submitters_join = false;
  fakes_.log.events.clear();
  shutdown();
  EXPECT_TRUE(fakes_.log.has("join_gizmo_submit_workers"));
  EXPECT_FALSE(fakes_.log.has("shutdown_live_update_client"));
  EXPECT_TRUE(fakes_.log.has("stop_decode_workers"));
}

TEST_F(RendererResources, CatalogueStatesFollowTheTable) {
  init();
  RendererState& s = renderer_state();
  // One row of expected fixed-function state. src_rgb is compared only when blending is on, and
  // bias stands for both the constant and the slope-scaled depth bias.
  struct Expect {
    sg_pipeline pipeline;
    const char* label;
    sg_cull_mode cull;
    sg_compare_func compare;
    bool depth_write;
    bool blend;
    sg_blend_factor src_rgb;
    float bias;
    sg_index_type index;
  };
  // Rows are chosen to differ in one respect at a time where possible. Decals do not write depth
  // and are biased by -1, cutout decals do not blend, and transparent surfaces blend with a source
  // factor of ONE where decals and opaque variants use SRC_ALPHA.
  const Expect table[] = {
      {s.scene_display_pipeline, "nalvo-scene-display-pipeline", SG_CULLMODE_NONE, SG_COMPAREFUNC_ALWAYS, false, false, SG_BLENDFACTOR_ONE, 0, SG_INDEXTYPE_NONE},
      {s.box_select_pipeline, "nalvo-box-select-pipeline", SG_CULLMODE_NONE, SG_COMPAREFUNC_ALWAYS, false, true, SG_BLENDFACTOR_SRC_ALPHA, 0, SG_INDEXTYPE_NONE},
      {s.world_lit.dynamic, "nalvo-world-lit-pipeline", SG_CULLMODE_BACK, SG_COMPAREFUNC_LESS_EQUAL, true, true, SG_BLENDFACTOR_SRC_ALPHA, 0, SG_INDEXTYPE_NONE},
      {s.world_lit.indexed, "nalvo-world-lit-indexed-pipeline", SG_CULLMODE_BACK, SG_COMPAREFUNC_LESS_EQUAL, true, true, SG_BLENDFACTOR_SRC_ALPHA, 0, SG_INDEXTYPE_UINT32},
      {s.world_lit_decal_cutout.skinned, "vesk-world-lit-decal-cutout-skinned-pipeline", SG_CULLMODE_BACK, SG_COMPAREFUNC_LESS_EQUAL, false, false, SG_BLENDFACTOR_ONE, -1.0f, SG_INDEXTYPE_NONE},
      {s.world_lit_decal_blend.retained, "vesk-world-lit-decal-blend-pipeline", SG_CULLMODE_BACK, SG_COMPAREFUNC_LESS_EQUAL, false, true, SG_BLENDFACTOR_SRC_ALPHA, -1.0f, SG_INDEXTYPE_NONE},
      {s.world_lit_transparent.skinned_indexed, "vesk-world-lit-transparent-skinned-indexed-pipeline", SG_CULLMODE_BACK, SG_COMPAREFUNC_LESS_EQUAL, false, true, SG_BLENDFACTOR_ONE, 0, SG_INDEXTYPE_UINT32},
      {s.retained_mask_skinned_indexed_pipeline, "vesk-retained-gpu-skinned-mask-indexed-pipeline", SG_CULLMODE_BACK, SG_COMPAREFUNC_LESS_EQUAL, true, false, SG_BLENDFACTOR_ONE, 0, SG_INDEXTYPE_UINT32},
      {s.shadow_map_pipeline, "nalvo-shadow-map-pipeline", SG_CULLMODE_BACK, SG_COMPAREFUNC_LESS_EQUAL, true, false, SG_BLENDFACTOR_ONE, 0, SG_INDEXTYPE_NONE},
      {s.ambient_occlusion.evaluate_pipeline, "nalvo-ambient-occlusion-evaluate-pipeline", SG_CULLMODE_NONE, SG_COMPAREFUNC_ALWAYS, false, false, SG_BLENDFACTOR_ONE, 0, SG_INDEXTYPE_NONE},
  };
  for (const Expect& e : table) {
    sg_pipeline_desc d = pipeline(e.pipeline);
    EXPECT_STREQ(d.label, e.label);
    EXPECT_EQ(d.cull_mode, e.cull) << e.label;
    // Winding only has an effect when faces are culled, so it is left unchecked for the
    // full-screen style rows.
    if (e.cull == SG_CULLMODE_BACK) {
      EXPECT_EQ(d.face_winding, SG_FACEWINDING_CCW) << e.label;
    }
    EXPECT_EQ(d.depth.compare, e.compare) << e.label;
    EXPECT_EQ(d.depth.write_enabled, e.depth_write) << e.label;
    EXPECT_EQ(d.colors[0].blend.enabled, e.blend) << e.label;
    if (e.blend) {
      EXPECT_EQ(d.colors[0].blend.src_factor_rgb, e.src_rgb) << e.label;
    }
    EXPECT_EQ(d.depth.bias, e.bias) << e.label;
    EXPECT_EQ(d.depth.bias_slope_scale, e.bias) << e.label;
    EXPECT_EQ(d.index_type, e.index) << e.label;
  }
  // This pass has no depth attachment at all, which goes further than the disabled depth writes in
  // the table.
  EXPECT_EQ(pipeline(s.ambient_occlusion.evaluate_pipeline).depth.pixel_format, SG_PIXELFORMAT_NONE);
  // Skinned vertices come from two buffers, with the 32-byte and 16-byte strides checked here.
  // Dynamic vertices use a single 80-byte one, where attribute 5 starts at 64 and has the last 16
  // bytes.
  sg_pipeline_desc retained = pipeline(s.world_lit.skinned);
  EXPECT_EQ(retained.layout.buffers[0].stride, 32);
  EXPECT_EQ(retained.layout.buffers[1].stride, 16);
  EXPECT_EQ(retained.layout.attrs[6].format, SG_VERTEXFORMAT_USHORT4);
  EXPECT_EQ(retained.layout.attrs[4].format, SG_VERTEXFORMAT_HALF2);
  sg_pipeline_desc dynamic = pipeline(s.world_lit.dynamic);
  EXPECT_EQ(dynamic.layout.buffers[0].stride, 80);
  EXPECT_EQ(dynamic.layout.attrs[5].offset, 64);
  // An invalid format marks an unused attribute, so the shadow pass reads at most the first four.
  EXPECT_EQ(pipeline(s.shadow_map_pipeline).layout.attrs[4].format, SG_VERTEXFORMAT_INVALID);
  sg_sampler_desc sampler{};
  ASSERT_TRUE(sg_recording_sampler_desc(s.scene_display_sampler, sampler));
  EXPECT_EQ(sampler.min_filter, SG_FILTER_LINEAR);
  EXPECT_EQ(sampler.mipmap_filter, SG_FILTER_NEAREST);
  EXPECT_EQ(sampler.wrap_u, SG_WRAP_CLAMP_TO_EDGE);
}

// Builds descriptors without starting the renderer, so TearDown has no shutdown to do. These slots
// must agree with the shader sources, which is why they are pinned one by one.
TEST_F(RendererResources, WorldLitBindingTable) {
  sg_shader_desc d = make_world_lit_shader_desc();
  EXPECT_STREQ(d.label, "nalvo-world-lit-shader");
  EXPECT_EQ(d.uniform_blocks[0].size, 1088u);
  EXPECT_EQ(d.uniform_blocks[0].stage, SG_SHADERSTAGE_VERTEX);
  // Metal numbers buffers separately for the vertex and fragment stages, so these two slots do not
  // compete.
  EXPECT_EQ(d.uniform_blocks[0].msl_buffer_n, 1);
  EXPECT_EQ(d.uniform_blocks[1].stage, SG_SHADERSTAGE_FRAGMENT);
  EXPECT_EQ(d.uniform_blocks[1].msl_buffer_n, 0);
  EXPECT_EQ(d.views[7].texture.stage, SG_SHADERSTAGE_NONE) << "slot 7 is not declared";
  EXPECT_EQ(d.samplers[7].stage, SG_SHADERSTAGE_NONE);
  // sokol_gfx requires an unfilterable float texture to be paired with a nonfiltering sampler.
  EXPECT_EQ(d.views[0].texture.sample_type, SG_IMAGESAMPLETYPE_UNFILTERABLE_FLOAT);
  EXPECT_EQ(d.samplers[1].sampler_type, SG_SAMPLERTYPE_NONFILTERING);
  EXPECT_EQ(d.samplers[2].sampler_type, SG_SAMPLERTYPE_FILTERING);
  int pairs = 0;
  for (const auto& p : d.texture_sampler_pairs) {
    // Unused entries of the fixed-size array have no stage and are not counted.
    if (p.stage == SG_SHADERSTAGE_NONE) continue;
    ++pairs;
    // Views from slot 9 upwards share the one filtering sampler in slot 2.
    if (p.view_slot >= 9) {
      EXPECT_EQ(p.sampler_slot, 2) << p.glsl_name;
    }
  }
  EXPECT_EQ(pairs, 14);
  EXPECT_STREQ(d.attrs[3].hlsl_sem_name, "TEXCOORD");
  EXPECT_EQ(d.attrs[3].hlsl_sem_index, 3);
  sg_shader_desc skinned = make_skinned_shader_desc(d, "x", "vesk-world-lit-gpu-skinned-shader");
  // The unsigned base type has to agree with the USHORT4 format that the skinned pipeline gives
  // attribute 6; integers are not converted to float on the way in.
  EXPECT_EQ(skinned.attrs[6].base_type, SG_SHADERATTRBASETYPE_UINT);
  EXPECT_STREQ(skinned.attrs[7].hlsl_sem_name, "BLENDWEIGHT");
  EXPECT_EQ(skinned.uniform_blocks[2].size, 48u);
  EXPECT_EQ(skinned.uniform_blocks[2].msl_buffer_n, 2);
}

TEST_F(RendererResources, MaterialTexturesAreMadeOnceAndCompleted) {
  init();
  // Drops the commands from set-up, so the counts below cover only what the call makes.
  sg_recording_clear();
  ASSERT_TRUE(ensure_material_texture_resources());
  int images = 0, views = 0, samplers = 0;
  for (const auto& c : sg_recording_commands()) {
    images += c.kind == SG_RECORD_MAKE_IMAGE;
    views += c.kind == SG_RECORD_MAKE_VIEW;
    samplers += c.kind == SG_RECORD_MAKE_SAMPLER;
  }
  EXPECT_EQ(images, 5);
  EXPECT_EQ(views, 5);
  EXPECT_EQ(samplers, 2) << "the material sampler and the one-texel sampler";
  MaterialTextures& m = renderer_state().material_textures;
  EXPECT_EQ(sg_query_label_view(m.views[3]), "vesk-material-flat-normal-view");
  sg_sampler_desc sd{};
  ASSERT_TRUE(sg_recording_sampler_desc(m.sampler, sd));
  EXPECT_EQ(sd.max_anisotropy, 4u);
  EXPECT_EQ(sd.wrap_u, SG_WRAP_REPEAT);
  // The one-texel sampler filters as the material sampler does within one level, without
  // blending levels or anisotropy.
  sg_sampler_desc single{};
  ASSERT_TRUE(sg_recording_sampler_desc(m.single_texel_sampler, single));
  EXPECT_EQ(single.min_filter, sd.min_filter);
  EXPECT_EQ(single.mag_filter, sd.mag_filter);
  EXPECT_EQ(single.wrap_u, sd.wrap_u);
  EXPECT_EQ(single.wrap_v, sd.wrap_v);
  EXPECT_EQ(single.mipmap_filter, SG_FILTER_NEAREST);
  // Both 0 and 1 mean no anisotropic filtering, so either is accepted.
  EXPECT_LE(single.max_anisotropy, 1u);
  // A lost view is made again; nothing else is.
  sg_destroy_view(m.views[1]);
  // The handle is cleared as well as destroyed, so the state shows the view as missing. The record
  // is cleared after that, which keeps the destroy out of the count: the single command left is
  // the new view, made on the image that still exists.
  m.views[1] = {};
  sg_recording_clear();
  ASSERT_TRUE(ensure_material_texture_resources());
  ASSERT_EQ(sg_recording_commands().size(), 1u);
  EXPECT_EQ(sg_recording_commands()[0].label, "vesk-material-loading-gray-view");
}

}  // namespace
}  // namespace nalvo::render
