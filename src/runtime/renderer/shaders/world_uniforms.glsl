// The 1088-byte world uniform block shared by the world-lit, skinned, ambient-occlusion
// geometry, shadow and pick shaders (std140: every member is a four-float vector).
struct GpuLight {
  vec4 position_kind;
  vec4 direction_range;
  vec4 color_intensity;
};

struct WorldUniforms {
  vec4 camera_eye;
  vec4 camera_right_aspect;
  vec4 camera_up_tan_half_fov;
  vec4 camera_forward_near;
  vec4 ambient_light_count;
  vec4 clip_far;
  vec4 model_x;
  vec4 model_y;
  vec4 model_z;
  vec4 model_origin;
  vec4 normal_x;
  vec4 normal_y;
  vec4 normal_z;
  vec4 material_color;
  vec4 material_params;
  vec4 material_emissive_normal_scale;
  vec4 uv_transform;
  vec4 uv_offset;
  vec4 shadow_right_extent[4];
  vec4 shadow_up_extent[4];
  vec4 shadow_forward_bias[4];
  vec4 shadow_origin_far[4];
  vec4 shadow_splits;
  vec4 shadow_params;
  vec4 shadow_atlas;
  vec4 ambient_occlusion_params;
  GpuLight lights[8];
  vec4 scalar_texture_mapping;
  vec4 material_occlusion;
  vec4 layer1_uv;
  vec4 layer2_uv;
  vec4 layer1_params;
  vec4 layer2_params;
};
