// The frame driver on the recording backend with stages that write down when they run and
// whether the runtime state lock is held at that moment.
#include "frame_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "renderer_diagnostics.h"
#include "renderer_fakes.h"

namespace nalvo::render {
namespace {

// Stages that log their names through note(). Those that also call the base class do so because
// the tests look at what the default stage produces; the rest replace the work entirely, so a
// frame needs no scene content.
class RecordingStages final : public RendererStages {
 public:
  RecordingStages(testing::ServiceLog& log, std::mutex& state) : log_(log), state_(state) {}
  void pending_uploads_locked(FrameRecords&) override { note("pending_uploads"); }
  void world_stage_locked(FrameRecords& f) override {
    note("world_stage");
    // Stands in for a pick request found in the world. The driver reads the flag later in the
    // frame to decide whether the readback is queued under the second lock.
    f.gpu_pick_requested = pick;
    f.revision = 42;
  }
  void retained_submissions_locked(FrameRecords&) override { note("retained_submissions"); }
  void deferred_callbacks(FrameRecords&) override { note("deferred_callbacks"); }
  void selection_mask(FrameRecords&) override { note("selection_mask"); }
  void drop_hover_mask(FrameRecords&) override { note("drop_hover_mask"); }
  RenderFramePlanInput frame_plan_input(const FrameRecords& f) override {
    note("frame_plan_input");
    // The base class's answer is passed on because the test checks the width in the resulting
    // plan.
    return RendererStages::frame_plan_input(f);
  }
  void ambient_occlusion(FrameRecords&) override { note("ambient_occlusion"); }
  void shadow_map(FrameRecords& f) override {
    note("shadow_map");
    // The frame records belong to the driver, so the plan is copied for the test to read after the
    // draw. This stage runs after frame_plan_input, when the plan exists.
    plan = f.plan;
  }
  void scene_bloom_display(FrameRecords& f, const sg_pass& pass, const sg_pass_action& action) override {
    note("scene_bloom_display");
    // The default stage opens the caller's pass, which the test looks for among the recorded
    // commands.
    RendererStages::scene_bloom_display(f, pass, action);
  }
  void display_overlays(FrameRecords& f) override {
    note("display_overlays");
    RendererStages::display_overlays(f);
  }
  void gpu_pick_pass(FrameRecords&) override { note("gpu_pick_pass"); }
  void queue_gpu_pick_readback_locked(FrameRecords&) override { note("queue_gpu_pick_readback"); }
  void gpu_pick_after_commit() override {
    int commits = 0;
    // The number of commits recorded so far goes into the event, which proves the order:
    // "after_commit 1" means the frame's commit came first, "after_commit 0" would mean the stage
    // ran too early.
    for (const auto& c : sg_recording_commands()) commits += c.kind == SG_RECORD_COMMIT;
    note("after_commit " + std::to_string(commits));
  }

  bool pick = false;
  RenderFramePlan plan;

 private:
  void note(const std::string& what) {
    bool held = !state_.try_lock();
    if (!held) state_.unlock();
    log_.add(what + (held ? " [locked]" : ""));
  }
  testing::ServiceLog& log_;
  std::mutex& state_;
};

// Starts the renderer on the recording backend with fake services for each test. Services, stages
// and backend are global, so they are installed before the init call that uses them, and TearDown
// resets the stages and the backend for later tests in the same process.
class FrameDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // SDL's dummy driver lets audio start on machines without a sound device.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    install_renderer_services(fakes_.services());
    install_renderer_stages(&stages_);
    set_renderer_gpu_backend(SG_BACKEND_RECORDING);
    sg_environment env{};
    sokol_renderer_init(SokolRendererConfig{}, env, 320, 200);
    // Initialisation may leave events and commands behind. Both logs are emptied so that index 0
    // is the first entry of the first drawn frame.
    fakes_.log.events.clear();
    sg_recording_clear();
    pass_.swapchain.width = 320;
    pass_.swapchain.height = 200;
    pass_.label = "caller-pass";
  }
  void TearDown() override {
    sokol_renderer_shutdown();
    // The installed pointer refers to a member of this fixture and would dangle once the fixture
    // is destroyed.
    install_renderer_stages(nullptr);
    set_renderer_gpu_backend(SG_BACKEND_GLCORE);
  }
  testing::FakeServices fakes_;
  // Holds references into fakes_, which therefore has to be declared, and so constructed, before
  // it.
  RecordingStages stages_{fakes_.log, fakes_.host.mutex};
  sg_pass pass_{};
};

TEST_F(FrameDriver, StagesRunInOrderWithTheLockOnlyAroundTheWorld) {
  stages_.pick = true;
  sokol_renderer_draw_to_pass(pass_, 320, 200, 0.016f);
  const std::vector<std::string> expected = {
      "process_gpu_pick_readbacks",
      "set_frame_viewport_locked",
      "pending_uploads [locked]",
      "world_stage [locked]",
      "retained_submissions [locked]",
      "deferred_callbacks",
      "selection_mask",
      "drop_hover_mask",
      "frame_plan_input",
      "ambient_occlusion",
      "shadow_map",
      "scene_bloom_display",
      "display_overlays",
      "gpu_pick_pass",
      "queue_gpu_pick_readback [locked]",
      "after_commit 1",
  };
  EXPECT_EQ(fakes_.log.events, expected);
  EXPECT_TRUE(fakes_.host.locked_when_viewport_set);
  // The plan takes its size from the width given to the draw call, here 320.
  EXPECT_EQ(stages_.plan.pass(RenderPassKind::Scene).width, 320u);
  // The default display stage opens the caller's pass with the renderer's pass action.
  const auto& commands = sg_recording_commands();
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0].kind, SG_RECORD_PUSH_DEBUG_GROUP);
  EXPECT_EQ(commands[0].label, "Vesk Display Pass");
  EXPECT_EQ(commands[1].kind, SG_RECORD_BEGIN_PASS);
  EXPECT_EQ(commands[1].label, "caller-pass");
  EXPECT_EQ(commands.back().kind, SG_RECORD_COMMIT);
  // Without a pick request nothing is queued under the second lock.
  fakes_.log.events.clear();
  stages_.pick = false;
  sokol_renderer_draw_to_pass(pass_, 320, 200, 0.016f);
  EXPECT_FALSE(fakes_.log.has("queue_gpu_pick_readback [locked]"));
}

