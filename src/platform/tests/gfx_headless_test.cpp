// Draws through the GPU layer on Mesa's software rasteriser with no display and reads the
// pixels back: Metal's conventions (top-left origin, 0..1 depth, counter-clockwise fronts) must
// hold for off-screen targets and for the drawable alike.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "platform/debug_text.h"
#include "platform/gfx.h"
#include "platform/gl_immediate.h"
#include "platform/headless_context.h"
#include "probe_scene.h"

namespace {

struct Rgba {
  int r, g, b, a;
};

// Rows are tightly packed, four bytes a pixel, with the top row first. In an 8-pixel-wide image,
// (4, 4) starts at byte (4 * 8 + 4) * 4 = 144.
Rgba pixel(const std::vector<uint8_t>& data, int width, int x, int y) {
  size_t i = (static_cast<size_t>(y) * width + x) * 4;
  return {data[i], data[i + 1], data[i + 2], data[i + 3]};
}

// For RGBA32F data, at sixteen bytes a pixel: returns the first component only. memcpy is used
// because a byte vector may not be read through a float pointer.
float float_pixel(const std::vector<uint8_t>& data, int width, int x, int y) {
  float v;
  std::memcpy(&v, &data[(static_cast<size_t>(y) * width + x) * 16], sizeof(float));
  return v;
}

::testing::AssertionResult near_colour(Rgba got, Rgba want) {
  // One step of difference per channel is allowed for rounding: 25 or 27 matches a wanted 26, 24
  // does not.
  if (std::abs(got.r - want.r) <= 1 && std::abs(got.g - want.g) <= 1 && std::abs(got.b - want.b) <= 1 &&
      std::abs(got.a - want.a) <= 1) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << "," << got.a
                                       << ") want (" << want.r << "," << want.g << "," << want.b << "," << want.a << ")";
}

// What probe::kClear reads back as in bytes; the two have to change together.
const Rgba kClearRgba = {26, 51, 77, 255};
const Rgba kRed = {255, 0, 0, 255};
const Rgba kBlue = {0, 0, 255, 255};
const Rgba kMagenta = {255, 0, 255, 255};

// One pixel to check; `what` is printed when the colour there is wrong.
struct Probe {
  const char* what;
  int x, y;
  Rgba colour;
};

// Where each shape of the probe scene must and must not appear, in top-left pixel coordinates.
const Probe kProbes[] = {
    {"clear colour in an empty corner", 40, 24, kClearRgba},
    {"front-facing red triangle", 20, 44, kRed},
    {"outside the red triangle's diagonal", 44, 20, kClearRgba},
    {"back-facing green triangle culled", 60, 4, kClearRgba},
    {"nearer red wins over farther blue", 18, 46, kRed},
    {"blue where nothing is in front", 10, 54, kBlue},
    {"white triangle before the near plane clipped", 60, 60, kClearRgba},
    {"scissor interior at the top-left", 4, 4, kMagenta},
    {"scissor interior right edge", 15, 7, kMagenta},
    {"below the scissor", 4, 9, kClearRgba},
    {"right of the scissor", 17, 4, kClearRgba},
    {"bottom-left corner untouched by the scissor", 2, 62, kClearRgba},
};

// Gives each test its own context and a freshly set up layer, so no GPU state passes from one test
// to the next.
class HeadlessGfx : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context comes first: sg_setup takes its defaults from the context's environment and
    // needs GL to be current.
    context_ = std::make_unique<HeadlessGlContext>(probe::kWidth, probe::kHeight);
    sg_desc desc{};
    desc.environment = context_->environment();
    sg_setup(desc);
    ASSERT_TRUE(sg_isvalid());
  }
  void TearDown() override {
    // The layer is shut down while the context still exists, since its GL objects can only be
    // deleted with that context current.
    sg_shutdown();
    context_.reset();
  }

  sg_pass swapchain_pass() {
    sg_pass pass{};
    pass.action.colors[0].load_action = SG_LOADACTION_CLEAR;
    pass.action.colors[0].clear_value = probe::kClear;
    pass.action.depth.load_action = SG_LOADACTION_CLEAR;
    // 1 is the far end of the 0..1 depth range, so the whole visible range lies in front of the
    // cleared value.
    pass.action.depth.clear_value = 1.0f;
    pass.swapchain = context_->swapchain();
    pass.label = "probe-swapchain-pass";
    return pass;
  }

  std::unique_ptr<HeadlessGlContext> context_;
};

