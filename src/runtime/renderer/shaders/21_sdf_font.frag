#version 450 core
layout(binding = 0) uniform sampler2D font_atlas;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 0) out vec4 frag_color;

void main() {
  float d = texture(font_atlas, v_uv).r;
  float smoothing = max(fwidth(d) * 0.75, 0.002);
  float coverage = smoothstep(0.5 - smoothing, 0.5 + smoothing, d);
  frag_color = vec4(v_color.rgb, v_color.a * coverage);
}
