/*
 * Checks the adaptive quality controller and the frame plan against fixed numbers. The controller
 * tests build a controller from caps(), push synthetic frame times through record_frame, mostly by
 * way of feed, and read back the level, the settings, the refresh target and the smoothed time.
 * The history of fed frames is the only state that matters, so the order and count of feed calls
 * within a test are part of what it checks. The frame plan tests need no controller: they fill in
 * the settings and input by hand and compare the pass sizes that come out.
 */
#include "render_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace nalvo::render {
namespace {

RendererCapabilities caps(uint32_t max_image = 16384) {
  RendererCapabilities c;
  c.backend = RendererBackend::OpenGl;
  c.concurrent_compute = true;
  c.timestamp_queries = true;
  c.max_image_size = max_image;
  return c;
}

// The middle measurement is left empty in each call, so only the CPU time and the display interval
// can move the controller.
void feed(RenderQualityController& q, int frames, double cpu_ms, std::optional<double> display_ms) {
  for (int i = 0; i < frames; ++i) q.record_frame(cpu_ms, std::nullopt, display_ms);
}

TEST(RenderQuality, LevelTablesApplyWithTheImageLimit) {
  struct Row {
    uint32_t level;
    float scene, ao;
    uint32_t shadow;
  };
  const Row rows[] = {{0, 1.0f, 0.5f, 2048}, {1, 0.875f, 0.5f, 1536}, {2, 0.75f, 0.4f, 1024}, {3, 0.625f, 0.33f, 768}};
  RenderQualityController q(caps());
  // One controller serves all the rows, so they must be listed in rising level. Each row feeds
  // batches of 18 frames at 40 ms until its level is reached; row 0 feeds nothing and sees the
  // starting settings.
  for (const Row& r : rows) {
    while (q.level() < r.level) feed(q, 18, 40.0, 16.7);
    EXPECT_EQ(q.level(), r.level);
    EXPECT_FLOAT_EQ(q.settings().scene_resolution_scale, r.scene) << r.level;
    EXPECT_FLOAT_EQ(q.settings().ambient_occlusion_resolution_scale, r.ao) << r.level;
    EXPECT_EQ(q.settings().shadow_map_size, r.shadow) << r.level;
    EXPECT_FALSE(q.settings().hardware_ray_queries_active);
  }
  RenderQualityController small(caps(1024));
  EXPECT_EQ(small.settings().shadow_map_size, 1024u) << "level 0 capped by the device";
}

TEST(RenderQuality, SteadySixtyHertzKeepsTheBestLevel) {
  RenderQualityController q(caps());
  // 16.7 ms is slightly over the target of 16.67 ms but well under 1.12 times it, 18.67 ms, so
  // these frames must not count as slow.
  feed(q, 600, 16.7, 16.7);
  EXPECT_EQ(q.level(), 0u);
  EXPECT_NEAR(q.target_frame_ms(), 16.666666666666668, 1e-12);
}

TEST(RenderQuality, EighteenSlowFramesDropOneLevelAndRecoveryTakes240) {
  RenderQualityController q(caps());
  // Jump the average far above the 1.12 threshold at once, then count frames.
  q.record_frame(900.0, std::nullopt, std::nullopt);
  ASSERT_GT(q.smoothed_frame_ms(), 1.12 * 16.6667);
  // The 900 ms frame above already counts as the first slow one, so 16 more make 17 and the next
  // single frame is the 18th.
  feed(q, 16, 900.0, std::nullopt);
  EXPECT_EQ(q.level(), 0u) << "17 slow frames";
  feed(q, 1, 900.0, std::nullopt);
  EXPECT_EQ(q.level(), 1u) << "the 18th";
  feed(q, 18 * 10, 900.0, std::nullopt);
  EXPECT_EQ(q.level(), 3u) << "never beyond 3";
  // Fast frames pull the average down; recovery needs 240 consecutive fast frames per level.
  feed(q, 2000, 1.0, std::nullopt);
  // Three levels at 240 frames each take 720 fast frames. The other 1280 of the 2000 give the
  // average time to come down from near 900 ms before the counting can start.
  EXPECT_EQ(q.level(), 0u);
  feed(q, 1000, 1.0, std::nullopt);
  EXPECT_EQ(q.level(), 0u) << "never below 0";
}

TEST(RenderQuality, UnusableMeasurementsChangeNothing) {
  // 1000.5 lies just past the longest frame time accepted; the 900 ms frames used elsewhere in
  // these tests are still usable.
  const double bad_frames[] = {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(), 1000.5,
                               std::numeric_limits<double>::infinity()};
  for (double ms : bad_frames) {
    RenderQualityController q(caps());
    q.record_frame(ms, std::nullopt, 8.3);
    // Exact equality is meant: a rejected frame must leave the starting value untouched, not
    // merely close to it.
    EXPECT_EQ(q.smoothed_frame_ms(), 16.666666666666668) << ms;
    EXPECT_EQ(q.diagnostics_json(), RenderQualityController(caps()).diagnostics_json()) << ms;
  }
  // Both intervals lie outside the accepted range. Thirty frames are more than the 24 a new target
  // needs, so an accepted 3.9 would show as a faster target, and an accepted 251 would hold the
  // average up instead of letting the 5 ms frames pull it below 16.
  for (double interval : {3.9, 251.0}) {
    RenderQualityController q(caps());
    feed(q, 30, 5.0, interval);
    EXPECT_NEAR(q.target_frame_ms(), 16.666666666666668, 1e-12) << interval;
    EXPECT_LT(q.smoothed_frame_ms(), 16.0) << "the interval does not floor the frame time";
  }
}

TEST(RenderQuality, FasterDisplayNeeds24AgreeingFrames) {
  RenderQualityController q(caps());
  feed(q, 23, 5.0, 8.3);
  EXPECT_NEAR(q.target_frame_ms(), 16.666666666666668, 1e-12);
  feed(q, 1, 5.0, 8.3);
  EXPECT_NEAR(q.target_frame_ms(), 8.333333333333334, 1e-12);
  // The average has to come down with the target. At no more than 8.83 ms it is below 1.12 times
  // the new target, 9.33 ms.
  EXPECT_LE(q.smoothed_frame_ms(), 8.333333333333334 + 0.5);
  // A measured interval snaps to a standard refresh period: 7.0 to 144 Hz (1000 / 144 = 6.94), 9.0
  // to 120 Hz and 12.0 to 90 Hz.
  const std::pair<double, double> snaps[] = {{7.0, 6.944444444444445}, {9.0, 8.333333333333334}, {12.0, 11.11111111111111}};
  for (auto [interval, target] : snaps) {
    RenderQualityController r(caps());
    feed(r, 24, 2.0, interval);
    EXPECT_NEAR(r.target_frame_ms(), target, 1e-12) << interval;
  }
}

// The refresh target only ever moves to faster rates: after a move to a slower display the
// frames are floored at the slower interval and quality falls to level 3 and stays there until
// reset. Kept as the behaviour of record, a performance policy rather than a fault.
TEST(RenderQuality, SlowerDisplayAfterFasterOneDropsToLowestUntilReset) {
  RenderQualityController q(caps());
  feed(q, 24, 5.0, 8.3);
  ASSERT_NEAR(q.target_frame_ms(), 8.333333333333334, 1e-12);
  // The 5 ms of work is raised to the 16.7 ms interval, which is over 9.33 ms, so these frames
  // read as slow however low the quality goes.
  feed(q, 2000, 5.0, 16.7);
  EXPECT_NEAR(q.target_frame_ms(), 8.333333333333334, 1e-12) << "never back to 60 Hz";
  EXPECT_EQ(q.level(), 3u);
  q.reset(caps());
  EXPECT_EQ(q.level(), 0u);
  // The same 16.7 ms frames now hold level 0, which shows that reset also put the target back to
  // 60 Hz.
  feed(q, 600, 5.0, 16.7);
  EXPECT_EQ(q.level(), 0u);
}

TEST(RenderQuality, DiagnosticsJson) {
  RenderQualityController q(caps(4096));
  // The whole string is compared, so field order and number formatting (16.6667, and 1 without
  // decimals) are part of the contract.
  EXPECT_EQ(q.diagnostics_json(),
            "{\"schemaVersion\":1,\"backend\":\"opengl\",\"unifiedMemory\":false,\"hardwareRayQueriesAvailable\":false,"
            "\"nativeRayTracingApi\":\"none\",\"hardwareRayQueriesActive\":false,\"concurrentCompute\":true,"
            "\"timestampQueries\":true,\"qualityLevel\":0,\"targetFrameMs\":16.6667,\"targetRefreshHz\":60,"
            "\"smoothedFrameMs\":16.6667,\"sceneResolutionScale\":1,\"ambientOcclusionResolutionScale\":0.5,"
            "\"shadowMapSize\":2048,\"policy\":\"one-scene-one-material-model-adaptive-pass-budgets\"}");
  EXPECT_STREQ(renderer_backend_name(static_cast<RendererBackend>(9)), "unknown");
  EXPECT_STREQ(renderer_backend_name(RendererBackend::Metal), "metal");
  EXPECT_STREQ(native_ray_tracing_api_name(NativeRayTracingApi::MetalRt), "metalrt");
}

TEST(RenderFramePlan, PassSizesFollowTheSettings) {
  RenderQualitySettings settings;
  settings.scene_resolution_scale = 0.625f;
  settings.ambient_occlusion_resolution_scale = 0.33f;
  settings.shadow_map_size = 768;
  RenderFramePlanInput in;
  in.framebuffer_width = 1001;
  in.framebuffer_height = 3;
  in.ambient_occlusion_enabled = true;
  in.scene_display_available = true;
  RenderFramePlan plan = build_render_frame_plan(in, settings);
  const RenderPass& ao = plan.pass(RenderPassKind::AmbientOcclusion);
  EXPECT_TRUE(ao.enabled);
  // The occlusion scale applies to the framebuffer width of 1001, not to the scaled scene width of
  // 626, which would give about 207.
  EXPECT_EQ(ao.width, 330u);  // 330.33
  EXPECT_EQ(ao.height, 1u);   // 0.99 rounds to 1
  EXPECT_EQ(plan.pass(RenderPassKind::Scene).width, 626u);  // 625.625
  EXPECT_EQ(plan.pass(RenderPassKind::Scene).height, 2u);   // 1.875
  EXPECT_FALSE(plan.pass(RenderPassKind::ShadowMap).enabled);
  // A disabled pass still carries its size.
  EXPECT_EQ(plan.pass(RenderPassKind::ShadowMap).width, 768u);
  EXPECT_TRUE(plan.pass(RenderPassKind::SceneDisplay).enabled);
  EXPECT_EQ(plan.pass(RenderPassKind::SceneDisplay).width, 1001u);
  EXPECT_FALSE(plan.pass(RenderPassKind::Overlay).enabled);
  for (const RenderPass& p : plan.passes) EXPECT_EQ(p.count, 1u);
  EXPECT_FLOAT_EQ(plan.settings.scene_resolution_scale, 0.625f);
  // A kind without a pass must throw instead of reading past the list.
  EXPECT_THROW(plan.pass(static_cast<RenderPassKind>(6)), std::out_of_range);
}

TEST(RenderFramePlan, EdgeSizes) {
  RenderQualitySettings settings;
  settings.scene_resolution_scale = 0.625f;
  RenderFramePlanInput in;
  in.scene_display_available = true;  // a 0x0 framebuffer counts as 1x1
  RenderFramePlan plan = build_render_frame_plan(in, settings);
  EXPECT_EQ(plan.pass(RenderPassKind::Scene).width, 1u);
  EXPECT_EQ(plan.pass(RenderPassKind::Scene).height, 1u);
  settings.scene_resolution_scale = 0.05f;  // read as 0.1
  in.framebuffer_width = 200;
  in.framebuffer_height = 100;
  plan = build_render_frame_plan(in, settings);
  // 200 x 0.1 = 20; without the lower bound on the scale it would be 10.
  EXPECT_EQ(plan.pass(RenderPassKind::Scene).width, 20u);
  in.scene_display_available = false;  // full size at every level when it cannot be composited
  plan = build_render_frame_plan(in, settings);
  EXPECT_EQ(plan.pass(RenderPassKind::Scene).width, 200u);
  EXPECT_EQ(plan.pass(RenderPassKind::Scene).height, 100u);
  EXPECT_FALSE(plan.pass(RenderPassKind::SceneDisplay).enabled);
}

}  // namespace
}  // namespace nalvo::render