TEST_F(HeadlessGfx, OffscreenTargetFollowsMetalConventions) {
  sg_image_desc colour_desc{};
  colour_desc.usage.color_attachment = true;
  colour_desc.width = probe::kWidth;
  colour_desc.height = probe::kHeight;
  colour_desc.pixel_format = SG_PIXELFORMAT_RGBA8;
  colour_desc.label = "probe-colour";
  sg_image colour = sg_make_image(colour_desc);
  // Copied so that size and usage match the colour target; only the format and the label differ.
  // Float components let the test read depth values back exactly, including the negative clear
  // value.
  sg_image_desc depth_out_desc = colour_desc;
  depth_out_desc.pixel_format = SG_PIXELFORMAT_RGBA32F;
  depth_out_desc.label = "probe-depth-out";
  sg_image depth_out = sg_make_image(depth_out_desc);
  sg_image_desc depth_desc{};
  depth_desc.usage.depth_stencil_attachment = true;
  depth_desc.width = probe::kWidth;
  depth_desc.height = probe::kHeight;
  depth_desc.pixel_format = SG_PIXELFORMAT_DEPTH_STENCIL;
  sg_image depth = sg_make_image(depth_desc);
  ASSERT_NE(colour.id, 0u);
  ASSERT_NE(depth_out.id, 0u);
  ASSERT_NE(depth.id, 0u);
  sg_view_desc v{};
  v.color_attachment.image = colour;
  sg_view colour_view = sg_make_view(v);
  v = {};
  v.color_attachment.image = depth_out;
  sg_view depth_out_view = sg_make_view(v);
  // The description is emptied first: with the colour image still set it would name two objects,
  // and a view must name exactly one.
  v = {};
  v.depth_stencil_attachment.image = depth;
  sg_view depth_view = sg_make_view(v);

  // The flag is true here, where the pass has the second colour target for depth values, and false
  // in the drawable test, which has a single colour target.
  probe::SceneObjects objects = probe::make_scene_objects(SG_PIXELFORMAT_RGBA8, true);
  ASSERT_NE(objects.triangles.id, 0u);
  sg_pass pass{};
  pass.action.colors[0] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, probe::kClear};
  // No depth in 0..1 can be -1, so a pixel that still holds it was not drawn.
  pass.action.colors[1] = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, {-1, -1, -1, -1}};
  pass.action.depth = {SG_LOADACTION_CLEAR, SG_STOREACTION_STORE, 1.0f};
  pass.attachments.colors[0] = colour_view;
  pass.attachments.colors[1] = depth_out_view;
  pass.attachments.depth_stencil = depth_view;
  sg_begin_pass(pass);
  probe::draw_scene(objects);
  sg_end_pass();
  sg_commit();

  std::vector<uint8_t> pixels;
  ASSERT_TRUE(sg_read_image_pixels(colour, 0, 0, probe::kWidth, probe::kHeight, pixels));
  for (const Probe& p : kProbes) {
    EXPECT_TRUE(near_colour(pixel(pixels, probe::kWidth, p.x, p.y), p.colour)) << p.what;
  }
  std::vector<uint8_t> depths;
  ASSERT_TRUE(sg_read_image_pixels(depth_out, 0, 0, probe::kWidth, probe::kHeight, depths));
  // Clip z is the stored depth as is: no remapping from -1..1.
  EXPECT_FLOAT_EQ(float_pixel(depths, probe::kWidth, 20, 44), 0.5f);
  // With a remapping from -1..1, a clip z of 0.75 would be stored as (0.75 + 1) / 2 = 0.875, and
  // the red triangle's 0.5 as 0.75.
  EXPECT_FLOAT_EQ(float_pixel(depths, probe::kWidth, 10, 54), 0.75f);
  // Nothing covers this corner, so the clear value must have survived.
  EXPECT_FLOAT_EQ(float_pixel(depths, probe::kWidth, 40, 24), -1.0f);

  // A rectangle read from the middle lands at the same place as in the full read.
  std::vector<uint8_t> part;
  // The rectangle starts at (16, 40), so its pixel (4, 4) is (20, 44) of the full image, inside
  // the red triangle. Its rows are 8 pixels long, which is why the width passed to pixel() is 8.
  // Were y counted from the bottom, the two reads would disagree.
  ASSERT_TRUE(sg_read_image_pixels(colour, 16, 40, 8, 8, part));
  EXPECT_TRUE(near_colour(pixel(part, 8, 4, 4), pixel(pixels, probe::kWidth, 20, 44)));

  probe::destroy_scene_objects(objects);
  // The views go before the images they refer to.
  for (sg_view view : {colour_view, depth_out_view, depth_view}) sg_destroy_view(view);
  for (sg_image image : {colour, depth_out, depth}) sg_destroy_image(image);
}

