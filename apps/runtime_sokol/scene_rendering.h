#pragma once

// Opening a package scene in the player's renderer: the scene is drawn with lighting, shadows,
// ambient occlusion, bloom and its UI, in a window when a display is there and headless
// otherwise, where the last frame can be written as a PNG. Frame timings are printed.

#include <filesystem>
#include <string>

namespace vesk {

struct SceneRenderingSettings {
  bool window = false;
  int frames = 300;             // headless; a window runs until it is closed or `seconds` pass
  double seconds = 0;           // a window's run time, 0 until it is closed
  std::string png_path;         // headless: the last frame, when not empty
  int width = 1280, height = 720;
};

// Returns 0, or 1 after printing why the scene could not be rendered.
int render_package_scene(const std::filesystem::path& scene, const SceneRenderingSettings& settings);

}  // namespace vesk
