layout(std140, binding = 0) uniform ambient_occlusion_uniforms {
  vec4 camera_right_aspect;
  vec4 camera_up_tan_half_fov;
  vec4 camera_forward_near;
  vec4 clip_far;
  vec4 target_size;
  vec4 effect_params;
};

vec2 encode_octahedral(vec3 n) {
  n /= max(abs(n.x) + abs(n.y) + abs(n.z), 0.00001);
  vec2 e = n.xy;
  if (n.z < 0.0) {
    vec2 s = vec2(e.x >= 0.0 ? 1.0 : -1.0, e.y >= 0.0 ? 1.0 : -1.0);
    e = (vec2(1.0) - abs(e.yx)) * s;
  }
  return e * 0.5 + 0.5;
}

vec3 decode_octahedral(vec2 e) {
  vec2 xy = e * 2.0 - 1.0;
  vec3 n = vec3(xy, 1.0 - abs(xy.x) - abs(xy.y));
  float t = max(-n.z, 0.0);
  n.x += n.x >= 0.0 ? -t : t;
  n.y += n.y >= 0.0 ? -t : t;
  return normalize(n);
}
