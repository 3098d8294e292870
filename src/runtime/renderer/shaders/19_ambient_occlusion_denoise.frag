#version 450 core
// Depth- and normal-aware 5x5 blur of the raw ambient occlusion.
#include "ambient_occlusion_common.glsl"
layout(binding = 0) uniform sampler2D raw_ao;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 frag_color;

// x^12 by multiplication: pow is a logarithm and an exponential per tap on the software rasteriser.
float pow12(float x) {
  float x2 = x * x;
  float x4 = x2 * x2;
  return x4 * x4 * x4;
}

void main() {
  ivec2 size = textureSize(raw_ao, 0);
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  vec4 centre = texelFetch(raw_ao, pixel, 0);
  float depth = centre.g * clip_far.x;
  float gradient = min(max(abs(dFdx(depth)), abs(dFdy(depth))), max(0.05, depth * 0.01));
  if (centre.g >= 0.9999) {
    frag_color = vec4(1.0, 1.0, 0.0, 1.0);
    return;
  }
  vec3 centre_normal = decode_octahedral(centre.ba);
  float depth_scale = max(0.02, depth * 0.0015 + gradient * 2.5);
  const float w[5] = float[5](0.06136, 0.24477, 0.38774, 0.24477, 0.06136);
  float sum = 0.0, weight_sum = 0.0;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      vec4 s = texelFetch(raw_ao, clamp(pixel + ivec2(x, y), ivec2(0), size - 1), 0);
      if (s.g >= 0.9999) continue;
      float weight = w[x + 2] * w[y + 2] * exp2(-2.0 * abs(s.g * clip_far.x - depth) / depth_scale) *
                     pow12(max(dot(centre_normal, decode_octahedral(s.ba)), 0.0));
      sum += s.r * weight;
      weight_sum += weight;
    }
  }
  float visibility = weight_sum > 0.00001 ? sum / weight_sum : centre.r;
  frag_color = vec4(clamp(visibility, 0.04, 1.0), centre.g, centre.ba);
}
