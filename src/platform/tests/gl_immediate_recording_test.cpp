// Immediate drawing on the recording backend: what reaches the GPU layer for each primitive,
// and pipelines made in each context's own formats.
#include <gtest/gtest.h>

#include "platform/gfx.h"
#include "platform/gl_immediate.h"

namespace {

// The default context draws in RGBA16F with 1 sample, unlike the overlay context made in the last
// test (BGRA8, 4 samples), so a pipeline built in the wrong context's formats shows up there.
class ImmediateDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    sg_desc desc{};
    desc.backend = SG_BACKEND_RECORDING;
    desc.environment.defaults.color_format = SG_PIXELFORMAT_BGRA8;
    desc.environment.defaults.sample_count = 4;
    sg_setup(desc);
    sgl_desc gl{};
    gl.color_format = SG_PIXELFORMAT_RGBA16F;
    gl.sample_count = 1;
    // Small enough for the overflow test to exceed with 66 vertices, while the 12 + 6 + 9 = 27
    // list vertices of the first test still fit.
    gl.max_vertices = 64;
    sgl_setup(gl);
  }
  void TearDown() override {
    // The immediate layer goes first because its buffers and pipelines live in the GPU layer.
    sgl_shutdown();
    sg_shutdown();
  }
  std::vector<sg_recorded_command> of_kind(sg_recorded_kind kind) {
    std::vector<sg_recorded_command> out;
    for (const auto& c : sg_recording_commands())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  // Takes a plain function pointer, so the lambdas passed in cannot capture. The log is cleared
  // just before the pass opens, so of_kind afterwards sees only what this pass recorded.
  void in_pass(void (*body)()) {
    sg_pass pass{};
    pass.swapchain.width = 16;
    pass.swapchain.height = 16;
    sg_recording_clear();
    sg_begin_pass(pass);
    body();
    sg_end_pass();
  }
};

TEST_F(ImmediateDrawing, PrimitivesBecomeListsOfVertices) {
  in_pass([] {
    sgl_begin_quads();  // two quads: 12 vertices
    for (int i = 0; i < 8; ++i) sgl_v2f(static_cast<float>(i), 0);
    sgl_end();
    sgl_begin_line_strip();  // four points: three lines, 6 vertices
    for (int i = 0; i < 4; ++i) sgl_v2f(static_cast<float>(i), 1);
    sgl_end();
    sgl_begin_triangle_strip();  // five points: three triangles, 9 vertices
    for (int i = 0; i < 5; ++i) sgl_v2f(static_cast<float>(i), 2);
    sgl_end();
    sgl_begin_triangles();  // an incomplete triangle draws nothing
    sgl_v2f(0, 0);
    sgl_v2f(1, 0);
    sgl_end();
    sgl_draw();
  });
  auto draws = of_kind(SG_RECORD_DRAW);
  ASSERT_EQ(draws.size(), 3u);
  // values[0] is the first vertex and values[1] the vertex count. The runs lie end to end in one
  // buffer: the quads take 0 to 11, so the line strip starts at 12.
  EXPECT_EQ(draws[0].values[0], 0);
  EXPECT_EQ(draws[0].values[1], 12);
  EXPECT_EQ(draws[1].values[0], 12);
  EXPECT_EQ(draws[1].values[1], 6);
  EXPECT_EQ(draws[2].values[1], 9);
  // Quads and triangle strips both end up as triangle lists, but the lines drawn between them
  // force the triangle pipeline to be applied a second time.
  auto pipelines = of_kind(SG_RECORD_APPLY_PIPELINE);
  EXPECT_EQ(pipelines.size(), 3u) << "triangles, lines, triangles again";
  EXPECT_EQ(of_kind(SG_RECORD_APPLY_UNIFORMS).size(), 3u);
  // Drawing rewinds the context: a second draw adds nothing.
  sg_recording_clear();
  sgl_draw();
  EXPECT_TRUE(of_kind(SG_RECORD_DRAW).empty());
}

TEST_F(ImmediateDrawing, FullVertexBufferIsAnErrorNotAnOverflow) {
  in_pass([] {
    sgl_begin_triangles();
    // 66 vertices make 22 whole triangles, so only the limit of 64 can cause the error, not an
    // incomplete primitive.
    for (int i = 0; i < 66; ++i) sgl_v2f(0, 0);
    sgl_end();
    // Must be read before sgl_draw, which resets the error.
    EXPECT_EQ(sgl_error(), SGL_ERROR_VERTICES_FULL);
    sgl_draw();
  });
  // First vertex plus count is the end of the range read, which may reach 64 but not pass it. The
  // check also holds when no draw was recorded.
  for (const auto& d : of_kind(SG_RECORD_DRAW)) EXPECT_LE(d.values[0] + d.values[1], 64);
  EXPECT_EQ(sgl_error(), SGL_NO_ERROR) << "cleared by the draw";
}

TEST_F(ImmediateDrawing, EachContextMakesPipelinesInItsOwnFormats) {
  sgl_context_desc cd{};
  cd.color_format = SG_PIXELFORMAT_BGRA8;
  cd.depth_format = SG_PIXELFORMAT_DEPTH;
  cd.sample_count = 4;
  sgl_context overlay = sgl_make_context(cd);
  ASSERT_NE(overlay.id, 0u);
  sg_pipeline_desc base{};
  // Blending is the only state the base description sets; finding it in the applied pipeline shows
  // that the caller's state survives the filling in of formats.
  base.colors[0].blend.enabled = true;
  sgl_pipeline in_default = sgl_make_pipeline(base);
  sgl_pipeline in_overlay = sgl_context_make_pipeline(overlay, base);
  ASSERT_NE(in_default.id, 0u);
  ASSERT_NE(in_overlay.id, 0u);
  sgl_context previous = sgl_get_context();
  // Loading a pipeline, adding vertices and drawing act on the current context, so the switch has
  // to come before all of them.
  sgl_set_context(overlay);
  sgl_load_pipeline(in_overlay);
  in_pass([] {
    sgl_begin_lines();
    sgl_v2f(0, 0);
    sgl_v2f(1, 1);
    sgl_end();
    sgl_draw();
  });
  // Restored before the overlay is destroyed, so that the current context is never a destroyed
  // one.
  sgl_set_context(previous);
  auto applied = of_kind(SG_RECORD_APPLY_PIPELINE);
  ASSERT_EQ(applied.size(), 1u);
  sg_pipeline_desc d{};
  ASSERT_TRUE(sg_recording_pipeline_desc({applied[0].id}, d));
  EXPECT_EQ(d.colors[0].pixel_format, SG_PIXELFORMAT_BGRA8);
  EXPECT_EQ(d.depth.pixel_format, SG_PIXELFORMAT_DEPTH);
  EXPECT_EQ(d.sample_count, 4);
  // The base description names no primitive type; lines come from sgl_begin_lines, which picks the
  // matching variant of the loaded pipeline.
  EXPECT_EQ(d.primitive_type, SG_PRIMITIVETYPE_LINES);
  EXPECT_TRUE(d.colors[0].blend.enabled);
  // Destroying the context takes its pipelines with it.
  sgl_destroy_context(overlay);
  EXPECT_EQ(sg_query_pipeline_state({applied[0].id}), SG_RESOURCESTATE_INVALID);
}

}  // namespace
