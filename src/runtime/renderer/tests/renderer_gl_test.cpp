// The renderer on Mesa's software rasteriser without a display: every embedded shader passes
// the reference GLSL validator, the whole pipeline catalogue compiles and links, and a frame
// through the default stages reaches the drawable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "frame_driver.h"
#include "pipeline_catalogue.h"
#include "platform/headless_context.h"
#include "renderer_fakes.h"
#include "shader_sources.h"
#include "texture_cache.h"

namespace nalvo::render {
namespace {

// Owns a fresh directory for one test and deletes it with everything in it, also when an assertion
// ends the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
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
  // The lower bound keeps the test from passing on an empty or shortened list, for which the loop
  // below would check little or nothing.
  ASSERT_GE(embedded_shaders().size(), 19u);
  // One run checks every file on its own (no linking across them) and names the failing ones.
  std::string command = GLSLANG_VALIDATOR;
  for (const EmbeddedShader& shader : embedded_shaders()) {
    // The shader's own name becomes the file name, and its extension (.vert or .frag) tells the
    // validator which stage it is reading.
    std::filesystem::path file = dir.path() / shader.name;
    // The stream closes at the end of each round, so each file is complete on disk before the
    // validator runs.
    std::ofstream out(file);
    out << shader.source;
    command += " " + file.string();
  }
  // Error output is sent to the same log, so a failed expectation can print the validator's full
  // report.
  command += " > " + (dir.path() / "log").string() + " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream log(dir.path() / "log");
  std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;

