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

void main() {
  vec3 world = u.model_origin.xyz + u.model_x.xyz * position.x + u.model_y.xyz * position.y + u.model_z.xyz * position.z;
  vec3 rel = world - u.shadow_origin_far[0].xyz;
  float extent_x = max(u.shadow_right_extent[0].w, 0.0001);
  float extent_y = max(u.shadow_up_extent[0].w, 0.0001);
  float far_plane = max(u.shadow_origin_far[0].w, 0.0001);
  float depth = clamp(dot(rel, u.shadow_forward_bias[0].xyz) / far_plane, 0.0, 1.0);
  gl_Position = vec4(dot(rel, u.shadow_right_extent[0].xyz) / extent_x, dot(rel, u.shadow_up_extent[0].xyz) / extent_y, depth, 1.0);
  v_depth = depth;
}
