/*
 * Checks the JSON and the counters that the renderer reports about itself, at three points: before
 * any services are installed, with services but no running renderer, and with a renderer started
 * on the recording backend. The startup timing tests call a plain function on hand-filled markers.
 * The diagnostics tests go through process-wide state, the installed services and the chosen
 * backend, so each installs what it needs first, and the one that starts a renderer shuts it down
 * again.
 */
#include "renderer_diagnostics.h"

#include <gtest/gtest.h>

#include "renderer_fakes.h"
#include "renderer_resources.h"

namespace nalvo::render {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(StartupTimings, NothingRecordedIsPending) {
  StartupMarkers m;
  // A start time is present, so the nulls below come from the unrecorded markers and not from a
  // missing start.
  m.start_ns = 5 * kMs;
  EXPECT_EQ(startup_timings_json(m),
            "{\"snapshotMs\":null,\"firstVisualRequestMs\":null,\"firstVisibleGeometryMs\":null,"
            "\"firstTexturedGeometryMs\":null,\"physicsReadyMs\":null,\"firstVisualRequestBudgetMs\":300,"
            "\"firstTexturedGeometryBudgetMs\":500,\"firstVisualRequestBudget\":\"pending\","
            "\"firstTexturedGeometryBudget\":\"pending\"}");
}

TEST(StartupTimings, BudgetsPassAtTheirLimitAndMissBeyond) {
  struct Case {
    int64_t visual_ms, textured_ms;
    const char* visual, *textured;
  };
  // The limits are inclusive: 300 and 500 pass, 301 and 501 miss. The visual time of 0 shows that
  // zero is reported as a measurement and not as null.
  const Case cases[] = {{300, 500, "pass", "pass"}, {301, 501, "miss", "miss"}, {0, 499, "pass", "pass"}};
  for (const Case& c : cases) {
    StartupMarkers m;
    m.start_ns = 1000 * kMs;
    // The extra half millisecond makes the first case 300.5 ms. It is reported as 300 and still
    // passes, so the budget is judged on the whole milliseconds.
    m.first_visual_request_ns = m.start_ns + c.visual_ms * kMs + kMs / 2;  // whole milliseconds, rounded down
    m.first_visual_request_recorded = true;
    m.first_textured_geometry_ns = m.start_ns + c.textured_ms * kMs;
    m.first_textured_geometry_recorded = true;
    // The snapshot is given only a time, with no recorded flag beside it, and must still be
    // reported.
    m.snapshot_ns = m.start_ns + 7 * kMs;
    std::string json = startup_timings_json(m);
    EXPECT_NE(json.find("\"firstVisualRequestMs\":" + std::to_string(c.visual_ms) + ","), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"firstVisualRequestBudget\":\"") + c.visual + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"firstTexturedGeometryBudget\":\"") + c.textured + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"snapshotMs\":7,"), std::string::npos) << json;
  }
  // Without a start time there is nothing to measure from, so even a recorded marker has to come
  // out as null.
  StartupMarkers never_started;
  never_started.first_visual_request_ns = 5;
  never_started.first_visual_request_recorded = true;
  EXPECT_NE(startup_timings_json(never_started).find("\"firstVisualRequestMs\":null"), std::string::npos);
}

// A status display may ask before the host has installed the renderer's services.
TEST(RendererDiagnostics, BeforeTheServicesAreInstalledBothViewsAreEmpty) {
  // An empty set replaces whatever an earlier test in this process installed.
  install_renderer_services(RendererServices{});
  EXPECT_EQ(renderer_profile_capabilities_json(),
            "{\"schemaVersion\":2,\"performance\":null,\"renderer\":null,\"surfaceGi\":{},\"startup\":"
            "{\"snapshotMs\":null,\"firstVisualRequestMs\":null,\"firstVisibleGeometryMs\":null,"
            "\"firstTexturedGeometryMs\":null,\"physicsReadyMs\":null,\"firstVisualRequestBudgetMs\":300,"
            "\"firstTexturedGeometryBudgetMs\":500,\"firstVisualRequestBudget\":\"pending\","
            "\"firstTexturedGeometryBudget\":\"pending\"}}");
  // The counts come from the services; the published snapshots are the renderer's own.
  const RenderStats stats = sokol_renderer_render_stats();
  EXPECT_EQ(stats.render_items, 0u);
  EXPECT_EQ(stats.resident_resources, 0u);
  EXPECT_EQ(stats.resident_cpu_bytes, 0u);
  EXPECT_EQ(stats.revision, 0u);
}

TEST(RendererDiagnostics, StatsAndProfileOfAnEmptyWorld) {
  // Set before the renderer starts, so that SDL picks its dummy audio driver and no sound device
  // is needed.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  testing::FakeServices fakes;
  install_renderer_services(fakes.services());
  // Services alone do not fill the surfaceGi part; it stays empty until the renderer is
  // initialised.
  std::string before = renderer_profile_capabilities_json();
  EXPECT_NE(before.find("\"surfaceGi\":{}"), std::string::npos) << before;
  // The backend has to be chosen before initialisation. The recording one lets this test run
  // without a GL context.
  set_renderer_gpu_backend(SG_BACKEND_RECORDING);
  initialize_renderer(SokolRendererConfig{}, sg_environment{}, 64, 64);
  fakes.host.counts.revision = 0;
  // Four different numbers, so a total that ends up in the wrong counter is noticed.
  fakes.assets.totals = {100, 200, 3, 4};
  RenderStats stats = sokol_renderer_render_stats();
  EXPECT_EQ(stats.render_items, 0u);
  EXPECT_EQ(stats.revision, 0u);
  EXPECT_EQ(stats.resident_cpu_bytes, 100u);
  EXPECT_EQ(stats.resident_resources, 3u);
  EXPECT_EQ(stats.tracked_resources, 4u);
  EXPECT_EQ(stats.quality_level, 0u);
  EXPECT_FLOAT_EQ(stats.scene_resolution_scale, 1.0f);
  EXPECT_DOUBLE_EQ(stats.smoothed_frame_ms, 16.666666666666668);
  EXPECT_FALSE(stats.hardware_ray_queries_available);
  std::string profile = renderer_profile_capabilities_json();
  // rfind at position 0 is a starts-with test. The performance object is the string FakeTrace
  // returns, embedded unchanged.
  EXPECT_EQ(profile.rfind("{\"schemaVersion\":2,\"performance\":{\"schemaVersion\":1},\"renderer\":{\"schemaVersion\":1,", 0), 0u)
      << profile;
  EXPECT_NE(profile.find(",\"surfaceGi\":{\"mode\":\"off\""), std::string::npos) << profile;
  EXPECT_NE(profile.find(",\"startup\":{\"snapshotMs\":null"), std::string::npos) << profile;
  sokol_renderer_shutdown();
  // Set after shutdown, so that a later test in the same process does not start on the recording
  // backend.
  set_renderer_gpu_backend(SG_BACKEND_GLCORE);
  std::string after = renderer_profile_capabilities_json();
  EXPECT_NE(after.find("\"renderer\":null,\"surfaceGi\":{}"), std::string::npos) << after;
}

}  // namespace
}  // namespace nalvo::render
