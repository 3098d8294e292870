#version 450 core
#include "world_uniforms.glsl"
// Normal (0..1) and view depth as a fraction of the far plane.
layout(std140, binding = 1) uniform world_fragment_uniforms {
  WorldUniforms wu;  // a name of its own: the vertex stage binds its block as "u"
};
layout(location = 0) in vec3 v_world_position;
layout(location = 1) in vec3 v_world_normal;
layout(location = 2) in vec4 v_color;
layout(location = 3) in vec3 v_material;
layout(location = 0) out vec4 frag_color;

void main() {
  vec3 n = dot(v_world_normal, v_world_normal) < 0.000001 ? vec3(0.0, 1.0, 0.0) : normalize(v_world_normal);
  float view_depth = dot(v_world_position - wu.camera_eye.xyz, wu.camera_forward_near.xyz);
  frag_color = vec4(n * 0.5 + 0.5, clamp(view_depth / max(wu.clip_far.x, 0.0001), 0.0, 1.0));
}
