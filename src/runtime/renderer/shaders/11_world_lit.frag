#version 450 core
#include "world_uniforms.glsl"
// One shading model for every scene draw: lit, physically based, unlit and layered surfaces,
// up to eight lights with one shadowed light, screen-space and material ambient occlusion.
// Built once as it stands, for draws whose vertices may carry their own material record, and
// once per material kind with WORLD_LIT_KIND defined to that kind (surface model, +4 when
// transparent) for draws whose kind the uniforms fix. The software rasteriser runs every branch
// of a shader under a mask, so only a shader without the other kinds' code is cheaper.
layout(std140, binding = 1) uniform world_fragment_uniforms {
  WorldUniforms wu;  // a name of its own: the vertex stage binds its block as "u"
};

layout(binding = 0) uniform sampler2D shadow_map;
layout(binding = 1) uniform sampler2D ao_geometry;
layout(binding = 2) uniform sampler2D base_color_texture;
layout(binding = 3) uniform sampler2D normal_texture;
layout(binding = 4) uniform sampler2D roughness_texture;
layout(binding = 5) uniform sampler2D metallic_texture;
layout(binding = 6) uniform sampler2D emissive_texture;
layout(binding = 8) uniform sampler2D occlusion_texture;
layout(binding = 9) uniform sampler2D layer1_base_color_texture;
layout(binding = 10) uniform sampler2D layer1_normal_texture;
layout(binding = 11) uniform sampler2D layer1_mask_texture;
layout(binding = 12) uniform sampler2D layer2_base_color_texture;
layout(binding = 13) uniform sampler2D layer2_normal_texture;
layout(binding = 14) uniform sampler2D layer2_mask_texture;

layout(location = 0) in vec3 v_world_position;
layout(location = 1) in vec3 v_world_normal;
layout(location = 2) in vec4 v_color;
layout(location = 3) in vec3 v_material;
layout(location = 4) in vec2 v_texcoord;
layout(location = 5) in vec4 v_tangent;
#ifdef WORLD_INSTANCED
// An instanced draw's colour is its instance's; the uniform block holds what the instances share.
layout(location = 6) flat in vec4 v_instance_color;
#define MATERIAL_COLOR v_instance_color
#else
#define MATERIAL_COLOR wu.material_color
#endif
layout(location = 0) out vec4 frag_color;

const float PI = 3.14159265;

float mapped_scalar(vec4 s, float code, float scale, float bias) {
  int index = clamp(int(code) - 1, 0, 3);
  return clamp(s[index] * scale + bias, 0.0, 1.0);
}

vec3 fresnel(float cosine, vec3 f0) {
  return f0 + (vec3(1.0) - f0) * pow(1.0 - clamp(cosine, 0.0, 1.0), 5.0);
}

vec3 decode_normal_sample(vec4 s, float scale) {
  vec2 xy = (s.xy * 2.0 - 1.0) * vec2(1.0, -1.0) * scale;
  return vec3(xy, sqrt(max(1.0 - dot(xy, xy), 0.0)));
}

vec3 decode_octahedral(vec2 e) {
  vec2 xy = e * 2.0 - 1.0;
  vec3 n = vec3(xy, 1.0 - abs(xy.x) - abs(xy.y));
  float t = max(-n.z, 0.0);
  n.x += n.x >= 0.0 ? -t : t;
  n.y += n.y >= 0.0 ? -t : t;
  return normalize(n);
}

