// The renderer's entry points and the frame driver: one call renders one complete frame in a
// fixed order of stages, with the runtime state lock held only while the world is read.
#pragma once

#include "platform/gfx.h"
#include "renderer_resources.h"
#include "renderer_state.h"

namespace nalvo::render {

void sokol_renderer_init(const SokolRendererConfig& config, const sg_environment& environment, int width, int height);
void sokol_renderer_draw_to_pass(const sg_pass& pass, int width, int height, float delta_seconds);
// sokol_renderer_shutdown() is declared in renderer_resources.h.

void draw_frame_to_pass(const sg_pass& pass, int width, int height, float delta_seconds);

// The renderer clock's step for a frame delta: the delta limited to 0.1 s when it is positive,
// else 1/60 s (zero, negative and NaN deltas alike).
float clamped_frame_delta(float delta_seconds);

}  // namespace nalvo::render
