#version 450 core
// The hovered shape tinted green with a pale rim.
layout(binding = 0) uniform sampler2D drop_hover_mask;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 frag_color;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(drop_hover_mask, 0));
  float centre = smoothstep(0.02, 0.18, texture(drop_hover_mask, v_uv).r);
  float neighbour = 0.0;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      neighbour = max(neighbour, texture(drop_hover_mask, v_uv + vec2(x, y) * texel).r);
    }
  }
  float rim = max(0.0, smoothstep(0.02, 0.18, neighbour) - centre);
  vec3 color = mix(vec3(0.22, 0.86, 0.68), vec3(0.92, 1.0, 0.78), rim);
  frag_color = vec4(color, centre * 0.34 + rim * 0.30);
}
