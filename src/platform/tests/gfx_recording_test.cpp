// The GPU layer's front on the recording backend: pools with generations, defaults for zero
// fields, refusal of bad input and the command log.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gfx.h"

namespace {

// The recording backend compiles nothing, so an empty main will do; a source is still needed
// because the front refuses a shader that lacks either function.
const char* const kSource = "#version 450 core\nvoid main() {}\n";

// What the layer logged through the test's logger, one message an entry.
std::vector<std::string>& logged() {
  // capture_log is a plain function without access to the fixture, so the messages live in a
  // static that both can reach.
  static std::vector<std::string> messages;
  return messages;
}

// Keeps the text only and ignores the level; a null message is stored as an empty string, since a
// std::string cannot be built from null.
void capture_log(const char*, uint32_t, uint32_t, const char* message, uint32_t, const char*, void*) {
  logged().emplace_back(message ? message : "");
}

class RecordingGfx : public ::testing::Test {
 protected:
  void SetUp() override {
    sg_desc desc{};
    desc.backend = SG_BACKEND_RECORDING;
    // Two slots let a test fill the pool with its third buffer.
    desc.buffer_pool_size = 2;
    // Pipelines that leave these fields at zero should inherit them; ZeroFieldsTakeTheDefaults
    // looks for BGRA8 and 4.
    desc.environment.defaults.color_format = SG_PIXELFORMAT_BGRA8;
    desc.environment.defaults.sample_count = 4;
    desc.logger.func = capture_log;
    // Emptied before sg_setup, so each test starts clean yet still sees anything setup itself
    // logs.
    logged().clear();
    sg_setup(desc);
  }
  void TearDown() override { sg_shutdown(); }

  sg_shader make_shader() {
    sg_shader_desc d{};
    d.vertex_func.source = kSource;
    d.fragment_func.source = kSource;
    // Block 0 takes exactly 16 bytes, so four floats fit and two are refused.
    d.uniform_blocks[0] = {SG_SHADERSTAGE_VERTEX, 16, 0, SG_UNIFORMLAYOUT_STD140};
    d.label = "test-shader";
    return sg_make_shader(d);
  }

