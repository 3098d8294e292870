#pragma once

// Where a library asset dragged over the runtime view would land, and a preview of its mesh
// there, for a viewport host. The entries only answer and show; sending the placement to the
// authoring service is the host's task.

#include <array>
#include <cstdint>
#include <string>

#include "nalvo/world/stable_id.h"

namespace nalvo::runtime {

struct SokolDropBounds {
  std::array<float, 3> center{0, 0, 0};
  std::array<float, 3> dimensions{0.75f, 0.75f, 0.75f};
};

struct SokolDropAsset {
  StableAssetId asset_id;
  std::uint64_t content_hash = 0;  // 0: unknown
  std::string content_url;
};

struct SokolDropPlacement {
  bool valid = false;
  std::string entity_path;  // the entity under the pointer
  std::string parent_path = "/World";
  std::array<float, 3> translation{0, 0, 0};  // in the space of parent_path
  std::array<float, 3> surface_position{0, 0, 0};
  std::array<float, 3> surface_normal{0, 1, 0};
};

SokolDropPlacement sokol_renderer_drop_hover(float x, float y, const SokolDropBounds& bounds,
                                             const SokolDropAsset& asset, bool target_only);
void sokol_renderer_commit_drop_hover();
void sokol_renderer_clear_drop_hover();

// "/World/Props/Crate" gives "/World/Props"; a root path or one without a slash "/World".
std::string drop_sibling_parent_path(const std::string& path);

}  // namespace nalvo::runtime
