// GPU picking: the frame's items drawn once more into a small float target whose pixels hold
// an object token, the depth and the surface normal, and the pick area read back to the CPU
// after the frame's commit. Results are collected by the runtime host on a later frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/gfx.h"

namespace nalvo::render {

// The pixels of one pick area: height rows of width × (token, depth, normal x, normal y).
struct GpuPickReadback {
  uint64_t request_id = 0;
  int width = 0;
  int height = 0;
  std::vector<float> pixels;
  bool ok = false;
};

// A render target of max(width, 1) × max(height, 1), four 32-bit floats a pixel.
sg_image make_sokol_gpu_pick_color_image(int width, int height);

// Queues the copy of the pick area clipped to the target; nothing for an empty area.
void enqueue_sokol_gpu_pick_readback(sg_image color, uint64_t request_id, int x, int y, int width, int height,
                                     int target_width, int target_height);
// Reads the queued areas back (after the frame's commit) and files the results.
void sokol_gpu_pick_after_commit();
// Appends the finished results in order and empties their queue.
void poll_sokol_gpu_pick_readbacks(std::vector<GpuPickReadback>& out);
void shutdown_sokol_gpu_pick_backend();

// The octahedral encoding the pick shader writes for a normal, in [0, 1]².
std::array<float, 2> encode_pick_normal(float x, float y, float z);

}  // namespace nalvo::render
