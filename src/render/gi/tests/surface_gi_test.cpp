#include "surface_gi.h"

#include <gtest/gtest.h>

#include <vector>

namespace nalvo::render {
namespace {

// A backend that can ray trace and writes down what reached it.
struct BackendLog {
  std::vector<GpuSceneDelta> deltas;
  std::vector<RayTracingFrameContext> frames;
  int end_frames = 0;
  int releases = 0;
};

class RecordingBackend final : public RayTracingBackend {
 public:
  explicit RecordingBackend(BackendLog& log) : log_(log) {}
  NativeRayTracingApi api() const override { return NativeRayTracingApi::MetalRt; }
  bool available() const override { return true; }
  void sync_scene(const GpuSceneDelta& d) override { log_.deltas.push_back(d); }
  void begin_frame(const RayTracingFrameContext& c) override { log_.frames.push_back(c); }
  void end_frame() override { ++log_.end_frames; }
  void release_scene() override { ++log_.releases; }
  RayTracingBackendStats stats() const override { return {true, true, 1234, 5, 0, 0}; }

 private:
  BackendLog& log_;
};

RenderScene one_item_scene() {
  RenderScene s;
  s.revision = 3;
  s.geometries = {{1, 1, std::make_shared<MeshGeometry>(), false}};
  RenderInstance i;
  i.id = 9;
  i.geometry_id = 1;
  s.instances = {i};
  return s;
}

TEST(SurfaceGi, NullBackendNeverUpdatesTheScene) {
  SurfaceGi gi;
  gi.set_mode(GlobalIlluminationMode::High);
  gi.sync_scene(one_item_scene());
  gi.begin_frame({1, 3});
  EXPECT_FALSE(gi.frame_active());
  SurfaceGiStats s = gi.stats();
  EXPECT_EQ(s.retained_geometries, 0u);
  EXPECT_FALSE(s.provider_available);
  EXPECT_EQ(gi.diagnostics_json(),
            "{\"mode\":\"high\",\"providerApi\":\"none\",\"providerAvailable\":false,\"active\":false,"
            "\"retainedGeometries\":0,\"retainedInstances\":0,\"residentBytes\":0,\"encodedCommands\":0,"
            "\"primaryRays\":0,\"secondaryRays\":0}");
}

TEST(SurfaceGi, SendsDeltasOnlyWhileOnAndResendsAfterOff) {
  BackendLog log;
  SurfaceGi gi(std::make_unique<RecordingBackend>(log));
  const RenderScene scene = one_item_scene();
  gi.sync_scene(scene);
  EXPECT_TRUE(log.deltas.empty()) << "mode starts off";
  gi.set_mode(GlobalIlluminationMode::Low);
  gi.sync_scene(scene);
  gi.sync_scene(scene);
  ASSERT_EQ(log.deltas.size(), 1u) << "an unchanged scene sends nothing";
  gi.set_mode(GlobalIlluminationMode::Off);
  EXPECT_EQ(log.releases, 1);
  gi.set_mode(GlobalIlluminationMode::Low);
  gi.sync_scene(scene);
  ASSERT_EQ(log.deltas.size(), 2u);
  EXPECT_EQ(log.deltas[1].geometries.size(), 1u) << "the whole scene again";
  EXPECT_EQ(log.deltas[1].instances.size(), 1u);
}

TEST(SurfaceGi, FramesCarryTheModeBudgetAndEndOnModeChange) {
  BackendLog log;
  SurfaceGi gi(std::make_unique<RecordingBackend>(log));
  gi.set_mode(GlobalIlluminationMode::Medium);
  gi.begin_frame({42, 7});
  ASSERT_EQ(log.frames.size(), 1u);
  EXPECT_EQ(log.frames[0].frame_index, 42u);
  EXPECT_EQ(log.frames[0].primary_ray_budget, 131072u);
  EXPECT_EQ(log.frames[0].secondary_ray_budget, 32768u);
  EXPECT_DOUBLE_EQ(log.frames[0].frame_budget_ms, 1.6);
  EXPECT_TRUE(gi.frame_active());
  gi.set_mode(GlobalIlluminationMode::Auto);
  EXPECT_EQ(log.end_frames, 1);
  EXPECT_FALSE(gi.frame_active());
  gi.end_frame();
  EXPECT_EQ(log.end_frames, 1) << "no second end";
  SurfaceGiStats s = gi.stats();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.resident_bytes, 1234u);
  EXPECT_EQ(s.provider_api, NativeRayTracingApi::MetalRt);
}

TEST(SurfaceGi, SetBackendReleasesTheOldOneAndTurnsOff) {
  BackendLog log;
  SurfaceGi gi(std::make_unique<RecordingBackend>(log));
  gi.set_mode(GlobalIlluminationMode::High);
  gi.sync_scene(one_item_scene());
  gi.begin_frame({1, 1});
  gi.set_backend(nullptr);
  EXPECT_EQ(log.end_frames, 1);
  EXPECT_EQ(log.releases, 1);
  EXPECT_EQ(gi.mode(), GlobalIlluminationMode::Off);
  EXPECT_EQ(gi.stats().retained_geometries, 0u);
  EXPECT_FALSE(gi.backend_available());
}

TEST(SurfaceGi, BudgetRowsAndNames) {
  struct Row {
    uint8_t mode;
    const char* name;
    double ms;
    uint32_t primary, secondary, a, b;
    uint64_t bytes;
  };
  const Row rows[] = {
      {0, "off", 0, 0, 0, 0, 0, 0},
      {1, "auto", 1.2, 98304, 16384, 192, 48, 100663296},
      {2, "low", 0.8, 65536, 8192, 128, 32, 67108864},
      {3, "medium", 1.6, 131072, 32768, 256, 64, 134217728},
      {4, "high", 3.0, 262144, 65536, 512, 128, 268435456},
      {5, "off", 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    auto mode = static_cast<GlobalIlluminationMode>(r.mode);
    SurfaceGiBudget b = surface_gi_budget_for(mode);
    EXPECT_STREQ(global_illumination_mode_name(mode), r.name);
    EXPECT_DOUBLE_EQ(b.frame_ms, r.ms) << r.name;
    EXPECT_EQ(b.primary_rays, r.primary) << r.name;
    EXPECT_EQ(b.secondary_rays, r.secondary) << r.name;
    EXPECT_EQ(b.count_a, r.a) << r.name;
    EXPECT_EQ(b.count_b, r.b) << r.name;
    EXPECT_EQ(b.memory_bytes, r.bytes) << r.name;
  }
}

}  // namespace
}  // namespace nalvo::render
