// Joint-matrix skinning: two frames of the current clip mixed by blend.x, optionally two frames
// of the previous clip mixed by blend.y, the clips mixed by blend.z.
layout(std140, binding = 2) uniform skin_uniforms {
  uvec4 frames_and_joint_count;
  uvec4 transition_frames;
  vec4 blend;
};

layout(std430, binding = 15) readonly buffer joint_matrices {
  vec4 joint_columns[];
};

mat4 joint_matrix(uint frame, uint joint) {
  uint count = max(frames_and_joint_count.z, 1u);
  uint base = (frame * count + min(joint, count - 1u)) * 4u;
  return mat4(joint_columns[base], joint_columns[base + 1u], joint_columns[base + 2u], joint_columns[base + 3u]);
}

mat4 frame_pair_matrix(uint frame_a, uint frame_b, float t, uint joint) {
  mat4 a = joint_matrix(frame_a, joint);
  mat4 b = joint_matrix(frame_b, joint);
  return a * (1.0 - t) + b * t;
}

mat4 skin_matrix(uint joint) {
  mat4 current = frame_pair_matrix(frames_and_joint_count.x, frames_and_joint_count.y, clamp(blend.x, 0.0, 1.0), joint);
  if (transition_frames.z != 0u) {
    mat4 previous = frame_pair_matrix(transition_frames.x, transition_frames.y, clamp(blend.y, 0.0, 1.0), joint);
    float w = clamp(blend.z, 0.0, 1.0);
    return previous * (1.0 - w) + current * w;
  }
  return current;
}