float shadow_cascade_visibility(int j, vec3 world, vec3 unperturbed_normal, vec3 light_dir) {
  vec3 rel = world - wu.shadow_origin_far[j].xyz;
  vec3 right = wu.shadow_right_extent[j].xyz;
  vec3 up = wu.shadow_up_extent[j].xyz;
  float half_width = max(wu.shadow_right_extent[j].w, 0.0001);
  float half_height = max(wu.shadow_up_extent[j].w, 0.0001);
  float range = max(wu.shadow_origin_far[j].w, 0.0001);
  vec2 uv = vec2(dot(rel, right) / half_width * 0.5 + 0.5, 0.5 - dot(rel, up) / half_height * 0.5);
  float depth = dot(rel, wu.shadow_forward_bias[j].xyz) / range;
  if (uv.x <= 0.0 || uv.x >= 1.0 || uv.y <= 0.0 || uv.y >= 1.0 || depth <= 0.0 || depth >= 1.0) return 1.0;
  float scale = wu.shadow_atlas.x;
  float texel = wu.shadow_params.y;
  vec2 cell = vec2(float(j % 2), float(j / 2)) * scale;
  float margin = texel * 2.5;
  vec2 atlas_uv = clamp(cell + uv * scale, cell + vec2(margin), cell + vec2(scale - margin));
  float n_dot_l = max(dot(unperturbed_normal, light_dir), 0.15);
  vec2 gradient = vec2(dot(unperturbed_normal, right) * 2.0 * half_width, -dot(unperturbed_normal, up) * 2.0 * half_height) /
                  (n_dot_l * range * scale);
  float bias = wu.shadow_forward_bias[j].w;
  vec2 size = vec2(textureSize(shadow_map, 0));
  vec2 cell_min = floor(cell * size);
  vec2 cell_max = ceil((cell + vec2(scale)) * size) - 1.0;
  float sum = 0.0;
  for (int t = 0; t < 4; ++t) {
    vec2 offset = vec2((t & 1) == 0 ? -1.0 : 1.0, (t & 2) == 0 ? -1.0 : 1.0) * texel * wu.shadow_atlas.y;
    vec2 p = (atlas_uv + offset) * size - 0.5;
    vec2 base = floor(p);
    vec2 f = p - base;
    float lit[4];
    for (int k = 0; k < 4; ++k) {
      vec2 texel_index = clamp(base + vec2(float(k & 1), float(k >> 1)), cell_min, cell_max);
      vec2 centre_uv = (texel_index + 0.5) / size;
      float stored = texelFetch(shadow_map, ivec2(texel_index), 0).r;
      lit[k] = depth + dot(gradient, centre_uv - atlas_uv) - bias <= stored ? 1.0 : 0.0;
    }
    sum += mix(mix(lit[0], lit[1], f.x), mix(lit[2], lit[3], f.x), f.y);
  }
  return sum * 0.25;
}

float shadow_visibility(int light_index, vec3 world, vec3 unperturbed_normal) {
  if (wu.shadow_params.x <= 0.0 || int(wu.shadow_params.x) - 1 != light_index) return 1.0;
  int count = max(1, int(wu.shadow_params.z + 0.5));
  GpuLight light = wu.lights[light_index];
  vec3 light_dir = light.position_kind.w >= 0.5 ? normalize(light.direction_range.xyz)
                                                 : normalize(light.position_kind.xyz - world);
  // The cascade and the blend towards the next one are chosen first and the lookups made
  // after, two call sites instead of three: the software rasteriser runs every call site
  // for every pixel, whichever branch the pixel takes.
  int cascade = 0;
  float t = 0.0;
  if (wu.shadow_atlas.w > 0.5) {
    float view_depth = dot(world - wu.camera_eye.xyz, wu.camera_forward_near.xyz);
    if (view_depth > wu.shadow_splits[min(count, 4) - 1]) return 1.0;
    for (int j = 0; j < count - 1 && j < 4; ++j) {
      if (wu.shadow_splits[j] < view_depth) cascade = j + 1;
    }
    if (cascade + 1 < count && cascade + 1 < 4) {
      float start = cascade == 0 ? wu.camera_forward_near.w : wu.shadow_splits[cascade - 1];
      float end = wu.shadow_splits[cascade];
      float width = max((end - start) * wu.shadow_atlas.z, 0.0001);
      t = smoothstep(end - width, end, view_depth);
    }
  }
  float visibility = shadow_cascade_visibility(cascade, world, unperturbed_normal, light_dir);
  if (t > 0.0) visibility = mix(visibility, shadow_cascade_visibility(cascade + 1, world, unperturbed_normal, light_dir), t);
  return mix(1.0 - wu.shadow_params.w, 1.0, visibility);
}

float screen_ambient_occlusion(vec3 world, vec3 unperturbed_normal) {
  if (wu.ambient_occlusion_params.x < 0.5) return 1.0;
  vec2 uv = gl_FragCoord.xy * wu.ambient_occlusion_params.yz;
  float centre_depth = max(0.0, dot(world - wu.camera_eye.xyz, wu.camera_forward_near.xyz));
  vec3 view_normal = vec3(dot(unperturbed_normal, wu.camera_right_aspect.xyz), dot(unperturbed_normal, wu.camera_up_tan_half_fov.xyz),
                          dot(unperturbed_normal, wu.camera_forward_near.xyz));
  float depth_scale = max(0.012, centre_depth * 0.002);
  ivec2 size = textureSize(ao_geometry, 0);
  ivec2 centre = clamp(ivec2(uv * vec2(size)), ivec2(0), size - 1);
  float sum = 0.0, weight_sum = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      ivec2 p = clamp(centre + ivec2(x, y), ivec2(0), size - 1);
      vec4 s = texelFetch(ao_geometry, p, 0);
      if (s.g >= 0.9999) continue;
      float depth_weight = exp2(-2.0 * abs(s.g * wu.clip_far.x - centre_depth) / depth_scale);
      float normal_weight = max(dot(view_normal, decode_octahedral(s.ba)), 0.0);
      normal_weight *= normal_weight;  // ^16 by squaring: pow is a logarithm and an exponential here
      normal_weight *= normal_weight;
      normal_weight *= normal_weight;
      normal_weight *= normal_weight;
      float spatial_weight = exp2(-1.5 * float(x * x + y * y));
      float w = depth_weight * normal_weight * spatial_weight;
      sum += s.r * w;
      weight_sum += w;
    }
  }
  return weight_sum > 0.00001 ? clamp(sum / weight_sum, 0.04, 1.0) : 1.0;
}

