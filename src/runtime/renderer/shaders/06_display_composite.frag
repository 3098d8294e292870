#version 450 core
// Scene plus bloom through a filmic tone curve, then gamma 2.2.
layout(binding = 0) uniform sampler2D scene_color;
layout(binding = 1) uniform sampler2D bloom_color;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 frag_color;

vec3 aces_tonemap(vec3 v) {
  return clamp(v * (2.51 * v + 0.03) / (v * (2.43 * v + 0.59) + 0.14), 0.0, 1.0);
}

void main() {
  vec3 scene = max(texture(scene_color, v_uv).rgb, vec3(0.0));
  vec3 bloom = max(texture(bloom_color, v_uv).rgb, vec3(0.0));
  vec3 value = (scene + 0.15 * bloom) * 0.9;
  frag_color = vec4(pow(aces_tonemap(value), vec3(1.0 / 2.2)), 1.0);
}
