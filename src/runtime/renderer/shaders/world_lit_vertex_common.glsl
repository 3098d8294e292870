// Vertex-side helpers of the world-lit shading: clip position (depth 0 at near, 1 at far), the
// material record and colour choice, and the texture-coordinate transform.
layout(std140, binding = 0) uniform world_vertex_uniforms {
  WorldUniforms u;
};

layout(location = 0) out vec3 v_world_position;
layout(location = 1) out vec3 v_world_normal;
layout(location = 2) out vec4 v_color;
layout(location = 3) out vec3 v_material;
layout(location = 4) out vec2 v_texcoord;
layout(location = 5) out vec4 v_tangent;

// Instanced draws take each instance's transform and colour from per-instance attributes
// (locations 8 to 15) instead of the uniform block, which then holds what they share.
#ifdef WORLD_INSTANCED
layout(location = 8) in vec4 instance_model_x;
layout(location = 9) in vec4 instance_model_y;
layout(location = 10) in vec4 instance_model_z;
layout(location = 11) in vec4 instance_model_origin;
layout(location = 12) in vec4 instance_normal_x;
layout(location = 13) in vec4 instance_normal_y;
layout(location = 14) in vec4 instance_normal_z;
layout(location = 15) in vec4 instance_color;
layout(location = 6) flat out vec4 v_instance_color;
#define MODEL_X instance_model_x
#define MODEL_Y instance_model_y
#define MODEL_Z instance_model_z
#define MODEL_ORIGIN instance_model_origin
#define NORMAL_X instance_normal_x
#define NORMAL_Y instance_normal_y
#define NORMAL_Z instance_normal_z
#else
#define MODEL_X u.model_x
#define MODEL_Y u.model_y
#define MODEL_Z u.model_z
#define MODEL_ORIGIN u.model_origin
#define NORMAL_X u.normal_x
#define NORMAL_Y u.normal_y
#define NORMAL_Z u.normal_z
#endif

vec3 model_point(vec3 p) {
  return MODEL_ORIGIN.xyz + MODEL_X.xyz * p.x + MODEL_Y.xyz * p.y + MODEL_Z.xyz * p.z;
}

vec3 model_direction(vec3 d) {
  return MODEL_X.xyz * d.x + MODEL_Y.xyz * d.y + MODEL_Z.xyz * d.z;
}

vec3 model_normal(vec3 n) {
  return NORMAL_X.xyz * n.x + NORMAL_Y.xyz * n.y + NORMAL_Z.xyz * n.z;
}

vec3 safe_normalize(vec3 v, vec3 fallback) {
  float len2 = dot(v, v);
  return len2 > 1e-12 ? v * inversesqrt(len2) : fallback;
}

vec4 world_clip_position(vec3 world) {
  vec3 rel = world - u.camera_eye.xyz;
  float vx = dot(rel, u.camera_right_aspect.xyz);
  float vy = dot(rel, u.camera_up_tan_half_fov.xyz);
  float vz = dot(rel, u.camera_forward_near.xyz);
  float aspect = max(u.camera_right_aspect.w, 0.0001);
  float tan_half = max(u.camera_up_tan_half_fov.w, 0.0001);
  float near_plane = max(u.camera_forward_near.w, 0.00001);
  float far_plane = max(u.clip_far.x, near_plane + 0.0001);
  float half_height = max(u.clip_far.z, 0.0001);
  if (u.clip_far.y > 0.5) {
    return vec4(vx / (half_height * aspect), vy / half_height, (vz - near_plane) / (far_plane - near_plane), 1.0);
  }
  // vz * f / (f - n) - f * n / (f - n), with the ratio taken first: the products overflow the
  // float range for a far plane near its top, which left every vertex's depth undefined.
  float depth_scale = far_plane / (far_plane - near_plane);
  return vec4(vx / (tan_half * aspect), vy / tan_half, (vz - near_plane) * depth_scale, vz);
}

void emit_material_and_texcoord(vec4 color, vec4 material, vec2 texcoord) {
  vec4 record = material.w > 0.5 ? material : u.material_params;
  if (record.w > 1.5 && record.x > 2.5) {
    v_color = color;
  } else if (record.w > 0.5) {
    v_color = vec4(1.0);
  } else {
    v_color = color;
  }
  v_material = record.xyz;
  vec2 c = texcoord - vec2(0.5);
  v_texcoord = vec2(dot(u.uv_transform.xy, c), dot(u.uv_transform.zw, c)) + vec2(0.5) + u.uv_offset.xy;
}