void main() {
#ifdef WORLD_LIT_KIND
  const int kind = WORLD_LIT_KIND;
#else
  int kind = clamp(int(v_material.x + 0.5), 0, 7);
#endif
  bool transparent = kind > 3;
  int model = kind & 3;
  bool layered = model == 3;
  vec4 base_sample = texture(base_color_texture, v_texcoord);
  vec4 tint = layered ? vec4(1.0) : v_color;
  vec4 base = tint * MATERIAL_COLOR * vec4(max(base_sample.rgb, vec3(0.0)), base_sample.a);
  float alpha = base.a;
  if (wu.clip_far.w > 0.0) {
    if (base.a < wu.clip_far.w) discard;
    alpha = 1.0;
  }
  vec3 emissive = wu.material_emissive_normal_scale.rgb + max(texture(emissive_texture, v_texcoord).rgb, vec3(0.0));
  if (model == 2) {
    frag_color = transparent ? vec4(base.rgb * alpha + emissive, alpha) : vec4(base.rgb + emissive, alpha);
    return;
  }

  vec2 layer1_uv = v_texcoord * wu.layer1_uv.xy + wu.layer1_uv.zw;
  vec2 layer2_uv = v_texcoord * wu.layer2_uv.xy + wu.layer2_uv.zw;
  float w2 = layered ? clamp(v_color.g * wu.layer2_params.y, 0.0, 1.0) : 0.0;
  float w1 = layered ? clamp(v_color.r * wu.layer1_params.y, 0.0, 1.0) * (1.0 - w2) : 0.0;
  float w0 = 1.0 - w1 - w2;

  vec3 n = dot(v_world_normal, v_world_normal) < 0.000001 ? vec3(0.0, 1.0, 0.0) : normalize(v_world_normal);
  vec3 unperturbed = n;
  vec3 tangent = v_tangent.xyz - n * dot(n, v_tangent.xyz);
  if (dot(tangent, tangent) <= 0.000001) {
    vec3 r = abs(n.x) > 0.75 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
    tangent = normalize(cross(r, n));
  } else {
    tangent = normalize(tangent);
  }
  vec3 bitangent = cross(n, tangent) * (v_tangent.w < 0.0 ? -1.0 : 1.0);
  vec3 tn = decode_normal_sample(texture(normal_texture, v_texcoord), wu.material_emissive_normal_scale.w) * w0 +
            decode_normal_sample(texture(layer1_normal_texture, layer1_uv), wu.layer1_params.x) * w1 +
            decode_normal_sample(texture(layer2_normal_texture, layer2_uv), wu.layer2_params.x) * w2;
  tn = dot(tn, tn) <= 0.000001 ? vec3(0.0, 0.0, 1.0) : normalize(tn);
  n = normalize(tangent * tn.x + bitangent * tn.y + n * tn.z);
  vec3 v = normalize(wu.camera_eye.xyz - v_world_position);

  vec4 mask1 = texture(layer1_mask_texture, layer1_uv);
  vec4 mask2 = texture(layer2_mask_texture, layer2_uv);
  float r1 = wu.layer1_params.z > 0.5 ? 1.0 - mask1.a : mask1.a;
  float r2 = wu.layer2_params.z > 0.5 ? 1.0 - mask2.a : mask2.a;
  float roughness = clamp(v_material.y * mapped_scalar(texture(roughness_texture, v_texcoord), wu.uv_offset.z,
                                                       wu.scalar_texture_mapping.x, wu.scalar_texture_mapping.y) * w0 +
                              r1 * w1 + r2 * w2, 0.04, 1.0);
  float metallic = clamp(v_material.z * mapped_scalar(texture(metallic_texture, v_texcoord), wu.uv_offset.w,
                                                      wu.scalar_texture_mapping.z, wu.scalar_texture_mapping.w) * w0 +
                             mask1.r * w1 + mask2.r * w2, 0.0, 1.0);

  float screen_ao = clamp(1.0 - (1.0 - screen_ambient_occlusion(v_world_position, unperturbed)) * wu.ambient_occlusion_params.w, 0.06, 1.0);
  float material_ao = mix(1.0, mapped_scalar(texture(occlusion_texture, v_texcoord), wu.material_occlusion.x, wu.material_occlusion.y,
                                             wu.material_occlusion.z), clamp(wu.material_occlusion.w, 0.0, 1.0)) * w0 +
                      mask1.g * w1 + mask2.g * w2;
  float ao = clamp(screen_ao * material_ao, 0.06, 1.0);
  float direct_ao = mix(1.0, ao, 0.45);

  vec3 surface = base.rgb * w0 + max(texture(layer1_base_color_texture, layer1_uv).rgb, vec3(0.0)) * w1 +
                 max(texture(layer2_base_color_texture, layer2_uv).rgb, vec3(0.0)) * w2;
  bool physical = model == 1 || model == 3;
  vec3 f0 = mix(vec3(0.04), surface, metallic);
  vec3 ambient = wu.ambient_light_count.rgb;
  vec3 lit = physical ? (surface * (1.0 - metallic * 0.65) + f0 * 0.12) * ambient * ao : surface * ambient * ao;
  vec3 specular_sum = transparent ? fresnel(max(dot(n, v), 0.0001), f0) * (1.0 - roughness) * ambient * ao : vec3(0.0);

  int light_count = clamp(int(wu.ambient_light_count.w + 0.5), 0, 8);
  int iterations = max(light_count, 1);
  for (int i = 0; i < iterations; ++i) {
    vec3 l;
    vec3 radiance;
    float visibility = 1.0;
    if (light_count == 0) {
      l = normalize(vec3(0.4, 0.72, 0.58));
      radiance = vec3(0.72);
    } else {
      GpuLight light = wu.lights[i];
      l = normalize(light.direction_range.xyz);
      radiance = light.color_intensity.rgb * light.color_intensity.w * 0.85;
      if (light.position_kind.w < 0.5) {
        vec3 offset = light.position_kind.xyz - v_world_position;
        float d = length(offset);
        if (d <= 0.0001) continue;
        l = offset / d;
        float a = clamp(1.0 - d / max(light.direction_range.w, 0.0001), 0.0, 1.0);
        radiance = light.color_intensity.rgb * light.color_intensity.w * a * a * 1.8;
      }
      visibility = shadow_visibility(i, v_world_position, unperturbed);
    }
    vec3 diffuse;
    vec3 specular;
    if (physical) {
      vec3 h = normalize(v + l);
      float n_dot_l = max(dot(n, l), 0.0);
      float n_dot_h = max(dot(n, h), 0.0);
      float v_dot_h = max(dot(v, h), 0.0);
      float n_dot_v = max(dot(n, v), 0.0001);
      float alpha_r = max(roughness * roughness, 0.0025);
      float a2 = alpha_r * alpha_r;
      float denom = n_dot_h * n_dot_h * (a2 - 1.0) + 1.0;
      float D = a2 / max(PI * denom * denom, 0.0001);
      float k = (roughness + 1.0) * (roughness + 1.0) / 8.0;
      float G = n_dot_v / max(n_dot_v * (1.0 - k) + k, 0.0001) * n_dot_l / max(n_dot_l * (1.0 - k) + k, 0.0001);
      vec3 F = fresnel(v_dot_h, f0);
      specular = D * G * F / max(4.0 * n_dot_v * n_dot_l, 0.0001) * radiance * n_dot_l;
      diffuse = (vec3(1.0) - F) * (1.0 - metallic) * surface / PI * radiance * n_dot_l;
    } else {
      vec3 h = normalize(v + l);
      diffuse = surface * max(dot(n, l), 0.0) * radiance;
      specular = mix(vec3(1.0), surface, metallic) * pow(max(dot(n, h), 0.0), mix(96.0, 8.0, roughness)) *
                 mix(0.16, 0.55, metallic) * radiance;
    }
    if (transparent) {
      lit += diffuse * visibility * direct_ao;
      specular_sum += specular * visibility * direct_ao;
    } else {
      lit += (diffuse + specular) * visibility * direct_ao;
    }
  }
  if (transparent) {
    frag_color = vec4(max(lit * alpha + specular_sum + emissive, vec3(0.0)), alpha);
  } else {
    frag_color = vec4(max(lit + emissive, vec3(0.0)), alpha);
  }
}
