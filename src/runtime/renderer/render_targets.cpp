/*
 * Fills sokol descriptors for off-screen images and their views; the depth flag given for an image
 * must be given again for its attachment view.
 */
#include "render_targets.h"

namespace nalvo::render {

sg_image make_render_target(int width, int height, sg_pixel_format format, bool depth, const char* label) {
  sg_image_desc d{};
  if (depth) {
    d.usage.depth_stencil_attachment = true;
  } else {
    d.usage.color_attachment = true;
  }
  d.width = width;
  d.height = height;
  d.pixel_format = format;
  // Set outright, since a zero count would take sokol's environment default, which may be
  // multisampled.
  d.sample_count = 1;
  d.label = label;
  return sg_make_image(d);
}

sg_view make_attachment_view(sg_image image, bool depth, const char* label) {
  if (image.id == 0) return {};
  sg_view_desc v{};
  if (depth) {
    v.depth_stencil_attachment.image = image;
  } else {
    v.color_attachment.image = image;
  }
  v.label = label;
  return sg_make_view(v);
}

sg_view make_texture_view(sg_image image, const char* label) {
  if (image.id == 0) return {};
  sg_view_desc v{};
  v.texture.image = image;
  v.label = label;
  return sg_make_view(v);
}

}  // namespace nalvo::render
