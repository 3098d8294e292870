#include "scene_view.h"

#include <algorithm>

namespace vesk::shell {

void SceneView::setup(const sg_environment& environment) {
  color_format_ = environment.defaults.color_format == SG_PIXELFORMAT_NONE ? SG_PIXELFORMAT_RGBA8
                                                                            : environment.defaults.color_format;
  depth_format_ = environment.defaults.depth_format == SG_PIXELFORMAT_NONE ? SG_PIXELFORMAT_DEPTH_STENCIL
                                                                            : environment.defaults.depth_format;
  // The renderer's pipelines are made for the window's sample count; a target of several
  // samples could not be copied as a texture, so such windows are drawn into directly.
  if (environment.defaults.sample_count > 1) return;
  sg_sampler_desc sampler{};
  sampler.min_filter = SG_FILTER_NEAREST;
  sampler.mag_filter = SG_FILTER_NEAREST;
  sampler.wrap_u = SG_WRAP_CLAMP_TO_EDGE;
  sampler.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
  sampler.label = "scene view";
  sampler_ = sg_make_sampler(sampler);
  sgl_context_desc context{};
  context.max_vertices = 64;
  context.max_commands = 16;
  context.color_format = color_format_;
  context.depth_format = depth_format_;
  context.sample_count = 1;
  context_ = sgl_make_context(context);
  // The frame replaces what is under it: no blending, no depth test.
  sg_pipeline_desc pipeline{};
  pipeline.depth.compare = SG_COMPAREFUNC_ALWAYS;
  pipeline.depth.write_enabled = false;
  pipeline.cull_mode = SG_CULLMODE_NONE;
  pipeline_ = sgl_context_make_pipeline(context_, pipeline);
  ready_ = sampler_.id != 0 && context_.id != 0 && pipeline_.id != 0;
}

void SceneView::release_target() {
  if (texture_.id != 0) sg_destroy_view(texture_);
  if (color_attachment_.id != 0) sg_destroy_view(color_attachment_);
  if (depth_attachment_.id != 0) sg_destroy_view(depth_attachment_);
  if (color_.id != 0) sg_destroy_image(color_);
  if (depth_.id != 0) sg_destroy_image(depth_);
  texture_ = color_attachment_ = depth_attachment_ = {};
  color_ = depth_ = {};
  width_ = height_ = 0;
}

void SceneView::shutdown() {
  release_target();
  if (pipeline_.id != 0) sgl_destroy_pipeline(pipeline_);
  if (context_.id != 0) sgl_destroy_context(context_);
  if (sampler_.id != 0) sg_destroy_sampler(sampler_);
  pipeline_ = {};
  context_ = {};
  sampler_ = {};
  ready_ = false;
}

sg_pass SceneView::pass(int width, int height) {
  sg_pass pass{};
  if (!ready_) return pass;
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (width != width_ || height != height_ || color_.id == 0) {
    release_target();
    sg_image_desc color{};
    color.usage.color_attachment = true;
    color.width = width;
    color.height = height;
    color.pixel_format = color_format_;
    color.sample_count = 1;
    color.label = "scene view colour";
    color_ = sg_make_image(color);
    sg_image_desc depth = color;
    depth.usage.color_attachment = false;
    depth.usage.depth_stencil_attachment = true;
    depth.pixel_format = depth_format_;
    depth.label = "scene view depth";
    depth_ = sg_make_image(depth);
    if (color_.id == 0 || depth_.id == 0) {
      release_target();
      return pass;
    }
    sg_view_desc view{};
    view.color_attachment.image = color_;
    color_attachment_ = sg_make_view(view);
    view = {};
    view.depth_stencil_attachment.image = depth_;
    depth_attachment_ = sg_make_view(view);
    view = {};
    view.texture.image = color_;
    texture_ = sg_make_view(view);
    if (color_attachment_.id == 0 || depth_attachment_.id == 0 || texture_.id == 0) {
      release_target();
      return pass;
    }
    width_ = width;
    height_ = height;
  }
  pass.attachments.colors[0] = color_attachment_;
  pass.attachments.depth_stencil = depth_attachment_;
  pass.label = "scene view";
  return pass;
}

void SceneView::present(const sg_swapchain& swapchain, int window_width, int window_height, int top) {
  sg_pass pass{};
  pass.action.colors[0].load_action = SG_LOADACTION_CLEAR;
  pass.action.colors[0].clear_value = {0, 0, 0, 1};
  pass.action.depth.load_action = SG_LOADACTION_DONTCARE;
  pass.swapchain = swapchain;
  pass.label = "scene view copy";
  sg_begin_pass(pass);
  if (texture_.id != 0) {
    const sgl_context previous = sgl_get_context();
    sgl_set_context(context_);
    sgl_defaults();
    sgl_load_pipeline(pipeline_);
    sgl_enable_texture();
    sgl_texture(texture_, sampler_);
    sgl_matrix_mode_projection();
    sgl_ortho(0, static_cast<float>(window_width), static_cast<float>(window_height), 0, -1, 1);
    const float x1 = static_cast<float>(width_), y0 = static_cast<float>(top), y1 = static_cast<float>(top + height_);
    // A target's first row is the top of the frame, as in the window.
    sgl_begin_quads();
    sgl_c4b(255, 255, 255, 255);
    sgl_v2f_t2f(0, y0, 0, 0);
    sgl_v2f_t2f(x1, y0, 1, 0);
    sgl_v2f_t2f(x1, y1, 1, 1);
    sgl_v2f_t2f(0, y1, 0, 1);
    sgl_end();
    sgl_draw();
    sgl_set_context(previous);
  }
  sg_end_pass();
}

}  // namespace vesk::shell
