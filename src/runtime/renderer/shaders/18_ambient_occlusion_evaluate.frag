#version 450 core
// Horizon-based ambient occlusion over three slices of three steps each.
#include "ambient_occlusion_common.glsl"
layout(binding = 0) uniform sampler2D geometry_texture;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 frag_color;

const float PI = 3.141593;

float fast_acos(float x) {
  float a = abs(x);
  float r = (-0.156583 * a + 1.570796) * sqrt(max(1.0 - a, 0.0));
  return x < 0.0 ? PI - r : r;
}

float noise(uvec2 p, uint seed) {
  uint state = p.x * 747796405u + p.y * 2891336453u + seed;
  state ^= state >> ((state >> 28u) + 4u);
  state *= 277803737u;
  state ^= state >> 22u;
  return float(state) / 4294967296.0;
}

vec3 view_position(vec2 uv, float d) {
  float z = d * clip_far.x;
  vec2 ndc = vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
  float aspect = camera_right_aspect.w;
  if (clip_far.y > 0.5) {
    float h = max(clip_far.z, 0.0001);
    return vec3(ndc.x * h * aspect, ndc.y * h, z);
  }
  float t = max(camera_up_tan_half_fov.w, 0.0001);
  return vec3(ndc.x * z * t * aspect, ndc.y * z * t, z);
}

void main() {
  ivec2 size = textureSize(geometry_texture, 0);
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  vec4 centre = texelFetch(geometry_texture, pixel, 0);
  if (centre.a >= 0.9999) {
    frag_color = vec4(1.0, 1.0, 0.0, 1.0);
    return;
  }
  vec3 world_normal = normalize(centre.rgb * 2.0 - 1.0);
  vec3 view_normal = normalize(vec3(dot(world_normal, camera_right_aspect.xyz), dot(world_normal, camera_up_tan_half_fov.xyz),
                                    dot(world_normal, camera_forward_near.xyz)));
  vec2 uv = (vec2(pixel) + 0.5) / vec2(size);
  vec3 centre_position = view_position(uv, centre.a);
  vec3 view_vector = clip_far.y > 0.5 ? vec3(0.0, 0.0, -1.0) : normalize(-centre_position);
  float radius = max(effect_params.x, 0.01);
  float falloff_start = clamp(effect_params.y, 0.05, 0.95);
  float pixel_size = clip_far.y > 0.5
                         ? 2.0 * max(clip_far.z, 0.0001) / max(target_size.y, 1.0)
                         : 2.0 * max(centre_position.z, camera_forward_near.w) * max(camera_up_tan_half_fov.w, 0.0001) / max(target_size.y, 1.0);
  float screen_radius = clamp(radius / max(pixel_size, 0.00001), 1.0, 96.0);
  if (screen_radius < 1.5) {
    frag_color = vec4(1.0, centre.a, encode_octahedral(view_normal));
    return;
  }
  float slice_noise = noise(uvec2(pixel), 277803737u);
  float step_noise = noise(uvec2(pixel), 1597334677u);
  float min_step = 1.3 / screen_radius;
  float falloff_range = max(radius * (1.0 - falloff_start), 0.0001);
  float sum = 0.0;
  for (int s = 0; s < 3; ++s) {
    float phi = (float(s) + slice_noise) * PI / 3.0;
    vec2 screen_dir = vec2(cos(phi), -sin(phi)) * screen_radius;
    vec3 dir = vec3(cos(phi), sin(phi), 0.0);
    dir = normalize(dir - view_vector * dot(dir, view_vector));
    vec3 axis = normalize(cross(dir, view_vector));
    vec3 projected = view_normal - axis * dot(view_normal, axis);
    float projected_length = max(length(projected), 0.001);
    float cn = clamp(dot(projected, view_vector) / projected_length, 0.0, 1.0);
    float n_angle = (dot(projected, dir) >= 0.0 ? 1.0 : -1.0) * fast_acos(cn);
    float horizon_plus = cos(n_angle + PI / 2.0);
    float horizon_minus = cos(n_angle - PI / 2.0);
    float start_plus = horizon_plus;
    float start_minus = horizon_minus;
    for (int k = 0; k < 3; ++k) {
      float jitter = fract(step_noise + float(s + 3 * k) * 0.61803399);
      float fraction = pow((float(k) + jitter) / 3.0, 2.0) + min_step;
      vec2 offset = round(screen_dir * fraction);
      if (dot(offset, offset) < 0.25) continue;
      for (int side = 0; side < 2; ++side) {
        vec2 sample_pixel = vec2(pixel) + 0.5 + (side == 0 ? offset : -offset);
        vec2 sample_uv = sample_pixel / vec2(size);
        if (sample_uv.x < 0.0 || sample_uv.x > 1.0 || sample_uv.y < 0.0 || sample_uv.y > 1.0) continue;
        vec4 g = texelFetch(geometry_texture, clamp(ivec2(sample_pixel), ivec2(0), size - 1), 0);
        if (g.a >= 0.9999) continue;
        vec3 delta = view_position(sample_uv, g.a) - centre_position;
        float dist = length(delta);
        if (dist <= 0.0001) continue;
        float weight = clamp((radius - dist) / falloff_range, 0.0, 1.0);
        float c = dot(delta / dist, view_vector);
        if (side == 0) {
          horizon_plus = max(horizon_plus, mix(start_plus, c, weight));
        } else {
          horizon_minus = max(horizon_minus, mix(start_minus, c, weight));
        }
      }
    }
    float h0 = -fast_acos(horizon_minus);
    float h1 = fast_acos(horizon_plus);
    float arc0 = (cn + 2.0 * h0 * sin(n_angle) - cos(2.0 * h0 - n_angle)) / 4.0;
    float arc1 = (cn + 2.0 * h1 * sin(n_angle) - cos(2.0 * h1 - n_angle)) / 4.0;
    sum += mix(projected_length, 1.0, 0.05) * (arc0 + arc1);
  }
  float visibility = pow(clamp(sum / 3.0, 0.0, 1.0), max(1.55, 0.1));
  frag_color = vec4(clamp(visibility, 0.04, 1.0), centre.a, encode_octahedral(view_normal));
}
