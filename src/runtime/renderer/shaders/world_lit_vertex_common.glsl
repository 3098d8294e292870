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

vec3 model_point(vec3 p) {
  return u.model_origin.xyz + u.model_x.xyz * p.x + u.model_y.xyz * p.y + u.model_z.xyz * p.z;
}

vec3 model_direction(vec3 d) {
  return u.model_x.xyz * d.x + u.model_y.xyz * d.y + u.model_z.xyz * d.z;
}

vec3 model_normal(vec3 n) {
  return u.normal_x.xyz * n.x + u.normal_y.xyz * n.y + u.normal_z.xyz * n.z;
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
  return vec4(vx / (tan_half * aspect), vy / tan_half,
              vz * far_plane / (far_plane - near_plane) - far_plane * near_plane / (far_plane - near_plane), vz);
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