// Checks the same probes as the off-screen test, so a vertical flip or a changed winding that
// affects only the drawable shows up here.
TEST_F(HeadlessGfx, DrawableFollowsMetalConventions) {
  probe::SceneObjects objects = probe::make_scene_objects(SG_PIXELFORMAT_RGBA8, false);
  sg_begin_pass(swapchain_pass());
  probe::draw_scene(objects);
  sg_end_pass();
  sg_commit();
  // Read after the pass has ended and the frame is committed, so the whole scene is in the
  // drawable.
  std::vector<uint8_t> pixels = context_->read_drawable();
  for (const Probe& p : kProbes) {
    EXPECT_TRUE(near_colour(pixel(pixels, probe::kWidth, p.x, p.y), p.colour)) << p.what;
  }
  probe::destroy_scene_objects(objects);
}

TEST_F(HeadlessGfx, ImmediateQuadsAndDebugTextLandAtTheirPixels) {
  sgl_desc gl_desc{};
  sgl_setup(gl_desc);
  sdtx_desc text_desc{};
  text_desc.fonts[0] = sdtx_font_debug();
  sdtx_setup(text_desc);

  sg_begin_pass(swapchain_pass());
  sgl_defaults();
  sgl_matrix_mode_projection();
  sgl_ortho(0, probe::kWidth, probe::kHeight, 0, -1, 1);  // pixel coordinates, y down
  sgl_begin_quads();
  sgl_c3f(1, 1, 0);
  // The square covers x 8..24 and y 40..56: (16, 48) below is its centre, and (30, 48) lies six
  // pixels past its right edge.
  sgl_v2f(8, 40);
  sgl_v2f(24, 40);
  sgl_v2f(24, 56);
  sgl_v2f(8, 56);
  sgl_end();
  sgl_begin_lines();
  sgl_c3f(0, 1, 1);
  // 40.5 is the centre of pixel column 40. At 40.0 the line would lie on the border between
  // columns 39 and 40, and which of them lights up would depend on rasterisation rules.
  sgl_v2f(40.5f, 0);
  sgl_v2f(40.5f, 30);
  sgl_end();
  sgl_draw();
  // The canvas has the drawable's own size, so a character cell covers 8 by 8 real pixels. A
  // smaller canvas would magnify the text and move it out of the cell counted below.
  sdtx_canvas(probe::kWidth, probe::kHeight);
  sdtx_pos(4, 1);  // the cell at pixels 32..39 x 8..15
  sdtx_color3f(1, 1, 1);
  sdtx_puts("#");
  sdtx_draw();
  sg_end_pass();
  sg_commit();

  std::vector<uint8_t> pixels = context_->read_drawable();
  EXPECT_TRUE(near_colour(pixel(pixels, probe::kWidth, 16, 48), {255, 255, 0, 255}));
  EXPECT_TRUE(near_colour(pixel(pixels, probe::kWidth, 30, 48), kClearRgba));
  EXPECT_TRUE(near_colour(pixel(pixels, probe::kWidth, 40, 10), {0, 255, 255, 255}));
  // Counting pixels instead of comparing a bitmap keeps the test independent of the glyph's exact
  // shape. Each of the 64 pixels must be either text or background, so a blurred or blended edge
  // fails the sum.
  int lit = 0, dark = 0;
  for (int y = 8; y < 16; ++y)
    for (int x = 32; x < 40; ++x) {
      Rgba p = pixel(pixels, probe::kWidth, x, y);
      if (near_colour(p, {255, 255, 255, 255})) ++lit;
      else if (near_colour(p, kClearRgba)) ++dark;
    }
  EXPECT_GT(lit, 6) << "the glyph leaves marks in its cell";
  EXPECT_GT(dark, 6) << "the glyph is not a filled block";
  EXPECT_EQ(lit + dark, 64) << "nothing but the glyph and the background in the cell";
  // Row 12 runs through the middle of the glyph's cell; everything left of column 32 must still be
  // background, which catches text placed too far left.
  for (int x = 0; x < 32; ++x) EXPECT_TRUE(near_colour(pixel(pixels, probe::kWidth, x, 12), kClearRgba)) << x;

  // Both helpers are shut down before TearDown closes the layer they draw with.
  sdtx_shutdown();
  sgl_shutdown();
}

