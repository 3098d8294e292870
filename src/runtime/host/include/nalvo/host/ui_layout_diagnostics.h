#pragma once

// UI layout problems of the last layout as one line of JSON: elements sticking out of the
// viewport and boxed siblings covering each other. The caller holds the runtime state lock
// and has laid the UI out for the same viewport.

#include <string>

#include "nalvo/runtime_world/runtime_world.h"

namespace nalvo::runtime {

std::string ui_layout_capture_diagnostics_json(const RuntimeWorld& world, int viewport_width, int viewport_height);

}  // namespace nalvo::runtime
