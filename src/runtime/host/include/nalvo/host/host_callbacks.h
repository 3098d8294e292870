#pragma once

// The calls the application shell (or an authoring tool embedding the runtime) hands the
// runtime host through the renderer configuration: the native content fetchers and the host
// callbacks. The runtime host copies them into its state at renderer start-up and calls the
// host callbacks only with its state lock released.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "nalvo/host/selection.h"

namespace nalvo::runtime {

// (asset id, wanted content hash or 0, request path or absolute URL)
using NativeCookedFetcher = std::function<void(std::uint64_t, std::uint64_t, const std::string&)>;
// (path, offset, length, done): done is called once with the bytes or an empty vector.
using NativeRangeFetcher = std::function<void(const std::string&, std::uint64_t, std::uint64_t,
                                              std::function<void(std::vector<std::uint8_t>)>)>;

struct SokolRendererCallbacks {
  NativeCookedFetcher fetch_mesh;
  NativeCookedFetcher fetch_collision;
  NativeCookedFetcher fetch_sound;
  NativeRangeFetcher fetch_content_range;
  NativeCookedFetcher fetch_texture;
  NativeCookedFetcher fetch_font;
  std::function<void(const std::vector<std::string>& selected_paths)> on_selection_changed;
  // One line per anchor: path|x|y|count|active, x and y in 0..1 of the view.
  std::function<void(const std::string& markers)> on_review_comment_markers;
  // An encoded authoring preview and whether its phase ends the session.
  std::function<void(std::span<const std::uint8_t> preview, bool terminal)> on_gizmo_preview;
  std::function<void(const std::string& entity_path, const std::string& property_name,
                     const std::array<float, 3>& values, const std::string& preview_session_id, bool final,
                     bool duplicate_requested)>
      on_gizmo_transform;
  std::function<void(const std::string& code, const std::string& message)> on_stream_failure;
  std::function<void(const std::string& scene_id)> on_scene_request;
  std::function<void(const SokolRuntimeCommentPlacement&)> on_runtime_comment_placement;
  std::function<void(const std::string& address, const std::string& scene_path, const std::string& workspace,
                     const std::string& project_id)>
      on_scene_loaded;
};

}  // namespace nalvo::runtime
