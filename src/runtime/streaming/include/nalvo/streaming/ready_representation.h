#pragma once

// Whether one of the representations a cooked asset lists is ready for this runtime, and its
// direct download as one byte range. Asked by the mesh, collision, texture and sound requests
// before they ask the service.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nalvo/cooked/derived_artifact.h"
#include "nalvo/cooked/derived_artifact_selection.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo::runtime {

// What the selection needs to know of the running player.
struct ReadyRepresentationContext {
  std::string session_id;
  RuntimeGraphicsApi graphics_api = RuntimeGraphicsApi::Unknown;
  TextureRuntimeCapabilities texture;
};

// The capabilities this runtime states when it selects a representation.
RuntimeCapabilities ready_representation_capabilities(const ReadyRepresentationContext& context);

// The selected representation when it is ready, made from the asset's current content, and
// downloadable; nothing otherwise. *final (when given) says whether no better representation
// is on its way: the best one in any state is ready and has the selected one's recipe.
std::optional<DerivedArtifactDescriptor> ready_runtime_representation(const ReadyRepresentationContext& context,
                                                                      const CookedAssetBlob& asset, std::string_view usage,
                                                                      std::uint32_t dimension,
                                                                      std::optional<std::uint32_t> alpha_mode, bool* final);

// Fetches a byte range of a content URL; the completion receives the bytes (empty on failure).
using ContentRangeFetcher =
    std::function<void(const std::string& url, std::uint64_t offset, std::uint64_t length,
                       std::function<void(std::vector<std::uint8_t>)> completion)>;

// Starts the download of a representation's whole content as one range; false when it has no
// content URL or size, or no fetcher is given.
bool fetch_runtime_representation_bytes(const DerivedArtifactDescriptor& descriptor, const ContentRangeFetcher& fetcher,
                                        std::function<void(std::vector<std::uint8_t>)> on_bytes);

}  // namespace nalvo::runtime
