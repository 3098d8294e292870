// The editor's overlays in the display pass, recorded with the immediate drawer into the
// overlay context: world-space overlays (ground grid, collider outlines, the transform gizmo)
// whose thickness and size are given in pixels and turned into world units at their depth,
// then screen-space overlays in pixel coordinates (UI panels and images, light and camera
// markers, other users' selections, loading spinners, the debug panel).
#pragma once

#include <array>

#include "camera_view.h"
#include "gizmo_geometry.h"
#include "renderer_stages.h"

namespace nalvo::render {

// While set, every overlay primitive draws opaque (the transform gizmo sets it).
extern bool force_gizmo_overlay_opaque;

// Resets the immediate drawer's state, loads the overlay pipeline and the camera's matrices.
void begin_world_gizmo_overlay(const CameraView& view, int width, int height);

// A camera-facing ribbon from a to b.
void draw_debug_world_line(Vec3 a, Vec3 b, float half_width, const std::array<float, 4>& color, const CameraView& view);
// A tube of 16 quads from a to b, first as a dark outline when asked.
void draw_gizmo_tube(Vec3 a, Vec3 b, float radius, const std::array<float, 4>& color, const CameraView& view, bool outline);

// Whether the overlay stage runs this frame: always in tool mode, otherwise only when there is
// something to draw.
bool overlay_stage_needed(const FrameRecords& frame);

void draw_world_overlays(const FrameRecords& frame);
// Records the screen overlays into the current context; the caller flushes it.
void draw_screen_overlays(const FrameRecords& frame);

}  // namespace nalvo::render
