#pragma once

// Turns the bytes of a downloaded texture representation into a PreparedTextureArtifact: a
// KTX2 container, a "TXFR" fragment (a run of mip levels cut out of a range-addressable
// artifact) or a legacy cooked RGBA8 image. Also the rules that relate a demanded texture
// dimension to what an artifact delivers, and the fragment writer. Every operation is a pure
// function of its arguments; failures throw std::runtime_error with a fixed message.

#include <cstdint>
#include <span>
#include <vector>

#include "nalvo/cooked/derived_artifact.h"
#include "nalvo/cooked/derived_artifact_selection.h"
#include "nalvo/payloads/texture_image_payload.h"
#include "nalvo/streaming/prepared_texture.h"

namespace nalvo::runtime {

// Codes of TextureArtifactSemantic.
enum class TextureSemantic : std::uint32_t {
  Color = 0, Normal = 1, Roughness = 2, Metallic = 3, Scalar = 4, Mask = 5, Ui = 6, Emissive = 7, HdrColor = 8
};

struct TextureArtifactRange {
  std::uint32_t level = 0;
  std::vector<std::uint8_t> bytes;
};

struct TextureQualityDemand {
  float screen_pixels = 0.0f;
  float scale = 1.0f;
  bool boost = false;
  bool limit_to_256 = false;
};

std::uint32_t select_texture_maximum_dimension(TextureQualityDemand demand, std::uint32_t maximum);
std::uint32_t update_texture_native_maximum_dimension(std::uint32_t current, std::uint32_t requested,
                                                      std::uint32_t delivered, bool final);
std::uint32_t effective_texture_maximum_dimension(std::uint32_t demanded, std::uint32_t native);
bool texture_artifact_satisfies_demand(std::uint32_t demanded, std::uint32_t delivered, std::uint32_t native);

bool is_texture_artifact_fragment(std::span<const std::uint8_t> bytes) noexcept;
std::vector<std::uint8_t> encode_texture_artifact_fragment(const TextureArtifactMetadata& metadata,
                                                           std::span<const TextureArtifactRange> ranges);

bool texture_gpu_format_compatible(TextureGpuFormat format, const TextureRuntimeCapabilities& capabilities);

PreparedTextureArtifact prepare_texture_artifact(std::span<const std::uint8_t> bytes, const TextureArtifactMetadata& metadata,
                                                 const TextureRuntimeCapabilities& capabilities);
PreparedTextureArtifact prepare_legacy_texture_artifact(TextureImage image);

// What the running device can sample, set by the renderer when it starts; the decode workers
// prepare downloaded artifacts against it. Defaults to RGBA8 only.
TextureRuntimeCapabilities runtime_texture_capabilities();
void set_runtime_texture_capabilities(const TextureRuntimeCapabilities& capabilities);

}  // namespace nalvo::runtime
