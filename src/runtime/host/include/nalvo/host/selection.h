#pragma once

// The editor's local selection and the answers of GPU picks: the shell (or an embedding
// authoring tool) sets the selection by entity path, names the instanceable prims, shows
// other users' selections and places review comment anchors; the pick pass's readbacks turn
// into selection changes, comment placements and surface snap points.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nalvo/world/stable_id.h"
#include "render_item.h"

namespace nalvo::runtime {

using Vec2 = nalvo::render::Vec2;
using Vec3 = nalvo::render::Vec3;
using Quat = nalvo::render::Quat;

struct SokolRemoteSelection {
  std::string entity_path;
  std::array<float, 4> color{0, 0, 0, 0};
};

struct SokolReviewCommentAnchor {
  std::string entity_path;
  std::int32_t count = 0;
  bool active = false;
};

// The pixels of one pick region, four floats each: candidate token (0 = nothing), depth in
// [0, 1), and the octahedral surface normal mapped into [0, 1].
struct SokolGpuPickReadback {
  std::uint64_t request_id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> data;
  bool valid = false;
};

struct SokolRuntimeCommentPlacement {
  bool valid = false;
  std::string entity_path;
  StableEntityId entity_id;
  Vec3 world_position{};
  Vec3 local_position{};
  Vec3 surface_normal{0, 1, 0};
};

void sokol_renderer_set_selection_paths(const std::vector<std::string>& paths);
void sokol_renderer_set_instanced_prim_paths(const std::vector<std::string>& paths);
void sokol_renderer_set_remote_selections(const std::vector<SokolRemoteSelection>& selections);
void sokol_renderer_set_review_comment_anchors(const std::vector<SokolReviewCommentAnchor>& anchors);

// Turns the finished pick readbacks into selection changes, comment placements, surface snap
// points and drop placements; the frame calls it once before it draws. Host callbacks run
// with the state lock released.
void process_gpu_pick_readbacks();

}  // namespace nalvo::runtime
