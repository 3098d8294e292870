#pragma once

// The material asset's payload. It grew in steps: each step after the first is read only
// when bytes remain where it starts, so a payload of any earlier layout is a prefix of the
// newest one and its missing steps keep the defaults below. A step that starts must be
// complete. Bytes after the last step are ignored.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nalvo/binary_stream.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

// How one texture feeds one material input. A channel of 0 to 3 picks red, green, blue or
// alpha of a packed texture; 4 uses the texture as it is.
struct TextureMapping {
  std::uint8_t channel = 4;
  bool invert = false;
  float scale = 1.0f;
  float bias = 0.0f;
  std::array<float, 2> uv_scale{1.0f, 1.0f};
  std::array<float, 2> uv_offset{0.0f, 0.0f};
  float uv_rotation = 0.0f;
  friend bool operator==(const TextureMapping&, const TextureMapping&) = default;
};

struct Material {
  struct Layer {
    std::string base_color_texture_path;
    std::string normal_texture_path;
    std::string mask_texture_path;
    std::string extra_texture_path;
    StableAssetId base_color_texture;
    StableAssetId normal_texture;
    StableAssetId mask_texture;
    StableAssetId extra_texture;
    // The mask packs metallic in red, occlusion in green and smoothness in alpha; the
    // inverted alpha roughness mapping turns smoothness into roughness.
    TextureMapping base_color_mapping{.channel = 4};
    TextureMapping normal_mapping{.channel = 4};
    TextureMapping metallic_mapping{.channel = 0};
    TextureMapping occlusion_mapping{.channel = 1};
    TextureMapping roughness_mapping{.channel = 3, .invert = true};
    float weight = 1.0f;
    float layer_value2 = 1.0f;
    float layer_value3 = 0.0f;
    friend bool operator==(const Layer&, const Layer&) = default;
  };

  std::string name;
  std::array<float, 4> base_color{0.15f, 0.55f, 1.0f, 1.0f};
  float roughness = 0.55f;
  std::string shading_model = "pbr";
  float metallic = 0.0f;
  std::string base_color_texture_path;
  std::string normal_texture_path;
  std::string roughness_texture_path;
  std::string metallic_texture_path;
  std::string emissive_texture_path;
  std::array<float, 3> emissive_color{0.0f, 0.0f, 0.0f};
  float normal_scale = 1.0f;
  StableAssetId base_color_texture;
  StableAssetId normal_texture;
  StableAssetId roughness_texture;
  StableAssetId metallic_texture;
  StableAssetId emissive_texture;
  std::uint32_t alpha_mode = 0;
  float alpha_cutoff = 0.5f;
  std::uint32_t blend_mode = 0;  // when not stored: derived from alpha_mode
  std::uint32_t blend_flags = 0;
  std::string occlusion_texture_path;
  StableAssetId occlusion_texture;
  float occlusion_strength = 1.0f;
  TextureMapping base_color_mapping{.channel = 4};
  TextureMapping normal_mapping{.channel = 4};
  TextureMapping roughness_mapping{.channel = 0};
  TextureMapping metallic_mapping{.channel = 0};
  TextureMapping emissive_mapping{.channel = 4};
  TextureMapping occlusion_mapping{.channel = 0};
  std::string layer_mask_texture_path;
  StableAssetId layer_mask_texture;
  std::vector<Layer> layers;
  std::uint8_t mode = 0;  // decoded values above 1 become 2

  friend bool operator==(const Material&, const Material&) = default;
};

Bytes encode_material_payload(const Material& material);
Material decode_material_payload(ByteSpan payload);

}  // namespace nalvo
