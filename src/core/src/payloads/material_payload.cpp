/*
 * Stores materials and reads them back through one shared layout that is cut into optional steps,
 * so a shorter payload still yields a usable material. The layout also reports whether it reached
 * the blend mode; if it did not, the decoder derives one from the alpha mode. Texture mappings and
 * layers have layouts of their own, which the material layout calls.
 */
#include "nalvo/payloads/material_payload.h"

#include "nalvo/binary_fields.h"

namespace nalvo {

namespace {

// The smallest a stored layer can be: four empty texts, four ids, five mappings and three
// floats. A layer count larger than the remaining bytes allow must not reserve memory.
constexpr std::uint64_t kMinLayerBytes = 4 * 4 + 4 * 8 + 5 * 30 + 3 * 4;
// 16 + 32 + 150 + 12 = 210. A field added to the layer or mapping layout has to be added to the
// sum as well.
static_assert(kMinLayerBytes == 210);

// Two one-byte fields and seven floats (`uv_scale` and `uv_offset` are pairs) make 2 + 28 = 30
// bytes.
constexpr auto kTextureMappingLayout = [](auto& io, auto& mapping) {
  io.u8(mapping.channel);
  io.bool8(mapping.invert);
  io.f32(mapping.scale);
  io.f32(mapping.bias);
  io.f32s(mapping.uv_scale);
  io.f32s(mapping.uv_offset);
  io.f32(mapping.uv_rotation);
};

constexpr auto kMaterialLayerLayout = [](auto& io, auto& layer) {
  io.string(layer.base_color_texture_path);
  io.string(layer.normal_texture_path);
  io.string(layer.mask_texture_path);
  io.string(layer.extra_texture_path);
  io.id(layer.base_color_texture);
  io.id(layer.normal_texture);
  io.id(layer.mask_texture);
  io.id(layer.extra_texture);
  kTextureMappingLayout(io, layer.base_color_mapping);
  kTextureMappingLayout(io, layer.normal_mapping);
  kTextureMappingLayout(io, layer.metallic_mapping);
  kTextureMappingLayout(io, layer.occlusion_mapping);
  kTextureMappingLayout(io, layer.roughness_mapping);
  io.f32(layer.weight);
  io.f32(layer.layer_value2);
  io.f32(layer.layer_value3);
};

// Each step after the first is read only when bytes remain where it starts; `blend_stored`
// tells whether the payload reached the step that stores the blend mode.
constexpr auto kMaterialLayout = [](auto& io, auto& m, bool& blend_stored) {
  io.string(m.name);
  io.f32s(m.base_color);
  if (!io.more()) return;
  io.f32(m.roughness);
  if (!io.more()) return;
  io.string(m.shading_model);
  if (!io.more()) return;
  io.f32(m.metallic);
  if (!io.more()) return;
  io.string(m.base_color_texture_path);
  if (!io.more()) return;
  io.string(m.normal_texture_path);
  if (!io.more()) return;
  io.string(m.roughness_texture_path);
  if (!io.more()) return;
  io.string(m.metallic_texture_path);
  if (!io.more()) return;
  io.string(m.emissive_texture_path);
  if (!io.more()) return;
  // These seven fields form one step: bytes are checked for only before the first, so a payload
  // must hold all of them or none.
  io.f32s(m.emissive_color);
  io.f32(m.normal_scale);
  io.id(m.base_color_texture);
  io.id(m.normal_texture);
  io.id(m.roughness_texture);
  io.id(m.metallic_texture);
  io.id(m.emissive_texture);
  if (!io.more()) return;
  io.u32(m.alpha_mode);
  io.f32(m.alpha_cutoff);
  if (!io.more()) return;
  io.u32(m.blend_mode);
  io.u32(m.blend_flags);
  blend_stored = true;
  if (!io.more()) return;
  io.string(m.occlusion_texture_path);
  io.id(m.occlusion_texture);
  io.f32(m.occlusion_strength);
  kTextureMappingLayout(io, m.base_color_mapping);
  kTextureMappingLayout(io, m.normal_mapping);
  kTextureMappingLayout(io, m.roughness_mapping);
  kTextureMappingLayout(io, m.metallic_mapping);
  kTextureMappingLayout(io, m.emissive_mapping);
  kTextureMappingLayout(io, m.occlusion_mapping);
  io.string(m.layer_mask_texture_path);
  io.id(m.layer_mask_texture);
  io.list(m.layers, kMinLayerBytes, kMaterialLayerLayout);
  if (!io.more()) return;
  io.u8(m.mode);
};

// Applies when a payload ends before its blend mode: alpha mode 1 gives 1, 2 gives 4 and anything
// else gives 0.
std::uint32_t blend_mode_for_alpha_mode(std::uint32_t alpha_mode) {
  switch (alpha_mode) {
    case 1:
      return 1;
    case 2:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

Bytes encode_material_payload(const Material& material) {
  bool blend_stored = false;
  // The wrapper supplies the third argument of the layout. The encoder has no use for the flag
  // afterwards.
  return encode_fields(material, [&blend_stored](auto& io, auto& m) { kMaterialLayout(io, m, blend_stored); });
}

Material decode_material_payload(ByteSpan payload) {
  bool blend_stored = false;
  Material m = decode_fields<Material>(
      payload, [&blend_stored](auto& io, auto& record) { kMaterialLayout(io, record, blend_stored); });
  // Modes 0 and 1 are kept and larger ones become 2, so a stored 7 reads as 2.
  m.mode = m.mode < 2 ? m.mode : 2;
  // The flag decides, not the value, because 0 is a valid stored blend mode: with alpha mode 2, a
  // stored 0 stays 0, while an absent one becomes 4.
  if (!blend_stored) m.blend_mode = blend_mode_for_alpha_mode(m.alpha_mode);
  return m;
}

}  // namespace nalvo
