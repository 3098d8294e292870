#include "nalvo/streaming/ready_representation.h"

namespace nalvo::runtime {

RuntimeCapabilities ready_representation_capabilities(const ReadyRepresentationContext& context) {
  RuntimeCapabilities c;
  c.session_id = context.session_id;
  c.graphics_api = context.graphics_api;
  c.texture = context.texture;
  c.mesh.uint32_indices = true;
  c.mesh.normalized_vertex_formats = true;
  c.mesh.half_float_vertices = true;
  c.mesh.mesh_shaders = false;
  c.mesh.max_vertex_attributes = 6;
  c.mesh.max_vertex_stride = 80;
  c.audio.codecs = {"ogg-opus"};
  c.audio.max_channels = 2;
  c.audio.max_sample_rate = 48000;
  c.audio.preferred_sample_rate = 48000;
  return c;
}

std::optional<DerivedArtifactDescriptor> ready_runtime_representation(const ReadyRepresentationContext& context,
                                                                      const CookedAssetBlob& asset, std::string_view usage,
                                                                      std::uint32_t dimension,
                                                                      std::optional<std::uint32_t> alpha_mode, bool* final) {
  if (asset.content_hash == 0 || asset.representations.empty()) return std::nullopt;
  DerivedArtifactSelectionRequest request;
  request.logical_asset_id = asset.asset_id;
  request.asset_kind = static_cast<std::uint32_t>(asset.kind);
  request.usage_semantic = std::string(usage);
  request.capabilities = ready_representation_capabilities(context);
  request.preference = DerivedArtifactSelectionPreference::Balanced;
  request.demanded_dimension = dimension;
  request.alpha_mode = alpha_mode;
  DerivedArtifactSelection selection = select_derived_artifact(request, asset.representations);
  if (final != nullptr) {
    *final = selection.selected && selection.preferred && selection.preferred->state == DerivedArtifactState::Ready &&
             selection.selected->recipe_key == selection.preferred->recipe_key;
  }
  if (!selection.selected) return std::nullopt;
  const DerivedArtifactDescriptor& d = *selection.selected;
  if (d.state != DerivedArtifactState::Ready || d.source_generation != asset.content_hash || d.content_url.empty() ||
      d.download_size == 0) {
    return std::nullopt;
  }
  return std::move(selection.selected);
}

bool fetch_runtime_representation_bytes(const DerivedArtifactDescriptor& descriptor, const ContentRangeFetcher& fetcher,
                                        std::function<void(std::vector<std::uint8_t>)> on_bytes) {
  if (descriptor.content_url.empty() || descriptor.download_size == 0 || !fetcher) return false;
  const ContentRangeFetcher copy = fetcher;
  copy(descriptor.content_url, 0, descriptor.download_size, std::move(on_bytes));
  return true;
}

}  // namespace nalvo::runtime
