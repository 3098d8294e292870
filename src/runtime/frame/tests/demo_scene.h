#pragma once

// A small cooked scene with everything the renderer draws: a camera, a sun, a ground,
// primitives, two meshes carried in the scene (a crate with a wood material and a pyramid
// with an emissive gold material that spins), a falling dynamic body and a UI panel with text.

#include "nalvo/world/cooked_scene.h"

namespace nalvo::frame::testing {

CookedSceneSnapshot demo_scene();

}  // namespace nalvo::frame::testing
