#version 450 core
#include "world_uniforms.glsl"
#include "world_lit_vertex_common.glsl"

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 material;
layout(location = 4) in vec2 texcoord;
layout(location = 5) in vec4 tangent;

void main() {
  vec3 world = model_point(position);
  v_world_position = world;
  v_world_normal = model_normal(normal);
  gl_Position = world_clip_position(world);
  emit_material_and_texcoord(color, material, texcoord);
  v_tangent = vec4(safe_normalize(model_direction(tangent.xyz), vec3(0.0)), tangent.w);
#ifdef WORLD_INSTANCED
  v_instance_color = instance_color;
#endif
}