// Both format tests walk this list. A new entry also needs a case in gl_internal and, if its block
// is 8 bytes, one in compressed_image.
const sg_pixel_format kCompressed[] = {
    SG_PIXELFORMAT_BC4_R,         SG_PIXELFORMAT_BC5_RG,       SG_PIXELFORMAT_BC7_RGBA,
    SG_PIXELFORMAT_BC7_SRGBA,     SG_PIXELFORMAT_ETC2_RGBA8,   SG_PIXELFORMAT_ETC2_SRGB8A8,
    SG_PIXELFORMAT_EAC_R11,       SG_PIXELFORMAT_EAC_RG11,     SG_PIXELFORMAT_ASTC_4x4_RGBA,
    SG_PIXELFORMAT_ASTC_4x4_SRGBA,
};

// Returns 0 for a format without a case, and driver_samples would then ask about a format that
// does not exist.
GLenum gl_internal(sg_pixel_format f) {
  switch (f) {
    case SG_PIXELFORMAT_BC4_R: return GL_COMPRESSED_RED_RGTC1;
    case SG_PIXELFORMAT_BC5_RG: return GL_COMPRESSED_RG_RGTC2;
    case SG_PIXELFORMAT_BC7_RGBA: return GL_COMPRESSED_RGBA_BPTC_UNORM;
    case SG_PIXELFORMAT_BC7_SRGBA: return GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM;
    case SG_PIXELFORMAT_ETC2_RGBA8: return GL_COMPRESSED_RGBA8_ETC2_EAC;
    case SG_PIXELFORMAT_ETC2_SRGB8A8: return GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC;
    case SG_PIXELFORMAT_EAC_R11: return GL_COMPRESSED_R11_EAC;
    case SG_PIXELFORMAT_EAC_RG11: return GL_COMPRESSED_RG11_EAC;
    case SG_PIXELFORMAT_ASTC_4x4_RGBA: return GL_COMPRESSED_RGBA_ASTC_4x4_KHR;
    case SG_PIXELFORMAT_ASTC_4x4_SRGBA: return GL_COMPRESSED_SRGB8_ALPHA8_ASTC_4x4_KHR;
    default: return 0;
  }
}

// The driver's own answer, asked directly.
bool driver_samples(GLenum internal) {
  // Both start as "no", so a query that writes nothing counts as unsupported.
  GLint supported = GL_FALSE, fragment = GL_NONE;
  glGetInternalformativ(GL_TEXTURE_2D, internal, GL_INTERNALFORMAT_SUPPORTED, 1, &supported);
  glGetInternalformativ(GL_TEXTURE_2D, internal, GL_FRAGMENT_TEXTURE, 1, &fragment);
  // GL_FRAGMENT_TEXTURE may answer full or caveat support; both count as sampleable.
  return supported == GL_TRUE && fragment != GL_NONE;
}

// A 4x4 image is exactly one block: 8 bytes for BC4 and EAC R11, 16 for the other formats in the
// list. The contents are zero because only creation is tested and nothing samples the image.
sg_image compressed_image(sg_pixel_format f) {
  static const uint8_t block[16] = {};
  sg_image_desc desc{};
  desc.width = 4;
  desc.height = 4;
  desc.pixel_format = f;
  desc.data.mip_levels[0] = {block, (f == SG_PIXELFORMAT_BC4_R || f == SG_PIXELFORMAT_EAC_R11) ? 8u : 16u};
  return sg_make_image(desc);
}

