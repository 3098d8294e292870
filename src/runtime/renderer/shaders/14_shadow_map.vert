#version 450 core
#include "world_uniforms.glsl"
// Depth of the cascade in element 0, along the light's forward axis.
layout(std140, binding = 0) uniform world_vertex_uniforms {
  WorldUniforms u;
};
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 material;
layout(location = 0) out float v_depth;
#ifdef WORLD_INSTANCED
// Instanced draws: each instance's model axes and origin are per-instance attributes.
layout(location = 8) in vec4 instance_model_x;
layout(location = 9) in vec4 instance_model_y;
layout(location = 10) in vec4 instance_model_z;
layout(location = 11) in vec4 instance_model_origin;
#define MODEL_X instance_model_x
#define MODEL_Y instance_model_y
#define MODEL_Z instance_model_z
#define MODEL_ORIGIN instance_model_origin
#else
#define MODEL_X u.model_x
#define MODEL_Y u.model_y
#define MODEL_Z u.model_z
#define MODEL_ORIGIN u.model_origin
#endif

void main() {
  vec3 world = MODEL_ORIGIN.xyz + MODEL_X.xyz * position.x + MODEL_Y.xyz * position.y + MODEL_Z.xyz * position.z;
  vec3 rel = world - u.shadow_origin_far[0].xyz;
  float extent_x = max(u.shadow_right_extent[0].w, 0.0001);
  float extent_y = max(u.shadow_up_extent[0].w, 0.0001);
  float far_plane = max(u.shadow_origin_far[0].w, 0.0001);
  float depth = clamp(dot(rel, u.shadow_forward_bias[0].xyz) / far_plane, 0.0, 1.0);
  gl_Position = vec4(dot(rel, u.shadow_right_extent[0].xyz) / extent_x, dot(rel, u.shadow_up_extent[0].xyz) / extent_y, depth, 1.0);
  v_depth = depth;
}
