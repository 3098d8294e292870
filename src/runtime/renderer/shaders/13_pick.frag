#version 450 core
// Pick and mask output: the token, the depth and the octahedron-encoded normal.
layout(std140, binding = 1) uniform pick_uniforms {
  vec4 token;
};
layout(location = 0) in vec3 v_world_position;
layout(location = 1) in vec3 v_world_normal;
#ifdef WORLD_INSTANCED
// An instanced draw carries each instance's token in the instance colour's first member.
layout(location = 6) flat in vec4 v_instance_color;
#define PICK_TOKEN v_instance_color.x
#else
#define PICK_TOKEN token.x
#endif
layout(location = 0) out vec4 frag_color;

vec2 encode_octahedral(vec3 n) {
  n = dot(n, n) > 0.0 ? normalize(n) : vec3(0.0, 0.0, 1.0);
  n /= max(abs(n.x) + abs(n.y) + abs(n.z), 0.000001);
  vec2 e = n.xy;
  if (n.z < 0.0) {
    vec2 s = vec2(e.x >= 0.0 ? 1.0 : -1.0, e.y >= 0.0 ? 1.0 : -1.0);
    e = (vec2(1.0) - abs(e.yx)) * s;
  }
  return e * 0.5 + 0.5;
}

void main() {
  frag_color = vec4(PICK_TOKEN, gl_FragCoord.z, encode_octahedral(v_world_normal));
}
