#version 450 core
// Bloom chain: mode 0 bright-pass prefilter, 1 downsample, 2 upsample.
layout(std140, binding = 0) uniform bloom_uniforms {
  vec4 params;  // texel width, texel height, mode, threshold
};
layout(binding = 0) uniform sampler2D source_color;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 frag_color;

vec3 tap(vec2 offset) {
  return texture(source_color, v_uv + offset).rgb;
}

void main() {
  vec2 t = params.xy;
  vec3 color;
  if (params.z < 0.5) {
    vec2 r = 1.5 * t;
    vec3 sum = 4.0 * tap(vec2(0.0));
    sum += 2.0 * (tap(vec2(r.x, 0.0)) + tap(vec2(-r.x, 0.0)) + tap(vec2(0.0, r.y)) + tap(vec2(0.0, -r.y)));
    sum += tap(vec2(r.x, r.y)) + tap(vec2(-r.x, r.y)) + tap(vec2(r.x, -r.y)) + tap(vec2(-r.x, -r.y));
    color = max(sum / 16.0 - params.w, vec3(0.0));
  } else if (params.z < 1.5) {
    color = (4.0 * tap(vec2(0.0)) + tap(vec2(t.x, t.y)) + tap(vec2(-t.x, t.y)) + tap(vec2(t.x, -t.y)) +
             tap(vec2(-t.x, -t.y))) / 8.0;
  } else {
    vec2 h = t * 0.5;
    vec3 sum = tap(vec2(t.x, 0.0)) + tap(vec2(-t.x, 0.0)) + tap(vec2(0.0, t.y)) + tap(vec2(0.0, -t.y));
    sum += 2.0 * (tap(vec2(h.x, h.y)) + tap(vec2(-h.x, h.y)) + tap(vec2(h.x, -h.y)) + tap(vec2(-h.x, -h.y)));
    color = sum / 12.0;
  }
  frag_color = vec4(color, 1.0);
}
