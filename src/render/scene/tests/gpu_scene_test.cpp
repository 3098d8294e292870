#include "gpu_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nalvo::render {
namespace {

std::shared_ptr<const MeshGeometry> mesh() { return std::make_shared<MeshGeometry>(); }

RenderInstance instance(uint64_t id, uint64_t geometry, float x = 0) {
  RenderInstance i;
  i.id = id;
  i.geometry_id = geometry;
  i.transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, 0, 0, 1};
  return i;
}

class GpuSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = mesh();
    b_ = mesh();
    scene_.revision = 7;
    scene_.geometries = {{10, 1, a_, false}, {20, 1, b_, true}};
    scene_.instances = {instance(100, 10), instance(200, 20), instance(300, 10)};
  }
  std::shared_ptr<const MeshGeometry> a_, b_;
  RenderScene scene_;
  GpuScene gpu_;
};

TEST_F(GpuSceneTest, FirstUpdateSendsEverythingAndAnUnchangedSceneNothing) {
  GpuSceneDelta first = gpu_.update(scene_);
  EXPECT_EQ(first.revision, 7u);
  ASSERT_EQ(first.geometries.size(), 2u);
  EXPECT_EQ(first.geometries[0].id, 10u);
  EXPECT_EQ(first.geometries[1].id, 20u);
  EXPECT_TRUE(first.geometries[1].has_skinning_frames);
  ASSERT_EQ(first.instances.size(), 3u);
  EXPECT_EQ(first.instances[2].instance.id, 300u);
  EXPECT_TRUE(gpu_.update(scene_).empty());
}

TEST_F(GpuSceneTest, OnlyChangedEntriesAreResent) {
  gpu_.update(scene_);
  struct Case {
    const char* what;
    void (*change)(RenderScene&, std::shared_ptr<const MeshGeometry>);
    size_t geometries, instances;
  };
  const Case cases[] = {
      {"moved instance", [](RenderScene& s, auto) { s.instances[1].transform[12] = 5; }, 0, 1},
      {"disabled instance", [](RenderScene& s, auto) { s.instances[0].enabled = false; }, 0, 1},
      {"new generation", [](RenderScene& s, auto) { s.geometries[0].generation = 2; }, 1, 0},
      {"another mesh object, same generation", [](RenderScene& s, auto m) { s.geometries[1].geometry = m; }, 1, 0},
      {"skinning flag", [](RenderScene& s, auto) { s.geometries[0].has_skinning_frames = true; }, 1, 0},
      {"negative zero equals zero", [](RenderScene& s, auto) { s.instances[2].transform[13] = -0.0f; }, 0, 0},
  };
  for (const Case& c : cases) {
    RenderScene changed = scene_;
    c.change(changed, mesh());
    GpuScene gpu;
    gpu.update(scene_);
    GpuSceneDelta delta = gpu.update(changed);
    EXPECT_EQ(delta.geometries.size(), c.geometries) << c.what;
    EXPECT_EQ(delta.instances.size(), c.instances) << c.what;
  }
}

TEST_F(GpuSceneTest, NanTransformIsResentEveryTime) {
  scene_.instances[0].transform[0] = std::numeric_limits<float>::quiet_NaN();
  gpu_.update(scene_);
  for (int i = 0; i < 3; ++i) {
    GpuSceneDelta delta = gpu_.update(scene_);
    ASSERT_EQ(delta.instances.size(), 1u);
    EXPECT_EQ(delta.instances[0].instance.id, 100u);
  }
}

TEST_F(GpuSceneTest, EntriesWithoutIdsOrMeshesAreSkipped) {
  RenderScene s;
  s.geometries = {{0, 1, a_, false}, {5, 1, nullptr, false}};
  s.instances = {instance(0, 10), instance(1, 0)};
  GpuSceneDelta delta = gpu_.update(s);
  EXPECT_TRUE(delta.empty());
  EXPECT_EQ(gpu_.geometry_count(), 0u);
  EXPECT_EQ(gpu_.instance_count(), 0u);
}

TEST_F(GpuSceneTest, EmptySceneRemovesEverythingAfterUpserts) {
  gpu_.update(scene_);
  RenderScene next;
  next.geometries = {{30, 1, a_, false}};
  next.instances = {instance(400, 30)};
  GpuSceneDelta delta = gpu_.update(next);
  ASSERT_EQ(delta.geometries.size(), 3u);
  EXPECT_EQ(delta.geometries[0].kind, SceneUpdateKind::Upsert);
  EXPECT_EQ(delta.geometries[0].id, 30u);
  EXPECT_EQ(delta.geometries[1].kind, SceneUpdateKind::Remove);
  EXPECT_EQ(delta.geometries[2].kind, SceneUpdateKind::Remove);
  ASSERT_EQ(delta.instances.size(), 4u);
  EXPECT_EQ(delta.instances[0].kind, SceneUpdateKind::Upsert);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(delta.instances[i].kind, SceneUpdateKind::Remove);
  GpuSceneDelta emptied = gpu_.update(RenderScene{});
  EXPECT_EQ(emptied.geometries.size(), 1u);
  EXPECT_EQ(emptied.instances.size(), 1u);
  EXPECT_EQ(gpu_.geometry_count(), 0u);
}

}  // namespace
}  // namespace nalvo::render
