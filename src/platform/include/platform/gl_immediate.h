// Immediate-mode drawing over the GPU layer: points, lines, triangles and quads recorded between
// begin and end with an OpenGL-1-style matrix stack, kept per context and replayed by
// sgl_draw() inside the current pass. Each context owns pipelines made in its own formats.
#pragma once

#include <cstdint>

#include "platform/gfx.h"

struct sgl_pipeline { uint32_t id; };
struct sgl_context { uint32_t id; };

enum sgl_error_t {
  SGL_NO_ERROR = 0,
  SGL_ERROR_VERTICES_FULL,
  SGL_ERROR_UNIFORMS_FULL,
  SGL_ERROR_COMMANDS_FULL,
  SGL_ERROR_STACK_OVERFLOW,
  SGL_ERROR_STACK_UNDERFLOW,
  SGL_ERROR_NO_CONTEXT,
};

struct sgl_context_desc {
  int max_vertices;  // 0: 65536
  int max_commands;  // 0: 16384
  sg_pixel_format color_format;
  sg_pixel_format depth_format;
  int sample_count;
};

struct sgl_desc {
  int max_vertices;  // default context; 0: 65536
  int max_commands;  // 0: 16384
  int context_pool_size;   // 0: 4
  int pipeline_pool_size;  // 0: 64
  sg_pixel_format color_format;
  sg_pixel_format depth_format;
  int sample_count;
  sg_face_winding face_winding;
  sg_logger logger;
};

void sgl_setup(const sgl_desc& desc);
void sgl_shutdown();
float sgl_rad(float degrees);
float sgl_deg(float radians);
sgl_error_t sgl_error();
sgl_error_t sgl_context_error(sgl_context context);

sgl_context sgl_make_context(const sgl_context_desc& desc);
void sgl_destroy_context(sgl_context context);
void sgl_set_context(sgl_context context);
sgl_context sgl_get_context();
sgl_context sgl_default_context();

// A pipeline made from a description whose shader, layout and primitive type are the layer's
// own; only the render states (depth, blending, culling, formats) are taken from it.
sgl_pipeline sgl_make_pipeline(const sg_pipeline_desc& desc);
sgl_pipeline sgl_context_make_pipeline(sgl_context context, const sg_pipeline_desc& desc);
void sgl_destroy_pipeline(sgl_pipeline pipeline);

void sgl_defaults();
void sgl_viewport(int x, int y, int w, int h, bool origin_top_left);
void sgl_viewportf(float x, float y, float w, float h, bool origin_top_left);
void sgl_scissor_rect(int x, int y, int w, int h, bool origin_top_left);
void sgl_enable_texture();
void sgl_disable_texture();
void sgl_texture(sg_view texture_view, sg_sampler sampler);
void sgl_load_default_pipeline();
void sgl_load_pipeline(sgl_pipeline pipeline);
void sgl_push_pipeline();
void sgl_pop_pipeline();

void sgl_matrix_mode_modelview();
void sgl_matrix_mode_projection();
void sgl_matrix_mode_texture();
void sgl_load_identity();
void sgl_load_matrix(const float m[16]);
void sgl_mult_matrix(const float m[16]);
void sgl_rotate(float angle_rad, float x, float y, float z);
void sgl_scale(float x, float y, float z);
void sgl_translate(float x, float y, float z);
void sgl_frustum(float l, float r, float b, float t, float n, float f);
void sgl_ortho(float l, float r, float b, float t, float n, float f);
void sgl_perspective(float fov_y, float aspect, float z_near, float z_far);
void sgl_lookat(float eye_x, float eye_y, float eye_z, float center_x, float center_y, float center_z,
                float up_x, float up_y, float up_z);
void sgl_push_matrix();
void sgl_pop_matrix();

void sgl_t2f(float u, float v);
void sgl_c3f(float r, float g, float b);
void sgl_c4f(float r, float g, float b, float a);
void sgl_c3b(uint8_t r, uint8_t g, uint8_t b);
void sgl_c4b(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void sgl_c1i(uint32_t rgba);
void sgl_point_size(float size);

void sgl_begin_points();
void sgl_begin_lines();
void sgl_begin_line_strip();
void sgl_begin_triangles();
void sgl_begin_triangle_strip();
void sgl_begin_quads();
void sgl_v2f(float x, float y);
void sgl_v3f(float x, float y, float z);
void sgl_v2f_t2f(float x, float y, float u, float v);
void sgl_v3f_t2f(float x, float y, float z, float u, float v);
void sgl_v2f_c3f(float x, float y, float r, float g, float b);
void sgl_v2f_c4f(float x, float y, float r, float g, float b, float a);
void sgl_v2f_c4b(float x, float y, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void sgl_v2f_c1i(float x, float y, uint32_t rgba);
void sgl_v3f_c3f(float x, float y, float z, float r, float g, float b);
void sgl_v3f_c4f(float x, float y, float z, float r, float g, float b, float a);
void sgl_v3f_c4b(float x, float y, float z, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void sgl_v3f_c1i(float x, float y, float z, uint32_t rgba);
void sgl_v2f_t2f_c4f(float x, float y, float u, float v, float r, float g, float b, float a);
void sgl_v3f_t2f_c4f(float x, float y, float z, float u, float v, float r, float g, float b, float a);
void sgl_v3f_t2f_c4b(float x, float y, float z, float u, float v, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void sgl_end();

// Replays what the current (or the given) context recorded into the open pass and rewinds it.
void sgl_draw();
void sgl_context_draw(sgl_context context);
