#version 450 core
// An outline up to two texels wide just outside the masked shapes.
layout(std140, binding = 0) uniform outline_uniforms {
  vec4 color;
};
layout(binding = 0) uniform sampler2D selection_mask;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 frag_color;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(selection_mask, 0));
  float centre = texture(selection_mask, v_uv).r;
  float neighbour = 0.0;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      if (x == 0 && y == 0) continue;
      float weight = (abs(x) <= 1 && abs(y) <= 1) ? 1.0 : 0.66;
      neighbour = max(neighbour, texture(selection_mask, v_uv + vec2(x, y) * texel).r * weight);
    }
  }
  float mask = smoothstep(0.02, 0.18, neighbour);
  float inside = smoothstep(0.02, 0.18, centre);
  float alpha = clamp(mask * (1.0 - inside) + max(0.0, mask - inside) * 0.35, 0.0, 1.0);
  frag_color = vec4(color.rgb, alpha * color.a);
}
