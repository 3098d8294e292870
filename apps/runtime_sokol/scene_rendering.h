#pragma once

// Drawing a package scene headless with the player's renderer, for scripted runs and machines
// without a display: a fixed number of frames with lighting, shadows, ambient occlusion, bloom
// and its UI, the last one written as a PNG when asked. Frame timings are printed. With a
// display the application opens the package instead.

#include <filesystem>
#include <string>

namespace vesk {

struct SceneRenderingSettings {
  int frames = 300;
  std::string png_path;  // the last frame, when not empty
  int width = 1280, height = 720;
};

// Returns 0, or 1 after printing why the scene could not be rendered.
int render_package_scene(const std::filesystem::path& scene, const SceneRenderingSettings& settings);

}  // namespace vesk
