#pragma once

// A readable description of a cooked scene, as JSON:
//
//   {
//     "name": "Hello World",              the project's name
//     "revision": 1,                      the scene revision the snapshot shows
//     "world": { "background_color": [r, g, b], "ambient_color": [r, g, b],
//                "ambient_occlusion_enabled": false, "ambient_occlusion_strength": 1.65,
//                "shadows_enabled": true },
//     "assets": [
//       { "name": "crate", "kind": "mesh", "shape": "box" | "pyramid", "size": [x, y, z],
//         "color": [r, g, b, a] },
//       { "name": "brick", "kind": "material", "base_color": [r, g, b, a], "roughness": 0.6,
//         "metallic": 0, "emissive_color": [r, g, b] },
//       { "name": "spinner", "kind": "script", "file": "spinner.lua" },
//       { "name": "chime", "kind": "sound", "tone": { "frequency_hz": 440, "seconds": 1,
//         "amplitude": 0.5 } }
//     ],
//     "entities": [
//       { "path": "/World/Crate", "components": [ { "type": "Transform", ... }, ... ] }
//     ]
//   }
//
// Every asset may also give "source_uri" (default: the kind's folder and the name). Asset ids
// are the stable ids of the asset names, entity ids those of the entity paths; an entity's
// parent is the described entity whose path is its own without the last element. Script files
// are read relative to the description's folder and must stay inside it. Components are read
// by component_json.h.

#include <filesystem>
#include <string>

#include "nalvo/world/cooked_scene.h"

namespace nalvo::demo {

struct SceneDescription {
  std::string name;
  CookedSceneSnapshot snapshot;  // asset payloads inline, compressed
};

// Throws std::runtime_error naming the description file and the place of the fault.
SceneDescription read_scene_description(const std::filesystem::path& file);

}  // namespace nalvo::demo