  // The world-lit fragment shader is also built once per material kind.
  for (int kind = 0; kind < 8; ++kind) {
    // Reuses the file written above; the define alone selects the variant. Kinds 0 to 7 each get
    // their own run, so a failure names the kind.
    std::string kind_command = std::string(GLSLANG_VALIDATOR) + " -l -DWORLD_LIT_KIND=" + std::to_string(kind) + " " +
                               (dir.path() / "11_world_lit.frag").string() + " > " + (dir.path() / "kind-log").string() +
                               " 2>&1";
    int kind_status = std::system(kind_command.c_str());
    std::ifstream kind_log(dir.path() / "kind-log");
    std::string kind_output((std::istreambuf_iterator<char>(kind_log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kind_status, 0) << "kind " << kind << ": " << kind_output;
    EXPECT_EQ(kind_output.find("ERROR"), std::string::npos) << "kind " << kind << ": " << kind_output;
  }

  // The instanced variants of the world-lit, pick and shadow-map stages.
  for (const char* name : {"10_world_lit.vert", "11_world_lit.frag", "13_pick.frag", "14_shadow_map.vert"}) {
    // Each file is checked by itself with both defines set, here only for kind 1. The names must
    // match the embedded shader names exactly, since they are the names of the files written
    // above.
    std::string instanced_command = std::string(GLSLANG_VALIDATOR) + " -l -DWORLD_INSTANCED=1 -DWORLD_LIT_KIND=1 " +
                                    (dir.path() / name).string() + " > " + (dir.path() / "instanced-log").string() + " 2>&1";
    int instanced_status = std::system(instanced_command.c_str());
    std::ifstream instanced_log(dir.path() / "instanced-log");
    std::string instanced_output((std::istreambuf_iterator<char>(instanced_log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(instanced_status, 0) << name << ": " << instanced_output;
    EXPECT_EQ(instanced_output.find("ERROR"), std::string::npos) << name << ": " << instanced_output;
  }
}

// Gives each test a running renderer on a 96 x 64 GL context without a display. The order matters
// in both directions: the context, the services and the backend are in place before the renderer
// starts, and the renderer releases its GL objects while the context still exists. The fakes are a
// member, so they are still alive when TearDown calls into them through the renderer.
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
    // Must come before the context goes, since deleting GL objects needs a current context.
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
  // An id of 0 stands for an object that was not made. EXPECT rather than ASSERT lets one run list
  // all the missing objects by name.
  for (const Named& o : objects) EXPECT_NE(o.id, 0u) << o.what;
  // Four sets of five pipelines, 20 in all, one for each vertex path a world-lit draw can take.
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
  // The stages are looked up by their number prefix. Some are shared, 05 by two fragment shaders
  // and 13 by two vertex shaders, so a change to the outputs of 05 or the inputs of 13 has to fit
  // both partners.
  for (Pairing p : {Pairing{"20", "21"}, Pairing{"05", "22"}, Pairing{"05", "23"}, Pairing{"10", "13"}, Pairing{"12", "13"}}) {
    // Only the two sources are filled in, which is enough to see whether the pair compiles and
    // links.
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
  // Three frames rather than one, so the drawable is read after repeated use; the frame index
  // checked at the end must have gone up once per call.
  for (int i = 0; i < 3; ++i) sokol_renderer_draw_to_pass(pass, 96, 64, 1.0f / 60.0f);
  std::vector<uint8_t> pixels = context_->read_drawable();
  // The pass action's clear colour (0.03, 0.035, 0.045).
  for (size_t i : {size_t{0}, pixels.size() / 2, pixels.size() - 4}) {
    // Steps back to the red byte of the pixel, so that i, i + 1 and i + 2 are red, green and blue.
    i -= i % 4;
    // 0.03 x 255 = 7.65, 0.035 x 255 = 8.9 and 0.045 x 255 = 11.5, with one step of slack for
    // rounding.
    EXPECT_NEAR(pixels[i], 8, 1);
    EXPECT_NEAR(pixels[i + 1], 9, 1);
    EXPECT_NEAR(pixels[i + 2], 11, 1);
  }
  EXPECT_EQ(renderer_state().renderer_frame_index, 3u);
}

// The world uniforms as the shader block lays them out: 272 floats, std140.
struct WorldUniformBytes {
  float f[272] = {};
  // Takes the byte offset used in the shader block and writes one vec4 there, so offsets must be
  // multiples of 16 and at most 1072, which fills floats 268 to 271.
  void set(int offset, float x, float y, float z, float w) {
    f[offset / 4] = x;
    f[offset / 4 + 1] = y;
    f[offset / 4 + 2] = z;
    f[offset / 4 + 3] = w;
  }
};
// 272 floats of 4 bytes are 68 vec4s. The whole struct is uploaded as raw bytes, so any padding or
// extra member would shift or lengthen the block.
static_assert(sizeof(WorldUniformBytes) == 1088);

// A square scene colour target with its depth buffer, both released when it goes.
struct SceneTarget {
  sg_image colour{}, depth{};
  sg_view colour_view{}, depth_view{};
  explicit SceneTarget(int size) {
    const RendererState& s = renderer_state();
    sg_image_desc colour_desc{};
    colour_desc.usage.color_attachment = true;
    colour_desc.width = colour_desc.height = size;
    colour_desc.pixel_format = s.scene_color_format;
    colour = sg_make_image(colour_desc);
    // Copied from the colour description so that both images have the same size, as attachments of
    // one pass need. The usage is then cleared, or the depth image would also ask to be a colour
    // attachment.
    sg_image_desc depth_desc = colour_desc;
    depth_desc.usage = {};
    depth_desc.usage.depth_stencil_attachment = true;
    depth_desc.pixel_format = s.framebuffer_depth_format;
    depth = sg_make_image(depth_desc);
    sg_view_desc v{};
    v.color_attachment.image = colour;
    colour_view = sg_make_view(v);
    v = {};
    v.depth_stencil_attachment.image = depth;
    depth_view = sg_make_view(v);
  }
  // The views go before the images they refer to.
  ~SceneTarget() {
    sg_destroy_view(colour_view);
    sg_destroy_view(depth_view);
    sg_destroy_image(colour);
    sg_destroy_image(depth);
  }
  // A copy would hold the same four handles and destroy them a second time.
  SceneTarget(const SceneTarget&) = delete;
  SceneTarget& operator=(const SceneTarget&) = delete;
};

TEST_F(RendererOnGl, WorldLitPipelineDrawsWhereTheCameraSeesIt) {
  RendererState& s = renderer_state();
  ASSERT_TRUE(ensure_material_texture_resources());
  // Declared before the pass and kept to the end of the test, because the pixels are read from its
  // colour image after drawing.
  const SceneTarget target(64);
  const sg_image colour = target.colour;
  const sg_view colour_view = target.colour_view;
  const sg_view depth_view = target.depth_view;

  // Camera at the origin looking down -z, 90 degrees, unlit material, no model transform.
  WorldUniformBytes u;
  u.set(16, 1, 0, 0, 1);       // right, aspect
  u.set(32, 0, 1, 0, 1);       // up, tan(45 degrees)
  u.set(48, 0, 0, -1, 0.1f);   // forward, near
  u.set(64, 0.2f, 0.22f, 0.25f, 0);
  u.set(80, 100, 0, 1, 0);     // far, perspective
  // Offsets 96 to 144 hold a 4 x 4 identity and 160 to 192 a 3 x 3 one, whose rows are padded to
  // vec4 as std140 requires.
  u.set(96, 1, 0, 0, 0);
  u.set(112, 0, 1, 0, 0);
  u.set(128, 0, 0, 1, 0);
  u.set(144, 0, 0, 0, 1);
  u.set(160, 1, 0, 0, 0);
  u.set(176, 0, 1, 0, 0);
  u.set(192, 0, 0, 1, 0);
  u.set(208, 1, 1, 1, 1);      // material colour
  u.set(224, 2, 0.55f, 0, 0);  // unlit
  u.set(256, 1, 0, 0, 1);      // uv transform
  struct Vertex {
    float position[3], normal[3], color[4], material[4], uv[2], tangent[4];
  };
  // 20 floats. The buffer is uploaded as raw bytes, so the struct's size and field order must
  // match the vertex layout of the world-lit pipelines.
  static_assert(sizeof(Vertex) == 80);
  // With a 90 degree view, x and y are divided by the depth of 2. The first triangle then spans
  // pixels 16 to 48 in both directions; the second spans about 51 to 61 across and 3 to 16 down,
  // well inside the target, so only its winding can keep it from showing.
  auto vertex = [](float x, float y, float z) {
    return Vertex{{x, y, z}, {0, 0, 1}, {0.25f, 0.5f, 0.75f, 1}, {0, 0, 0, 0}, {0, 0}, {1, 0, 0, 1}};
  };
  // Counter-clockwise as the camera sees it, then a clockwise one to the right that is culled.
  const Vertex vertices[] = {vertex(-1, -1, -2), vertex(1, -1, -2), vertex(0, 1, -2),
                             vertex(1.2f, 1, -2), vertex(1.5f, 1.8f, -2), vertex(1.8f, 1, -2)};
  sg_buffer_desc bd{};
  bd.data = sg_range_of(vertices);
  sg_buffer buffer = sg_make_buffer(bd);

  sg_pass pass{};
  // Clearing alpha to 0 makes it a coverage mark: a pixel that still has alpha 0 at the end was
  // not drawn.
  pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {0, 0, 0, 0}};
  pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
  pass.attachments.colors[0] = colour_view;
  pass.attachments.depth_stencil = depth_view;
  sg_begin_pass(pass);
  sg_apply_pipeline(s.world_lit.dynamic);
  sg_bindings b{};
  b.vertex_buffers[0] = buffer;
  // Of the fallback views, 0 is white, 3 a flat normal and 4 black.
  const MaterialTextures& m = s.material_textures;
  b.views[0] = s.shadow_map.fallback_texture;
  b.views[1] = s.ambient_occlusion.fallback_texture;
  // White leaves a multiplied colour unchanged. The normal map slots 3, 10 and 13 get it too,
  // which does not matter here because an unlit surface does not use its normal.
  for (int slot : {2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14}) b.views[slot] = m.views[0];
  b.views[6] = m.views[4];  // no emission: black
  b.samplers[0] = s.shadow_map.sampler;
  b.samplers[1] = s.ambient_occlusion.sampler;
  for (int slot : {2, 3, 4, 5, 6, 8}) b.samplers[slot] = m.sampler;
  sg_apply_bindings(b);
  // The same block goes to both uniform slots, so the two shader stages see identical values.
  sg_apply_uniforms(0, sg_range_of(u));
  sg_apply_uniforms(1, sg_range_of(u));
  // Six vertices draw both triangles in a single call.
  sg_draw(0, 6, 1);
  sg_end_pass();
  sg_commit();

  std::vector<uint8_t> pixels;
  ASSERT_TRUE(sg_read_image_pixels(colour, 0, 0, 64, 64, pixels));
  // A pixel is read back as four floats, 16 bytes, with row 0 at the top. The alpha of pixel (32,
  // 12) is at byte (12 x 64 + 32) x 16 + 12 = 12812. memcpy is used because the byte vector holds
  // no float objects to point at.
  auto at = [&](int x, int y, int channel) {
    float value;
    std::memcpy(&value, &pixels[(static_cast<size_t>(y) * 64 + x) * 16 + channel * 4], sizeof(float));
    return value;
  };
  // The centre of the view is inside the triangle: the vertex colour, unlit.
  EXPECT_NEAR(at(32, 32, 0), 0.25f, 1e-3f);
  EXPECT_NEAR(at(32, 32, 1), 0.5f, 1e-3f);
  EXPECT_NEAR(at(32, 32, 2), 0.75f, 1e-3f);
  // Its apex (0, 1, -2) projects to y = 16: above it nothing is drawn.
  EXPECT_EQ(at(32, 12, 3), 0.0f);
  // The apex at height 1 and depth 2 gives (1 - 0.5) / 2 x 64 = 16, so rows 12 and 20 lie four
  // pixels to either side of it.
  EXPECT_GT(at(32, 20, 3), 0.5f);
  // The clockwise triangle around pixel (56, 5) is culled.
  EXPECT_EQ(at(56, 5, 3), 0.0f);

  sg_destroy_buffer(buffer);
}

// A layered surface whose first layer has full weight takes its colour from that layer's
// texture alone: white there lights the surface, black leaves only the faint specular of a
// dark dielectric, whatever the base texture holds.
TEST_F(RendererOnGl, LayeredSurfacesReadTheirLayerTextures) {
  RendererState& s = renderer_state();
  ASSERT_TRUE(ensure_material_texture_resources());
  const MaterialTextures& m = s.material_textures;
  // Draws the same layered surface in a fresh target with just the first layer's base texture
  // changed, and returns the red of the centre pixel. It returns -1 when the pixels cannot be
  // read, which the bounds at the end reject.
  auto centre_red = [&](sg_view layer_base) {
    const SceneTarget target(32);
    const sg_image colour = target.colour;
    const sg_view colour_view = target.colour_view;
    const sg_view depth_view = target.depth_view;

    WorldUniformBytes u;
    u.set(16, 1, 0, 0, 1);
    u.set(32, 0, 1, 0, 1);
    u.set(48, 0, 0, -1, 0.1f);
    u.set(64, 0.2f, 0.22f, 0.25f, 0);  // ambient, default light
    u.set(80, 100, 0, 1, 0);
    u.set(96, 1, 0, 0, 0);
    u.set(112, 0, 1, 0, 0);
    u.set(128, 0, 0, 1, 0);
    u.set(144, 0, 0, 0, 1);
    u.set(160, 1, 0, 0, 0);
    u.set(176, 0, 1, 0, 0);
    u.set(192, 0, 0, 1, 0);
    u.set(208, 1, 1, 1, 1);
    u.set(224, 3, 0.6f, 0, 0);  // layered, roughness 0.6, not metallic
    u.set(240, 0, 0, 0, 1);     // no emission, normal scale 1
    u.set(256, 1, 0, 0, 1);
    u.set(992, 1, 0, 1, 0);     // scalar textures as they are
    u.set(1024, 1, 1, 0, 0);    // layer uv transforms
    u.set(1040, 1, 1, 0, 0);
    u.set(1056, 1, 1, 0, 0);    // layer 1: normal scale 1, weight scale 1
    u.set(1072, 1, 0, 0, 0);    // layer 2: weight scale 0
    struct Vertex {
      float position[3], normal[3], color[4], material[4], uv[2], tangent[4];
    };
    auto vertex = [](float x, float y) {
      // The three vertices share uv (0.5, 0.5), so the surface samples each texture at a single
      // point and the result does not depend on which pixel is read.
      return Vertex{{x, y, -2}, {0, 0, 1}, {1, 0, 0, 1}, {0, 0, 0, 0}, {0.5f, 0.5f}, {1, 0, 0, 1}};
    };
    // At depth 2 the triangle reaches twice as far as the view at the bottom and at the apex, so
    // the centre pixel is well inside it.
    const Vertex vertices[] = {vertex(-4, -4), vertex(4, -4), vertex(0, 4)};
    sg_buffer_desc bd{};
    bd.data = sg_range_of(vertices);
    sg_buffer buffer = sg_make_buffer(bd);

    sg_pass pass{};
    pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {0, 0, 0, 0}};
    pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
    pass.attachments.colors[0] = colour_view;
    pass.attachments.depth_stencil = depth_view;
    sg_begin_pass(pass);
    sg_apply_pipeline(s.world_lit.dynamic);
    sg_bindings b{};
    b.vertex_buffers[0] = buffer;
    b.views[0] = s.shadow_map.fallback_texture;
    b.views[1] = s.ambient_occlusion.fallback_texture;
    // The base texture in slot 2 stays white in both runs. If the shader took its colour from
    // there, the black layer would come out as bright as the white one.
    for (int slot : {2, 4, 5, 8, 11, 12, 14}) b.views[slot] = m.views[0];
    for (int slot : {3, 10, 13}) b.views[slot] = m.views[3];  // flat normals
    b.views[6] = m.views[4];
    // The only input that differs between the two calls.
    b.views[9] = layer_base;
    b.samplers[0] = s.shadow_map.sampler;
    b.samplers[1] = s.ambient_occlusion.sampler;
    for (int slot : {2, 3, 4, 5, 6, 8}) b.samplers[slot] = m.sampler;  // the layers share slot 2
    sg_apply_bindings(b);
    sg_apply_uniforms(0, sg_range_of(u));
    sg_apply_uniforms(1, sg_range_of(u));
    sg_draw(0, 3, 1);
    sg_end_pass();
    sg_commit();

    std::vector<uint8_t> pixels;
    float red = -1;
    // The centre pixel (16, 16) starts at byte (16 x 32 + 16) x 16 = 8448, and red is its first
    // float.
    if (sg_read_image_pixels(colour, 0, 0, 32, 32, pixels)) std::memcpy(&red, &pixels[(16 * 32 + 16) * 16], sizeof(float));
    sg_destroy_buffer(buffer);
    return red;
  };
  const float white = centre_red(m.views[0]);
  const float black = centre_red(m.views[4]);
  // The limits are loose because they only have to tell which texture was read. The black case is
  // measured against the white one, so a change in overall brightness does not upset it.
  EXPECT_GT(white, 0.08f);
  EXPECT_GE(black, 0.0f);
  EXPECT_LT(black, 0.3f * white);
}

// The pipelines built for one material kind shade exactly as the general shader does when the
// uniforms give that kind: lit, physically based, unlit and layered, opaque and transparent,
// under a directional and a point light, with textures and layer weights that all take part.
TEST_F(RendererOnGl, KindPipelinesShadeLikeTheGeneralOne) {
  RendererState& s = renderer_state();
  ASSERT_TRUE(ensure_material_texture_resources());
  const MaterialTextures& m = s.material_textures;
  constexpr int kSize = 32;

  // A 2x2 colour texture, so the base colour varies over the surface.
  const uint8_t texels[16] = {255, 40, 40, 255, 40, 255, 40, 200, 40, 40, 255, 255, 230, 230, 60, 128};
  sg_image_desc texture_desc{};
  texture_desc.width = texture_desc.height = 2;
  texture_desc.pixel_format = SG_PIXELFORMAT_RGBA8;
  texture_desc.data.mip_levels[0] = sg_range_of(texels);
  sg_image texture = sg_make_image(texture_desc);
  sg_view_desc texture_view_desc{};
  texture_view_desc.texture.image = texture;
  sg_view texture_view = sg_make_view(texture_view_desc);
  ASSERT_NE(texture_view.id, 0u);

  // Draws one fixed scene with the given pipeline and returns it as floats, four per pixel. The
  // kind is also written into the uniforms, where the general shader reads it. An empty result
  // means that the pixels could not be read, and the size checks in the caller catch that.
  auto render = [&](sg_pipeline pipeline, int kind) {
    const SceneTarget target(kSize);
    const sg_image colour = target.colour;
    const sg_view colour_view = target.colour_view;
    const sg_view depth_view = target.depth_view;

    WorldUniformBytes u;
    u.set(16, 1, 0, 0, 1);
    u.set(32, 0, 1, 0, 1);
    u.set(48, 0, 0, -1, 0.1f);
    u.set(64, 0.2f, 0.22f, 0.25f, 2);  // ambient, two lights
    u.set(80, 100, 0, 1, 0);
    u.set(96, 1, 0, 0, 0);
    u.set(112, 0, 1, 0, 0);
    u.set(128, 0, 0, 1, 0);
    u.set(144, 0, 0, 0, 1);
    u.set(160, 1, 0, 0, 0);
    u.set(176, 0, 1, 0, 0);
    u.set(192, 0, 0, 1, 0);
    // The values from here on are kept away from 0 and 1 where possible, so that a factor left out
    // by one of the shaders changes the picture.
    u.set(208, 0.9f, 0.8f, 0.7f, 0.75f);
    u.set(224, static_cast<float>(kind), 0.45f, 0.35f, 0);
    u.set(240, 0.05f, 0.02f, 0, 1);    // emission, normal scale 1
    u.set(256, 1, 0, 0, 1);
    // A light takes three vec4s, 48 bytes, so light 0 starts at 608 and light 1 at 656. The count
    // of two is the last component at offset 64.
    u.set(608, 0, 0, 0, 1);            // light 0: directional
    u.set(624, 0.3f, 0.5f, 1, 0);
    u.set(640, 1, 0.9f, 0.8f, 2);
    u.set(656, 0.5f, 0.4f, -1.2f, 0);  // light 1: a point light near the surface
    u.set(672, 0, 0, 0, 6);
    u.set(688, 0.4f, 0.6f, 1, 3);
    u.set(992, 1, 0, 1, 0);
    u.set(1008, 1, 1, 0, 0.5f);        // material occlusion from the red channel, half strength
    u.set(1024, 2, 2, 0, 0);
    u.set(1040, 1, 1, 0.25f, 0);
    u.set(1056, 1, 1, 0, 0);           // layer 1: normal scale 1, weight scale 1
    u.set(1072, 0.5f, 1, 1, 0);        // layer 2: smoothness from the inverted mask
    struct Vertex {
      float position[3], normal[3], color[4], material[4], uv[2], tangent[4];
    };
    auto vertex = [](float x, float y, float nx, float r, float g) {
      // The uv runs from -3.5 to 4.5 and the normals lean outwards on both sides, so texture,
      // lighting and layer weights vary from pixel to pixel. The normals are not of unit length.
      return Vertex{{x, y, -2}, {nx, 0.2f, 1}, {r, g, 0.5f, 0.8f}, {0, 0, 0, 0}, {x + 0.5f, y + 0.5f}, {1, 0, 0, 1}};
    };
    const Vertex vertices[] = {vertex(-4, -4, -0.6f, 0.9f, 0.1f), vertex(4, -4, 0.6f, 0.2f, 0.7f),
                               vertex(0, 4, 0, 0.5f, 0.4f)};
    sg_buffer_desc bd{};
    bd.data = sg_range_of(vertices);
    sg_buffer buffer = sg_make_buffer(bd);

    sg_pass pass{};
    // The background is not black, so the blended cases mix with something visible and a wrong
    // blend changes the result.
    pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {0.1f, 0.2f, 0.3f, 1}};
    pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
    pass.attachments.colors[0] = colour_view;
    pass.attachments.depth_stencil = depth_view;
    sg_begin_pass(pass);
    sg_apply_pipeline(pipeline);
    sg_bindings b{};
    b.vertex_buffers[0] = buffer;
    b.views[0] = s.shadow_map.fallback_texture;
    b.views[1] = s.ambient_occlusion.fallback_texture;
    // Slot 9 is the first layer's base colour and slot 2 the material's own, so both draw on the
    // patterned texture instead of plain white.
    for (int slot : {2, 9, 11, 14}) b.views[slot] = texture_view;
    for (int slot : {4, 5, 8, 12}) b.views[slot] = m.views[0];
    for (int slot : {3, 10, 13}) b.views[slot] = m.views[3];
    b.views[6] = m.views[4];
    b.samplers[0] = s.shadow_map.sampler;
    b.samplers[1] = s.ambient_occlusion.sampler;
    for (int slot : {2, 3, 4, 5, 6, 8}) b.samplers[slot] = m.sampler;
    sg_apply_bindings(b);
    sg_apply_uniforms(0, sg_range_of(u));
    sg_apply_uniforms(1, sg_range_of(u));
    sg_draw(0, 3, 1);
    sg_end_pass();
    sg_commit();

    std::vector<float> image;
    std::vector<uint8_t> pixels;
    if (sg_read_image_pixels(colour, 0, 0, kSize, kSize, pixels)) {
      image.resize(pixels.size() / sizeof(float));
      std::memcpy(image.data(), pixels.data(), image.size() * sizeof(float));
    }
    sg_destroy_buffer(buffer);
    return image;
  };

  struct Case {
    int kind;
    uint32_t pass;
    const char* what;
  };
  // The second number picks the pass: 0 opaque, 1 cutout decal, 2 blended decal, 3 transparent. A
  // transparent kind is its opaque one plus 4, for example 1 and 5 for physically based. The last
  // two cases repeat kinds 1 and 3 in the decal passes, so they must stay behind the first eight,
  // which are compared with each other below.
  const Case cases[] = {
      {0, 0, "lit"},           {1, 0, "physically based"},           {2, 0, "unlit"},
      {3, 0, "layered"},       {4, 3, "transparent lit"},            {5, 3, "transparent physically based"},
      {6, 3, "transparent unlit"}, {7, 3, "transparent layered"},   {1, 1, "decal cutout"},
      {3, 2, "layered decal blend"},
  };
  std::vector<std::vector<float>> images;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WorldLitPipelineSet& kind_set = world_lit_kind_pipelines(s, c.pass, c.kind);
    const WorldLitPipelineSet& general = world_lit_pipelines_for_pass(s, c.pass);
    // If the lookup fell back to the general pipeline, the comparison below would set it against
    // itself and pass without testing anything.
    ASSERT_NE(kind_set.dynamic.id, general.dynamic.id) << "the kind's own pipelines are made";
    // Both runs receive the same uniforms, so a difference can only come from the pipeline.
    const std::vector<float> expected = render(general.dynamic, c.kind);
    const std::vector<float> actual = render(kind_set.dynamic, c.kind);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kSize * kSize * 4));
    ASSERT_EQ(actual.size(), expected.size());
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      // The tolerance is 0.002 for values up to 1 and grows in proportion above that: an expected
      // 5.0 may be off by 0.01. Scene colours are not limited to 1, so a fixed tolerance would be
      // too strict for bright pixels.
      if (std::fabs(actual[i] - expected[i]) > 2e-3f * std::max(1.0f, std::fabs(expected[i]))) ++differing;
    }
    EXPECT_EQ(differing, 0u) << "first pixel " << expected[0] << " " << expected[1] << " " << expected[2] << " vs "
                             << actual[0] << " " << actual[1] << " " << actual[2];
    // Added once per case in order, so an index into images is also an index into cases.
    images.push_back(expected);
  }
  // The cases shade differently from each other, so a pipeline of the wrong kind would show.
  for (size_t a = 0; a < 8; ++a) {
    // Compares 28 pairs. Without this, a scene in which two kinds happened to look alike could
    // hide a pipeline built for the wrong one.
    for (size_t b = a + 1; b < 8; ++b) EXPECT_NE(images[a], images[b]) << cases[a].what << " / " << cases[b].what;
  }
  // Released only now because each render call above binds this view.
  sg_destroy_view(texture_view);
  sg_destroy_image(texture);
}