  sg_buffer make_buffer(const char* label) {
    static const float data[4] = {};
    sg_buffer_desc d{};
    d.data = sg_range_of(data);
    d.label = label;
    return sg_make_buffer(d);
  }
};

// A handle holds a generation as well as a slot, so an old handle stays invalid even when a new
// object sits in its slot. Without that, the second destroy below would remove the wrong buffer.
TEST_F(RecordingGfx, StaleHandleIsRefusedAfterItsSlotIsReused) {
  sg_buffer first = make_buffer("first");
  ASSERT_NE(first.id, 0u);
  sg_destroy_buffer(first);
  sg_buffer second = make_buffer("second");
  ASSERT_NE(second.id, 0u);
  EXPECT_NE(first.id, second.id) << "the reused slot carries a new generation";
  EXPECT_EQ(sg_query_buffer_state(first), SG_RESOURCESTATE_INVALID);
  sg_destroy_buffer(first);  // refused: must not destroy the second buffer
  EXPECT_EQ(sg_query_buffer_state(second), SG_RESOURCESTATE_VALID);
  EXPECT_EQ(sg_query_label_buffer(second), "second");
}

TEST_F(RecordingGfx, FullPoolAndInvalidDescriptionsGiveHandleZero) {
  EXPECT_NE(make_buffer("a").id, 0u);
  EXPECT_NE(make_buffer("b").id, 0u);
  EXPECT_EQ(make_buffer("c").id, 0u) << "pool of two";

  sg_image_desc no_size{};
  EXPECT_EQ(sg_make_image(no_size).id, 0u);
  sg_image_desc immutable_without_data{};
  // With a size set, the image gets past the size check and is refused for its missing data.
  immutable_without_data.width = immutable_without_data.height = 4;
  EXPECT_EQ(sg_make_image(immutable_without_data).id, 0u);
  // Nothing is set in this description, so it names zero objects, which the exactly-one rule
  // refuses as well.
  sg_view_desc two_objects{};
  EXPECT_EQ(sg_make_view(two_objects).id, 0u) << "a view names exactly one object";
  sg_pipeline_desc no_shader{};
  EXPECT_EQ(sg_make_pipeline(no_shader).id, 0u);
}

TEST_F(RecordingGfx, RefusalsNameTheObjectAndWhy) {
  static const float data[4] = {};
  sg_buffer_desc empty_buffer{};
  empty_buffer.label = "empty";
  sg_buffer_desc no_data{};
  no_data.size = 16;
  no_data.label = "bare";
  sg_image_desc no_size{};
  no_size.label = "flat";
  sg_pipeline_desc no_shader{};
  no_shader.label = "orphan";
  sg_view_desc two_objects{};
  two_objects.label = "nothing";
  sg_shader_desc no_fragment{};
  no_fragment.vertex_func.source = kSource;
  no_fragment.label = "half";

  // The calls from here on are in the same order as the expected messages below.
  EXPECT_EQ(sg_make_buffer(empty_buffer).id, 0u);
  EXPECT_EQ(sg_make_buffer(no_data).id, 0u);
  EXPECT_EQ(sg_make_image(no_size).id, 0u);
  EXPECT_EQ(sg_make_pipeline(no_shader).id, 0u);
  EXPECT_EQ(sg_make_view(two_objects).id, 0u);
  EXPECT_EQ(sg_make_shader(no_fragment).id, 0u);
  sg_buffer gone = make_buffer("gone");
  sg_destroy_buffer(gone);
  // The first destroy is valid and logs nothing; this second one, the update, and the append are
  // each refused with a message of their own.
  sg_destroy_buffer(gone);
  sg_update_buffer(gone, sg_range_of(data));
  EXPECT_EQ(sg_append_buffer(gone, sg_range_of(data)), 0);
  // A buffer's id used as a pipeline handle: no pipeline was made in this test, so the id matches
  // nothing and is refused.
  sg_destroy_pipeline(sg_pipeline{gone.id});
  sg_destroy_buffer(sg_buffer{0});  // a zero handle is no mistake: nothing is logged

  const std::vector<std::string> expected = {
      "buffer 'empty' has size 0",
      "immutable buffer 'bare' needs data",
      "image 'flat' has no size",
      "pipeline 'orphan' names a missing shader",
      "view 'nothing' must name exactly one image or buffer",
      "shader 'half' needs a vertex and a fragment function",
      "destroy buffer: stale or unknown handle refused",
      "update buffer: stale or unknown handle refused",
      "append buffer: stale or unknown handle refused",
      "destroy pipeline: stale or unknown handle refused",
  };
  // Comparing the whole list also checks the order and fails on any extra message.
  EXPECT_EQ(logged(), expected);
}

TEST_F(RecordingGfx, ZeroFieldsTakeTheDefaults) {
  sg_pipeline_desc d{};
  d.shader = make_shader();
  // Offsets and stride are left at zero and get computed: FLOAT3 takes 12 bytes at 0, UBYTE4N 4
  // bytes at 12, HALF2 4 bytes at 16, so the stride is 20.
  d.layout.attrs[0].format = SG_VERTEXFORMAT_FLOAT3;
  d.layout.attrs[1].format = SG_VERTEXFORMAT_UBYTE4N;
  d.layout.attrs[2].format = SG_VERTEXFORMAT_HALF2;
  sg_pipeline p = sg_make_pipeline(d);
  sg_pipeline_desc got{};
  ASSERT_TRUE(sg_recording_pipeline_desc(p, got));
  // The colour format and sample count come from the environment in SetUp. The depth format was
  // left at zero there too, so it falls back to the layer's own default.
  EXPECT_EQ(got.colors[0].pixel_format, SG_PIXELFORMAT_BGRA8);
  EXPECT_EQ(got.depth.pixel_format, SG_PIXELFORMAT_DEPTH_STENCIL);
  EXPECT_EQ(got.depth.compare, SG_COMPAREFUNC_ALWAYS);
  EXPECT_EQ(got.sample_count, 4);
  EXPECT_EQ(got.face_winding, SG_FACEWINDING_CW);
  EXPECT_EQ(got.cull_mode, SG_CULLMODE_NONE);
  EXPECT_EQ(got.primitive_type, SG_PRIMITIVETYPE_TRIANGLES);
  EXPECT_EQ(got.colors[0].write_mask, SG_COLORMASK_RGBA);
  EXPECT_EQ(got.layout.attrs[1].offset, 12);
  EXPECT_EQ(got.layout.attrs[2].offset, 16);
  EXPECT_EQ(got.layout.buffers[0].stride, 20);

  sg_sampler_desc sd{};
  sg_sampler s = sg_make_sampler(sd);
  sg_sampler_desc sgot{};
  ASSERT_TRUE(sg_recording_sampler_desc(s, sgot));
  EXPECT_EQ(sgot.min_filter, SG_FILTER_NEAREST);
  EXPECT_EQ(sgot.wrap_u, SG_WRAP_REPEAT);
  EXPECT_EQ(sgot.max_anisotropy, 1u);
}

TEST_F(RecordingGfx, LogsPassesAndSkipsDrawsAfterWrongUniforms) {
  sg_pipeline_desc d{};
  d.shader = make_shader();
  d.label = "test-pipeline";
  sg_pipeline p = sg_make_pipeline(d);
  // Drops the entries for making the shader and the pipeline, so that index 0 below is the debug
  // group.
  sg_recording_clear();
  sg_pass pass{};
  pass.swapchain.width = 8;
  pass.swapchain.height = 4;
  pass.label = "test-pass";
  const float uniforms[4] = {};
  const float wrong[2] = {};
  sg_push_debug_group("Vesk Test");
  sg_begin_pass(pass);
  sg_apply_pipeline(p);
  sg_apply_uniforms(0, sg_range_of(uniforms));
  sg_draw(0, 3, 1);
  // 8 bytes for a 16-byte block: the call is refused before it reaches the backend, so the log
  // holds one uniforms entry and one draw.
  sg_apply_uniforms(0, sg_range_of(wrong));
  sg_draw(0, 3, 1);  // skipped: the pipeline is no longer usable until applied again
  // False means the origin is at the bottom left. The front converts it: pass height 4 - y 1 -
  // height 2 = 1 from the top. The scissor is still logged although the pipeline has become
  // unusable.
  sg_apply_scissor_rect(1, 1, 2, 2, false);
  sg_end_pass();
  sg_pop_debug_group();
  sg_commit();

  std::vector<sg_recorded_kind> kinds;
  // The kinds are compared first, as one sequence; the checks by index below depend on that order.
  for (const auto& c : sg_recording_commands()) kinds.push_back(c.kind);
  std::vector<sg_recorded_kind> expected = {SG_RECORD_PUSH_DEBUG_GROUP, SG_RECORD_BEGIN_PASS,
                                            SG_RECORD_APPLY_PIPELINE,  SG_RECORD_APPLY_UNIFORMS,
                                            SG_RECORD_DRAW,            SG_RECORD_APPLY_SCISSOR,
                                            SG_RECORD_END_PASS,        SG_RECORD_POP_DEBUG_GROUP,
                                            SG_RECORD_COMMIT};
  EXPECT_EQ(kinds, expected);
  const auto& log = sg_recording_commands();
  EXPECT_EQ(log[0].label, "Vesk Test");
  EXPECT_EQ(log[1].label, "test-pass");
  EXPECT_EQ(log[2].label, "test-pipeline");
  // A bottom-left scissor of (1, 1, 2, 2) in a 4-pixel-high pass is (1, 1) from the top.
  EXPECT_EQ(log[5].values[1], 1);
  // One commit has been made since setup, so the index is 1.
  EXPECT_EQ(sg_frame_index(), 1u);
}

TEST_F(RecordingGfx, FakedCapabilitiesAreReported) {
  // The fixture has already set the layer up, so that one is closed before setting up another with
  // faked capabilities; TearDown then closes the second.
  sg_shutdown();
  sg_desc desc{};
  desc.backend = SG_BACKEND_RECORDING;
  desc.recording.use_pixel_formats = true;
  // The only entry filled in. All others stay zero, so RGBA16F counts as neither sampleable nor
  // renderable.
  desc.recording.pixel_formats[SG_PIXELFORMAT_RGBA8] = {true, true, true, true, true, false, false, 4};
  desc.recording.max_image_size_2d = 2048;
  sg_setup(desc);
  EXPECT_TRUE(sg_query_pixelformat(SG_PIXELFORMAT_RGBA8).render);
  EXPECT_FALSE(sg_query_pixelformat(SG_PIXELFORMAT_RGBA16F).sample);
  EXPECT_EQ(sg_query_limits().max_image_size_2d, 2048);
  sg_image_desc img{};
  // An attachment needs no initial data and the size is valid, which leaves the format as the
  // reason for the refusal.
  img.usage.color_attachment = true;
  img.width = img.height = 4;
  img.pixel_format = SG_PIXELFORMAT_RGBA16F;
  EXPECT_EQ(sg_make_image(img).id, 0u) << "a format the device cannot render is refused";
}

}  // namespace
