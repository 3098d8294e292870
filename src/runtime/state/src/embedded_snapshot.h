#pragma once

// The cooked scene snapshot ("NLVO", version 12) as far as a runtime capsule embeds it: the
// capsule writes a snapshot without entities that carries the frame's asset blobs and world
// settings, and reads back only the asset blobs. Entities of a snapshot written elsewhere are
// read past and dropped. Asset fields the engine's CookedAssetBlob has no member for are
// written with their defaults (an empty derived-artifact manifest among them) and skipped on
// reading.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nalvo/binary_stream.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo::embedded_snapshot {

struct SnapshotContent {
  std::uint64_t revision = 0;
  std::span<const CookedAssetBlob> assets;  // the caller's blobs, not a copy
  std::array<float, 3> background_color{0.03f, 0.035f, 0.045f};
  std::array<float, 3> ambient_color{0.16f, 0.16f, 0.16f};
  bool ambient_occlusion_enabled = false;
  float ambient_occlusion_strength = 1.65f;
  bool shadows_enabled = true;
};

Bytes encode(const SnapshotContent& snapshot);
// The asset blobs of a snapshot; throws "unexpected cooked binary magic", "unsupported
// cooked binary version", the manifest's "invalid derived artifact manifest magic" or the
// reader's error.
std::vector<CookedAssetBlob> decode_assets(ByteSpan bytes);

}  // namespace nalvo::embedded_snapshot
