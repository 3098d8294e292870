#version 450 core
#include "world_uniforms.glsl"
layout(std140, binding = 0) uniform world_vertex_uniforms {
  WorldUniforms u;
};
#include "skinning_common.glsl"
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 material;
layout(location = 4) in vec2 texcoord;
layout(location = 5) in vec4 tangent;
layout(location = 6) in uvec4 joints;
layout(location = 7) in vec4 weights;
layout(location = 0) out float v_depth;

void main() {
  vec4 w = frames_and_joint_count.w == 0u ? vec4(0.0) : weights;
  vec3 sp = vec3(0.0);
  float weight_sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    if (w[i] <= 0.0) continue;
    sp += (skin_matrix(joints[i]) * vec4(position, 1.0)).xyz * w[i];
    weight_sum += w[i];
  }
  vec3 p = weight_sum > 0.00001 ? sp / weight_sum : position;
  vec3 world = u.model_origin.xyz + u.model_x.xyz * p.x + u.model_y.xyz * p.y + u.model_z.xyz * p.z;
  vec3 rel = world - u.shadow_origin_far[0].xyz;
  float depth = clamp(dot(rel, u.shadow_forward_bias[0].xyz) / max(u.shadow_origin_far[0].w, 0.0001), 0.0, 1.0);
  gl_Position = vec4(dot(rel, u.shadow_right_extent[0].xyz) / max(u.shadow_right_extent[0].w, 0.0001),
                     dot(rel, u.shadow_up_extent[0].xyz) / max(u.shadow_up_extent[0].w, 0.0001), depth, 1.0);
  v_depth = depth;
}