TEST_F(FrameDriver, ClockAdvancesByTheClampedDelta) {
  struct Case {
    float delta;
    float step;
  };
  // A delta that is zero, negative or not a number counts as one frame at 60 Hz, and a long one is
  // cut at 0.1: 0.25 advances the clock by 0.1, while 0.05 passes unchanged.
  const Case cases[] = {{0.0f, 1.0f / 60.0f},  {-1.0f, 1.0f / 60.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f / 60.0f},
                        {0.25f, 0.1f},        {0.05f, 0.05f},       {0.1f, 0.1f}};
  RendererState& s = renderer_state();
  for (const Case& c : cases) {
    float before = s.renderer_time_seconds;
    uint64_t frame = s.renderer_frame_index;
    sokol_renderer_draw_to_pass(pass_, 0, 7, c.delta);
    EXPECT_NEAR(s.renderer_time_seconds - before, c.step, 1e-6f) << c.delta;
    EXPECT_EQ(s.renderer_frame_index, frame + 1);
    EXPECT_EQ(fakes_.host.viewport_width, 1) << "a width of 0 is stored as 1";
    EXPECT_EQ(fakes_.host.viewport_height, 7);
    // NaN compares unequal to itself, so the equality check in the other branch could not pass for
    // it.
    if (std::isnan(c.delta)) {
      EXPECT_TRUE(std::isnan(fakes_.host.frame_delta));
    } else {
      EXPECT_EQ(fakes_.host.frame_delta, c.delta) << "the runtime state gets the unclamped delta";
    }
  }
}

TEST_F(FrameDriver, SlowFramesChangeTheQualityAndItsSnapshots) {
  RendererState& s = renderer_state();
  // Frames of 200 ms are slow enough to lower the quality. Stopping at the first change keeps the
  // level at exactly 1, and the bound of 30 ends the loop if the level does not move.
  for (int i = 0; i < 30 && s.renderer_quality_level_snapshot == 0; ++i) sokol_renderer_draw_to_pass(pass_, 320, 200, 0.2f);
  EXPECT_EQ(s.renderer_quality_level_snapshot.load(), 1u);
  EXPECT_FLOAT_EQ(s.renderer_scene_scale_snapshot.load(), 0.875f);
  ASSERT_FALSE(fakes_.trace.instants.empty());
  EXPECT_EQ(fakes_.trace.instants.back(), "Adaptive quality changed 0->1");
  RenderStats stats = sokol_renderer_render_stats();
  EXPECT_EQ(stats.quality_level, 1u);
  EXPECT_GT(stats.smoothed_frame_ms, 18.0);
  std::string profile = renderer_profile_capabilities_json();
  EXPECT_NE(profile.find("\"qualityLevel\":1"), std::string::npos) << profile;
  bool display_delta = false;
  // The counter shows the delta before clamping: 0.2 s is 200 ms, where the clamped value would be
  // 100.
  for (const auto& [name, value] : fakes_.trace.counters) display_delta |= name == "Display delta ms" && std::fabs(value - 200.0) < 1e-3;
  EXPECT_TRUE(display_delta);
  EXPECT_EQ(fakes_.trace.scopes.front(), "begin Frame");
  EXPECT_EQ(fakes_.trace.scopes.back(), "end Frame");
}

TEST_F(FrameDriver, RequestedGiModeIsAppliedInTheFrame) {
  RendererState& s = renderer_state();
  s.requested_global_illumination_mode = GlobalIlluminationMode::High;
  // Setting the request changes nothing by itself; the mode is taken over during the next draw.
  sokol_renderer_draw_to_pass(pass_, 320, 200, 0.016f);
  EXPECT_EQ(s.surface_gi.mode(), GlobalIlluminationMode::High);
  EXPECT_EQ(s.renderer_global_illumination_mode_snapshot.load(), 4);
  // The mode is kept although no provider is available, and no GI frame stays active after the
  // draw.
  EXPECT_FALSE(s.renderer_global_illumination_provider_available.load());
  EXPECT_FALSE(s.surface_gi.frame_active());
  // Every 60th frame refreshes the diagnostics snapshots.
  while (s.renderer_frame_index % 60 != 0) sokol_renderer_draw_to_pass(pass_, 320, 200, 0.016f);
  // The diagnostics text is a plain string shared under this mutex, so it is read with the lock
  // held, taken after the last draw.
  std::lock_guard<std::mutex> lock(s.render_quality_diagnostics_mutex);
  EXPECT_NE(s.surface_gi_diagnostics_snapshot.find("\"mode\":\"high\""), std::string::npos);
}

}  // namespace
}  // namespace nalvo::render
