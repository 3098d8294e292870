#version 450 core
#include "world_uniforms.glsl"
#include "world_lit_vertex_common.glsl"
#include "skinning_common.glsl"

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 material;
layout(location = 4) in vec2 texcoord;
layout(location = 5) in vec4 tangent;
layout(location = 6) in uvec4 joints;
layout(location = 7) in vec4 weights;

void main() {
  vec3 p = position;
  vec3 n = normal;
  vec3 t = tangent.xyz;
  vec3 b = cross(normal, tangent.xyz) * tangent.w;
  vec4 w = frames_and_joint_count.w == 0u ? vec4(0.0) : weights;
  vec3 sp = vec3(0.0), sn = vec3(0.0), st = vec3(0.0), sb = vec3(0.0);
  float weight_sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    if (w[i] <= 0.0) continue;
    mat4 m = skin_matrix(joints[i]);
    mat3 r = mat3(m);
    sp += (m * vec4(position, 1.0)).xyz * w[i];
    sn += r * normal * w[i];
    st += r * tangent.xyz * w[i];
    sb += r * b * w[i];
    weight_sum += w[i];
  }
  if (weight_sum > 0.00001) {
    p = sp / weight_sum;
    n = safe_normalize(sn / weight_sum, normal);
    t = st / weight_sum;
    t = safe_normalize(t - n * dot(n, t), tangent.xyz);
    b = sb / weight_sum;
  }
  vec3 world = model_point(p);
  vec3 world_normal = safe_normalize(model_normal(n), vec3(0.0, 1.0, 0.0));
  vec3 world_tangent = model_direction(t);
  world_tangent = safe_normalize(world_tangent - world_normal * dot(world_normal, world_tangent), vec3(0.0));
  vec3 world_bitangent = model_direction(b);
  float sign_w = dot(cross(world_normal, world_tangent), world_bitangent) >= 0.0 ? 1.0 : -1.0;
  v_world_position = world;
  v_world_normal = world_normal;
  gl_Position = world_clip_position(world);
  emit_material_and_texcoord(color, material, texcoord);
  v_tangent = vec4(world_tangent, sign_w);
}
