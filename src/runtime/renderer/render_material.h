// The render-side material of an item or a material slot: a flat record of ids, keys and
// values built from a cooked material, from which the world-lit uniforms and the texture
// bindings are made. It never holds GPU objects, so a texture that arrives later is found by
// the next bind without rebuilding the material.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nalvo {
struct Material;
}

namespace nalvo::render {

// How a texture is decoded, tiered and bound.
enum class TextureArtifactSemantic : uint32_t {
  Color = 0,
  Normal = 1,
  Roughness = 2,
  Metallic = 3,
  Scalar = 4,
  Mask = 5,
  Ui = 6,
  Emissive = 7,
  HdrColor = 8,
};

// "normal", "roughness", "metallic", "scalar", "mask", "ui", "emissive", "hdr-color"; any
// other name is colour.
TextureArtifactSemantic texture_artifact_semantic_from_name(std::string_view name);

enum class SurfaceModel : uint32_t { Lit = 0, Pbr = 1, Unlit = 2, LayeredLit = 3 };

// "lit" and "toon" are lit, "unlit" unlit, "layeredLit" layered; any other text (compared
// exactly) is physically based.
SurfaceModel surface_model_from_shading(std::string_view shading_model);

// The alpha mode a base-colour texture is requested with: mask (1) → 3, 2 → 1, else 0.
uint32_t texture_alpha_mode_for_material(uint32_t alpha_mode);

// One texture slot's channel mapping, 32 bytes as the cooked material stores it.
struct TextureSlotMapping {
  uint8_t channel = 0;  // 0-3 pick a channel of a packed texture; 4 uses the texture as it is
  uint8_t invert = 0;
  uint16_t reserved = 0;
  float scale = 1.0f;
  float bias = 0.0f;
  float uv_scale[2] = {1.0f, 1.0f};
  float uv_offset[2] = {0.0f, 0.0f};
  float uv_rotation = 0.0f;
};
static_assert(sizeof(TextureSlotMapping) == 32, "a slot mapping is 32 bytes");

// The six texture slots, in order.
enum MaterialSlot : int { kBaseColorSlot = 0, kNormalSlot, kRoughnessSlot, kMetallicSlot, kEmissiveSlot, kOcclusionSlot };

struct RenderMaterialLayer {
  uint64_t base_color_texture = 0;
  uint64_t normal_texture = 0;
  uint64_t mask_texture = 0;
  uint64_t base_color_key = 0;
  uint64_t normal_key = 0;
  uint64_t mask_key = 0;
  float uv_scale[2] = {1.0f, 1.0f};
  float uv_offset[2] = {0.0f, 0.0f};
  float normal_scale = 1.0f;
  float opacity = 0.0f;
  float smoothness_invert = 1.0f;
  float reserved = 0.0f;
};
static_assert(sizeof(RenderMaterialLayer) == 80, "a material layer is 80 bytes");

struct RenderMaterial {
  uint64_t asset = 0;
  uint64_t content_key = 0;
  std::array<float, 4> base_color{0.1f, 0.55f, 1.0f, 1.0f};
  uint32_t surface_model = 0;
  float roughness = 0.55f;
  float metallic = 0.0f;
  std::array<float, 3> emissive{0, 0, 0};
  float normal_scale = 1.0f;
  uint8_t vertex_color_mode = 0;  // 0 tint, 1 ignore, 2 layer mask
  uint32_t alpha_mode = 0;        // 1: mask, cut out below the cutoff
  float alpha_cutoff = 0.5f;
  uint32_t render_mode = 0;  // 2 decal cutout, 3 decal blend, 4 transparent, else opaque
  int32_t decal_layer = 0;
  std::array<uint64_t, 6> textures{};
  std::array<TextureSlotMapping, 6> mappings = default_mappings();
  float occlusion_strength = 1.0f;
  std::array<uint64_t, 6> texture_keys{};
  RenderMaterialLayer layers[2];
  bool present = false;

  // Channel 4 (the whole texture) for base colour, normal and emissive, 0 for the others.
  static std::array<TextureSlotMapping, 6> default_mappings();
};

// The semantic a slot is requested, keyed and bound with: roughness, metallic and occlusion
// turn to the mask semantic when their channel is not 0.
TextureArtifactSemantic material_slot_semantic(int slot, const TextureSlotMapping& mapping);

// Which surface pass a render mode draws in: 2 → 1 (decal cutout), 3 → 2 (decal blend),
// 4 → 3 (transparent), anything else → 0 (opaque).
uint32_t surface_pass_for_render_mode(uint32_t render_mode);
inline bool is_decal_render_mode(uint32_t render_mode) { return render_mode == 2 || render_mode == 3; }

// The vertex-colour mode the shaders read: 0 tint when the byte is 0, 2 (layer mask) only for
// the layered model, otherwise 1 (ignore).
float shader_vertex_color_mode(const RenderMaterial& material);

// Everything of a render material that comes from the cooked material alone; the caller adds
// the asset's content key, the texture content keys, the preview overrides and the requests.
RenderMaterial render_material_from_material(const Material& material);
// Layer n (1 or 2) of the material, or the absent-layer values when it has fewer layers.
RenderMaterialLayer render_material_layer(const Material& material, int n);

}  // namespace nalvo::render