TEST_F(HeadlessGfx, ReportsFormatsThisDeviceSamples) {
  for (sg_pixel_format f : {SG_PIXELFORMAT_RGBA16F, SG_PIXELFORMAT_R32F, SG_PIXELFORMAT_RGBA8}) {
    sg_pixelformat_info info = sg_query_pixelformat(f);
    EXPECT_TRUE(info.sample && info.render) << f;
  }
  // Each compressed format is reported as the driver answers for it (MESA_EXTENSION_OVERRIDE
  // can take ASTC away, and the second run of this test does), and a sampleable one makes images.
  for (sg_pixel_format f : kCompressed) {
    sg_pixelformat_info info = sg_query_pixelformat(f);
    // Compared with the driver instead of with true, so the test holds on devices with and without
    // a given format.
    EXPECT_EQ(info.sample, driver_samples(gl_internal(f))) << f;
    EXPECT_EQ(info.filter, info.sample) << f;
    EXPECT_TRUE(info.compressed) << f;
    EXPECT_FALSE(info.render) << f;
    const sg_image image = compressed_image(f);
    // Works in both directions: a reported format must give a valid image, and an unreported one
    // must not.
    EXPECT_EQ(sg_query_image_state(image) == SG_RESOURCESTATE_VALID, info.sample) << f;
    sg_destroy_image(image);
  }
  EXPECT_GE(sg_query_limits().max_image_size_2d, 4096);
}

// A driver that lacks formats: the per-format query here answers "unsupported" for BPTC and
// for the sRGB form of ETC2. The device must then report exactly those as not sampleable
// (so texture requests fall back to other encodings) and refuse images of them.
PFNGLGETINTERNALFORMATIVPROC real_get_internalformativ = nullptr;

// Stands in for the GL entry point. It writes a single value whatever the size, which suits
// queries for one value, and passes other formats on, so real_get_internalformativ must be set
// before the hook is installed.
void GLAPIENTRY without_bptc_or_srgb_etc2(GLenum target, GLenum internal, GLenum name, GLsizei size, GLint* out) {
  if (internal == GL_COMPRESSED_RGBA_BPTC_UNORM || internal == GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM ||
      internal == GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC) {
    *out = name == GL_INTERNALFORMAT_SUPPORTED ? GL_FALSE : GL_NONE;
    return;
  }
  real_get_internalformativ(target, internal, name, size, out);
}

// Does not use the fixture, because the hook has to go in after the context exists but before
// sg_setup. The context is a local declared first, so it outlives the sg_shutdown at the end.
TEST(HeadlessGfxDriver, FormatsTheDriverLacksAreNotReportedAndMakeNoImages) {
  HeadlessGlContext context(8, 8);
  GLint ignored = 0;
  // The first call resolves the entry point, so the hook below is not written over.
  glGetInternalformativ(GL_TEXTURE_2D, GL_RGBA8, GL_INTERNALFORMAT_SUPPORTED, 1, &ignored);
  real_get_internalformativ = epoxy_glGetInternalformativ;
  epoxy_glGetInternalformativ = &without_bptc_or_srgb_etc2;
  sg_desc desc{};
  desc.environment = context.environment();
  sg_setup(desc);
  // Put back before the checks, so that driver_samples below asks the real driver. The
  // expectations therefore rely on sg_setup having queried the formats while the hook was in
  // place.
  epoxy_glGetInternalformativ = real_get_internalformativ;
  ASSERT_TRUE(sg_isvalid());
  for (sg_pixel_format f : kCompressed) {
    const bool lacking = f == SG_PIXELFORMAT_BC7_RGBA || f == SG_PIXELFORMAT_BC7_SRGBA ||
                         f == SG_PIXELFORMAT_ETC2_SRGB8A8;
    const sg_pixelformat_info info = sg_query_pixelformat(f);
    EXPECT_EQ(info.sample, !lacking && driver_samples(gl_internal(f))) << f;
    // Image creation is checked only for the formats the hook hides; the test above covers the
    // driver's own answers.
    if (lacking) {
      const sg_image image = compressed_image(f);
      EXPECT_NE(sg_query_image_state(image), SG_RESOURCESTATE_VALID) << f;
      sg_destroy_image(image);
    }
  }
  sg_shutdown();
}

}  // namespace