// Material slots whose images are all one-texel fallbacks are read through the one-texel
// sampler; a slot showing a real image keeps the material sampler, and so does slot 2 when any
// layer image (which shares it) is real.
TEST_F(RendererOnGl, OnlyFallbackTexelsAreReadThroughTheSingleTexelSampler) {
  RendererState& s = renderer_state();
  ASSERT_TRUE(ensure_material_texture_resources());
  const MaterialTextures& m = s.material_textures;
  ASSERT_NE(m.single_texel_sampler.id, 0u);
  // The checks below tell the samplers apart by id, so they mean something only if the two differ.
  ASSERT_NE(m.single_texel_sampler.id, m.sampler.id);

  // A real 2x2 image, filed in the texture cache under content key 77 for every semantic.
  const uint8_t texels[16] = {};
  sg_image_desc d{};
  d.width = d.height = 2;
  d.pixel_format = SG_PIXELFORMAT_RGBA8;
  d.data.mip_levels[0] = sg_range_of(texels);
  sg_image image = sg_make_image(d);
  sg_view_desc v{};
  v.texture.image = image;
  sg_view view = sg_make_view(v);
  ASSERT_NE(view.id, 0u);
  RendererTextures& textures = renderer_textures();
  // The cache is keyed by content key and semantic together. One image under all eight semantics
  // lets any material slot find it, whichever semantic the slot asks for.
  for (uint32_t semantic = 0; semantic <= 7; ++semantic) {
    TextureGpuEntry entry;
    entry.image = image;
    entry.view = view;
    entry.width = entry.height = 2;
    textures.cache[{77, semantic}] = entry;
  }

  struct Case {
    const char* what;
    // Changes a default material so that it refers to the cached image. The key of 77 must match
    // the cache entries above.
    std::function<void(RenderMaterial&)> give;
    // The sampler slots that should keep the material sampler. Both layer cases list slot 2,
    // because layer images are read through the base colour's sampler.
    std::vector<int> material_sampler_slots;
  };
  const Case cases[] = {
      {"no textures", [](RenderMaterial&) {}, {}},
      {"base colour", [](RenderMaterial& r) { r.textures[kBaseColorSlot] = 5, r.texture_keys[kBaseColorSlot] = 77; }, {2}},
      {"normal", [](RenderMaterial& r) { r.textures[kNormalSlot] = 5, r.texture_keys[kNormalSlot] = 77; }, {3}},
      {"roughness", [](RenderMaterial& r) { r.textures[kRoughnessSlot] = 5, r.texture_keys[kRoughnessSlot] = 77; }, {4}},
      {"emissive", [](RenderMaterial& r) { r.textures[kEmissiveSlot] = 5, r.texture_keys[kEmissiveSlot] = 77; }, {6}},
      {"occlusion", [](RenderMaterial& r) { r.textures[kOcclusionSlot] = 5, r.texture_keys[kOcclusionSlot] = 77; }, {8}},
      {"second layer mask", [](RenderMaterial& r) { r.layers[1].mask_texture = 5, r.layers[1].mask_key = 77; }, {2}},
      {"first layer normal", [](RenderMaterial& r) { r.layers[0].normal_texture = 5, r.layers[0].normal_key = 77; }, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderMaterial material;
    c.give(material);
    sg_bindings b{};
    bind_material_textures(b, &material);
    // No case lists slot 5, so it has to stay on the single-texel sampler throughout. Slot 7 is
    // not checked.
    for (int slot : {2, 3, 4, 5, 6, 8}) {
      const bool real = std::find(c.material_sampler_slots.begin(), c.material_sampler_slots.end(), slot) !=
                        c.material_sampler_slots.end();
      EXPECT_EQ(b.samplers[slot].id, real ? m.sampler.id : m.single_texel_sampler.id) << "slot " << slot;
    }
  }
  sg_bindings b{};
  // A draw without a material must behave like one without textures: the bindings are still filled
  // in, with fallbacks only.
  bind_material_textures(b, nullptr);
  for (int slot : {2, 3, 4, 5, 6, 8}) EXPECT_EQ(b.samplers[slot].id, m.single_texel_sampler.id) << "slot " << slot;

  // The cache belongs to the renderer and outlasts this test body, so the entries are removed
  // before the image and view they name are destroyed.
  for (uint32_t semantic = 0; semantic <= 7; ++semantic) textures.cache.erase({77, semantic});
  sg_destroy_view(view);
  sg_destroy_image(image);
}

TEST_F(RendererOnGl, DisplayCompositeTonemapsTheSceneOverTheWholeDrawable) {
  RendererState& s = renderer_state();
  ASSERT_TRUE(ensure_material_texture_resources());
  // A 2x2 half-float scene: 0.5 grey on the top row, 2.0 on the bottom row.
  const uint16_t half = 0x3800, two = 0x4000, one = 0x3C00;
  const uint16_t scene_pixels[16] = {half, half, half, one, half, half, half, one,
                                     two,  two,  two,  one, two,  two,  two,  one};
  sg_image_desc d{};
  d.width = d.height = 2;
  d.pixel_format = SG_PIXELFORMAT_RGBA16F;
  d.data.mip_levels[0] = sg_range_of(scene_pixels);
  sg_image scene = sg_make_image(d);
  sg_view_desc v{};
  v.texture.image = scene;
  sg_view scene_view = sg_make_view(v);
  ASSERT_NE(scene_view.id, 0u);

  sg_pass pass{};
  // Cleared to full red, 255, while the expected values are about 199 and 243, so a pixel the
  // triangle missed would fail the check on the red channel.
  pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {1, 0, 0, 1}};
  pass.swapchain = context_->swapchain();
  sg_begin_pass(pass);
  sg_apply_pipeline(s.scene_display_pipeline);
  sg_bindings b{};
  b.views[0] = scene_view;
  b.views[1] = s.material_textures.views[4];  // no bloom
  b.samplers[0] = s.scene_display_sampler;
  sg_apply_bindings(b);
  // No vertex buffer is bound: the vertex shader makes the triangle's three corners from the
  // vertex index.
  sg_draw(0, 3, 1);
  sg_end_pass();
  sg_commit();

  // The same steps the display shader has to perform: exposure 0.9, the filmic curve, then gamma
  // 2.2. A scene value of 0.5 becomes 0.45, then 0.581, then about 199; 2.0 becomes 1.8, then
  // 0.902, then about 243.
  auto expected = [](float scene) {
    float value = scene * 0.9f;
    float mapped = std::clamp(value * (2.51f * value + 0.03f) / (value * (2.43f * value + 0.59f) + 0.14f), 0.0f, 1.0f);
    return std::pow(mapped, 1.0f / 2.2f) * 255.0f;
  };
  std::vector<uint8_t> pixels = context_->read_drawable();
  // Reads the red byte only, which is enough for a grey scene. The drawable is 96 pixels wide with
  // row 0 at the top.
  auto at = [&](int x, int y) { return static_cast<float>(pixels[(static_cast<size_t>(y) * 96 + x) * 4]); };
  // The full-screen triangle covers every pixel, and uv (0, 0) is the top-left corner.
  EXPECT_NEAR(at(0, 0), expected(0.5f), 1.5f);
  // Rows 0, 10 and 63 keep away from the middle of the drawable, where filtering could mix the two
  // rows of the scene.
  EXPECT_NEAR(at(95, 10), expected(0.5f), 1.5f);
  EXPECT_NEAR(at(0, 63), expected(2.0f), 1.5f);
  EXPECT_NEAR(at(95, 63), expected(2.0f), 1.5f);
  // The first pixel's alpha: the composite must leave the drawable opaque.
  EXPECT_EQ(pixels[3], 255);
  sg_destroy_view(scene_view);
  sg_destroy_image(scene);
}

}  // namespace
}  // namespace nalvo::render
