// Off-screen targets of the frame stages: one-sample colour and depth images with their
// attachment and texture views. Each returns 0 when the object cannot be made (or its image is
// 0), and the stages test every handle before they draw.
#pragma once

#include "platform/gfx.h"

namespace nalvo::render {

sg_image make_render_target(int width, int height, sg_pixel_format format, bool depth, const char* label);
sg_view make_attachment_view(sg_image image, bool depth, const char* label);
sg_view make_texture_view(sg_image image, const char* label);

}  // namespace nalvo::render
