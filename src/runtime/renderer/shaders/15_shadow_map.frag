#version 450 core
layout(location = 0) in float v_depth;
layout(location = 0) out vec4 frag_color;

void main() {
  frag_color = vec4(v_depth, v_depth, v_depth, 1.0);
}
