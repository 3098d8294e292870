// The uniform block every scene draw reads (world-lit, skinned, ambient-occlusion geometry,
// shadow and pick shaders), filled in two steps: once per draw list for the camera, lights,
// shadow cascades and ambient occlusion, once per draw for the item's transform and material.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "camera_view.h"
#include "render_item.h"

namespace nalvo::render {

struct GpuLight {
  float position_kind[4];    // position, w 1 for a directional light
  float direction_range[4];  // direction towards the light, range
  float color_intensity[4];
};
static_assert(sizeof(GpuLight) == 48);

// Byte for byte the shader block (std140: every member a four-float vector).
struct WorldLitUniforms {
  WorldLitUniforms();
  float camera_eye[4];
  float camera_right_aspect[4];
  float camera_up_tan_half_fov[4];
  float camera_forward_near[4];
  float ambient_light_count[4];
  float clip_far[4];  // far, orthographic flag, orthographic half height, alpha cutoff
  float model_x[4];
  float model_y[4];
  float model_z[4];
  float model_origin[4];
  float normal_x[4];
  float normal_y[4];
  float normal_z[4];
  float material_color[4];
  float material_params[4];
  float material_emissive_normal_scale[4];
  float uv_transform[4];
  float uv_offset[4];
  float shadow_right_extent[4][4];
  float shadow_up_extent[4][4];
  float shadow_forward_bias[4][4];
  float shadow_origin_far[4][4];
  float shadow_splits[4];
  float shadow_params[4];
  float shadow_atlas[4];
  float ambient_occlusion_params[4];
  GpuLight lights[8];
  float scalar_texture_mapping[4];
  float material_occlusion[4];
  float layer1_uv[4];
  float layer2_uv[4];
  float layer1_params[4];
  float layer2_params[4];
};
static_assert(sizeof(WorldLitUniforms) == 1088, "the world uniform block is 1088 bytes");

// Skinning of one draw: two frames of the clip, optionally two of the previous clip.
struct SkinUniforms {
  uint32_t frames_and_joint_count[4] = {0, 0, 0, 0};  // frame a, frame b, joint count, enabled
  uint32_t transition_frames[4] = {0, 0, 0, 0};       // previous a, previous b, transition flag
  float blend[4] = {0, 0, 0, 0};                      // a→b fraction, previous fraction, weight
};
static_assert(sizeof(SkinUniforms) == 48);

// One cascade of the shadow map: a box along the light, drawn into one atlas cell.
struct ShadowCascade {
  Vec3 origin{};
  Vec3 right{}, up{}, forward{};
  float half_width = 0, half_height = 0;
  float depth = 0;
  float near_split = 0, far_split = 0;
  float bias = 0;
  int32_t atlas_x = 0, atlas_y = 0;
};

struct ShadowFrame {
  bool valid = false;
  bool directional = false;
  uint64_t light_index = 0;
  uint32_t cascade_count = 0;
  ShadowCascade cascades[4];
  float atlas_scale = 1.0f;
  float texel_size = 0.0f;
  float filter_texels = 1.5f;
  float cascade_blend = 0.0f;
  float strength = 0.55f;
  bool active = false;  // set when built, cleared once the scene pass has drawn
};

// The per-frame lighting state the camera uniforms read.
struct FrameShading {
  std::array<float, 3> ambient_color{0.16f, 0.16f, 0.16f};
  bool ambient_occlusion_enabled = false;
  bool ambient_occlusion_available = false;
  float ambient_occlusion_strength = 1.0f;
  int drawable_width = 1;
  int drawable_height = 1;
  ShadowFrame shadow;
};

// The average colour of a texture still loading, or nothing.
using TextureAverageLookup = std::optional<std::array<float, 4>> (*)(uint64_t asset, uint64_t content_key,
                                                                      TextureArtifactSemantic semantic);

WorldLitUniforms world_lit_uniforms_for_camera(const CameraView& view, const std::vector<LightItem>& lights, float aspect,
                                               const FrameShading& shading);
WorldLitUniforms world_lit_uniforms_for_item(WorldLitUniforms camera_uniforms, const RenderItem& item,
                                             TextureAverageLookup averages = nullptr);
// The same with the material and base colour of one of the item's material slots.
WorldLitUniforms world_lit_uniforms_for_item(WorldLitUniforms camera_uniforms, const RenderItem& item,
                                             const RenderMaterial& material, const std::array<float, 4>& base_color,
                                             TextureAverageLookup averages = nullptr);

// The joint frames of a skinned item's playback for a mesh of `joint_count` joints and
// `frame_count` frames (all zero with the enabled flag clear when it does not play).
SkinUniforms gpu_skinning_uniforms_for_item(const RenderItem& item, uint32_t joint_count, uint32_t frame_count);

// The world matrix of an item (three basis columns with w 0, then the origin with w 1).
std::array<float, 16> item_model_matrix(const RenderItem& item);

}  // namespace nalvo::render
