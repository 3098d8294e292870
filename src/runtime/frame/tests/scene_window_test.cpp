// The same player frame drawn into a window: SDL on a virtual X server, the display's swapchain
// as the display pass. The run stops itself after its frames.
#include <gtest/gtest.h>

#include <cstdlib>

#include "demo_scene.h"
#include "nalvo/frame/scene_render.h"

namespace nalvo::frame::testing {
namespace {

TEST(SceneWindow, DemoSceneRendersIntoAWindowUntilItsFramesAreDone) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under a virtual X server";
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  SceneRenderOptions options;
  options.window = true;
  options.width = 320;
  options.height = 180;
  options.frames = 30;
  SceneRenderReport report = render_scene(demo_scene(), options);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(report.frame_milliseconds.size(), 30u);
  EXPECT_EQ(report.render_items, 5u);
  EXPECT_EQ(report.gpu_objects_last, report.gpu_objects_first);
}

}  // namespace
}  // namespace nalvo::frame::testing
