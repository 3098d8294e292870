// The geometry of the shadow map: which light casts, the cascades fitted to the camera's view
// (or, for a light that is not directional, one box around the scene within its reach), the
// test whether an item touches a cascade, and the signature that decides whether the texture
// must be redrawn.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "camera_view.h"
#include "render_item.h"
#include "world_uniforms.h"

namespace nalvo::render {

// The four corners of the camera's view slice at the near distance (0-3) and the far one (4-7).
std::array<Vec3, 8> camera_frustum_slice_corners(const CameraView& view, float aspect, float near_distance,
                                                 float far_distance);

// The shadow frame for a texture of `size` pixels, or nothing without items or a casting light.
std::optional<ShadowFrame> fit_shadow_frame(const std::vector<RenderItem>& items, const std::vector<LightItem>& lights,
                                            const CameraView& view, float aspect, uint32_t size);

bool shadow_cascade_contains_item(const ShadowCascade& cascade, const RenderItem& item);

uint64_t shadow_scene_signature(const ShadowFrame& frame, uint32_t size, const LightItem& light,
                                const std::vector<RenderItem>& items);

}  // namespace nalvo::render
