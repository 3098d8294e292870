// The renderer on Mesa's software rasteriser without a display: every embedded shader passes
// the reference GLSL validator, the whole pipeline catalogue compiles and links, and a frame
// through the default stages reaches the drawable.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "frame_driver.h"
#include "platform/headless_context.h"
#include "renderer_fakes.h"
#include "shader_sources.h"

namespace nalvo::render {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/renderer-shaders-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(EmbeddedShaders, EveryShaderPassesTheReferenceValidator) {
  TempDir dir;
  ASSERT_GE(embedded_shaders().size(), 19u);
  // One run checks every file on its own (no linking across them) and names the failing ones.
  std::string command = GLSLANG_VALIDATOR;
  for (const EmbeddedShader& shader : embedded_shaders()) {
    std::filesystem::path file = dir.path() / shader.name;
    std::ofstream out(file);
    out << shader.source;
    command += " " + file.string();
  }
  command += " > " + (dir.path() / "log").string() + " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream log(dir.path() / "log");
  std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
}

class RendererOnGl : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    context_ = std::make_unique<HeadlessGlContext>(96, 64);
    install_renderer_services(fakes_.services());
    set_renderer_gpu_backend(SG_BACKEND_GLCORE);
    sokol_renderer_init(SokolRendererConfig{}, context_->environment(), 96, 64);
  }
  void TearDown() override {
    sokol_renderer_shutdown();
    context_.reset();
  }
  testing::FakeServices fakes_;
  std::unique_ptr<HeadlessGlContext> context_;
};

TEST_F(RendererOnGl, EveryCatalogueObjectIsMade) {
  RendererState& s = renderer_state();
  EXPECT_EQ(s.scene_color_format, SG_PIXELFORMAT_RGBA16F) << "llvmpipe renders half floats";
  EXPECT_EQ(s.shadow_color_format, SG_PIXELFORMAT_R32F);
  struct Named {
    const char* what;
    uint32_t id;
  };
  const Named objects[] = {
      {"scene display shader", s.scene_display_shader.id},
      {"bloom shader", s.bloom_filter_shader.id},
      {"box select shader", s.box_select_shader.id},
      {"world-lit shader", s.world_lit_shader.id},
      {"skinned world-lit shader", s.world_lit_skinned_shader.id},
      {"retained mask shader", s.retained_mask_shader.id},
      {"skinned mask shader", s.retained_mask_skinned_shader.id},
      {"shadow shader", s.shadow_map_shader.id},
      {"skinned shadow shader", s.shadow_map_skinned_shader.id},
      {"ao geometry shader", s.ambient_occlusion.geometry_shader.id},
      {"ao skinned geometry shader", s.ambient_occlusion.skinned_geometry_shader.id},
      {"ao evaluate shader", s.ambient_occlusion.evaluate_shader.id},
      {"ao denoise shader", s.ambient_occlusion.denoise_shader.id},
      {"scene display pipeline", s.scene_display_pipeline.id},
      {"bloom pipeline", s.bloom_filter_pipeline.id},
      {"box select pipeline", s.box_select_pipeline.id},
      {"world pipeline", s.world_pipeline.id},
      {"gizmo pipeline", s.gizmo_pipeline.id},
      {"screen overlay pipeline", s.screen_overlay_pipeline.id},
      {"retained mask pipelines", s.retained_mask_skinned_indexed_pipeline.id},
      {"shadow pipelines", s.shadow_map_skinned_indexed_pipeline.id},
      {"ao evaluate pipeline", s.ambient_occlusion.evaluate_pipeline.id},
      {"ao denoise pipeline", s.ambient_occlusion.denoise_pipeline.id},
      {"ao skinned pipeline", s.ambient_occlusion.skinned_indexed_geometry_pipeline.id},
      {"scene display sampler", s.scene_display_sampler.id},
      {"shadow fallback", s.shadow_map.fallback_texture.id},
      {"ao fallback", s.ambient_occlusion.fallback_texture.id},
  };
  for (const Named& o : objects) EXPECT_NE(o.id, 0u) << o.what;
  for (const WorldLitPipelineSet* set : {&s.world_lit, &s.world_lit_decal_cutout, &s.world_lit_decal_blend, &s.world_lit_transparent}) {
    for (sg_pipeline p : {set->dynamic, set->retained, set->indexed, set->skinned, set->skinned_indexed}) {
      EXPECT_NE(p.id, 0u);
    }
  }
  EXPECT_TRUE(ensure_material_texture_resources());
}

TEST_F(RendererOnGl, ShadersOutsideTheCatalogueLinkWithTheirPartners) {
  struct Pairing {
    const char* vertex;
    const char* fragment;
  };
  for (Pairing p : {Pairing{"20", "21"}, Pairing{"05", "22"}, Pairing{"05", "23"}, Pairing{"10", "13"}, Pairing{"12", "13"}}) {
    sg_shader_desc d{};
    d.vertex_func.source = shader_source(p.vertex);
    d.fragment_func.source = shader_source(p.fragment);
    sg_shader shader = sg_make_shader(d);
    EXPECT_NE(shader.id, 0u) << p.vertex << "+" << p.fragment;
    sg_destroy_shader(shader);
  }
}

TEST_F(RendererOnGl, AFrameThroughTheDefaultStagesClearsTheDrawable) {
  sg_pass pass{};
  pass.swapchain = context_->swapchain();
  for (int i = 0; i < 3; ++i) sokol_renderer_draw_to_pass(pass, 96, 64, 1.0f / 60.0f);
  std::vector<uint8_t> pixels = context_->read_drawable();
  // The pass action's clear colour (0.03, 0.035, 0.045).
  for (size_t i : {size_t{0}, pixels.size() / 2, pixels.size() - 4}) {
    i -= i % 4;
    EXPECT_NEAR(pixels[i], 8, 1);
    EXPECT_NEAR(pixels[i + 1], 9, 1);
    EXPECT_NEAR(pixels[i + 2], 11, 1);
  }
  EXPECT_EQ(renderer_state().renderer_frame_index, 3u);
}

}  // namespace
}  // namespace nalvo::render
