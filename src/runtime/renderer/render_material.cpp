/*
 * Converts a cooked material into the flat render record and holds the small rules that turn its
 * names and mode numbers into what draws and texture requests use. The main path is
 * render_material_from_material, which copies the textures and their mappings, picks the surface
 * model from the shading name and fills two extra layers. The functions share no state and depend
 * only on their arguments. Unknown names and mode values fall to a default instead of failing.
 */
#include "render_material.h"

#include <algorithm>

#include "nalvo/payloads/material_payload.h"

namespace nalvo::render {
namespace {

TextureSlotMapping slot_mapping(const TextureMapping& m) {
  TextureSlotMapping out;
  out.channel = m.channel;
  out.invert = m.invert ? 1 : 0;
  out.scale = m.scale;
  out.bias = m.bias;
  out.uv_scale[0] = m.uv_scale[0];
  out.uv_scale[1] = m.uv_scale[1];
  out.uv_offset[0] = m.uv_offset[0];
  out.uv_offset[1] = m.uv_offset[1];
  out.uv_rotation = m.uv_rotation;
  return out;
}

}  // namespace

TextureArtifactSemantic texture_artifact_semantic_from_name(std::string_view name) {
  if (name == "normal") return TextureArtifactSemantic::Normal;
  if (name == "roughness") return TextureArtifactSemantic::Roughness;
  if (name == "metallic") return TextureArtifactSemantic::Metallic;
  if (name == "scalar") return TextureArtifactSemantic::Scalar;
  if (name == "mask") return TextureArtifactSemantic::Mask;
  if (name == "ui") return TextureArtifactSemantic::Ui;
  if (name == "emissive") return TextureArtifactSemantic::Emissive;
  if (name == "hdr-color") return TextureArtifactSemantic::HdrColor;
  return TextureArtifactSemantic::Color;
}

SurfaceModel surface_model_from_shading(std::string_view shading_model) {
  if (shading_model == "lit" || shading_model == "toon") return SurfaceModel::Lit;
  if (shading_model == "unlit") return SurfaceModel::Unlit;
  if (shading_model == "layeredLit") return SurfaceModel::LayeredLit;
  return SurfaceModel::Pbr;
}

uint32_t texture_alpha_mode_for_material(uint32_t alpha_mode) {
  if (alpha_mode == 1) return 3;
  if (alpha_mode == 2) return 1;
  return 0;
}

// Only the channels that differ from 0 are written; scales, biases and UV values come from the
// member initialisers. RenderMaterial uses this as the initial value of its mappings, so it must
// stay callable without an object.
std::array<TextureSlotMapping, 6> RenderMaterial::default_mappings() {
  std::array<TextureSlotMapping, 6> m{};
  m[kBaseColorSlot].channel = 4;
  m[kNormalSlot].channel = 4;
  m[kEmissiveSlot].channel = 4;
  return m;
}

TextureArtifactSemantic material_slot_semantic(int slot, const TextureSlotMapping& mapping) {
  switch (slot) {
    case kBaseColorSlot: return TextureArtifactSemantic::Color;
    case kNormalSlot: return TextureArtifactSemantic::Normal;
    // The test is against 0 alone, so channel 4, the whole texture, also gives Mask: roughness on
    // channel 0 is Roughness, on channel 2 or 4 it is Mask.
    case kRoughnessSlot: return mapping.channel != 0 ? TextureArtifactSemantic::Mask : TextureArtifactSemantic::Roughness;
    case kMetallicSlot: return mapping.channel != 0 ? TextureArtifactSemantic::Mask : TextureArtifactSemantic::Metallic;
    case kEmissiveSlot: return TextureArtifactSemantic::Emissive;
    default: return mapping.channel != 0 ? TextureArtifactSemantic::Mask : TextureArtifactSemantic::Scalar;
  }
}

uint32_t surface_pass_for_render_mode(uint32_t render_mode) {
  switch (render_mode) {
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return 0;
  }
}

float shader_vertex_color_mode(const RenderMaterial& material) {
  if (material.vertex_color_mode == 0) return 0.0f;
  if (material.vertex_color_mode == 2 && material.surface_model == static_cast<uint32_t>(SurfaceModel::LayeredLit)) {
    return 2.0f;
  }
  return 1.0f;
}

RenderMaterialLayer render_material_layer(const Material& material, int n) {
  RenderMaterialLayer layer;
  // Entry 0 is not reachable here, so a material needs n + 1 entries to have layer n. With two
  // entries, n = 1 is filled and n = 2 returns the defaults, whose opacity is 0.
  if (n < 1 || static_cast<size_t>(n) >= material.layers.size()) return layer;
  const Material::Layer& source = material.layers[static_cast<size_t>(n)];
  layer.base_color_texture = source.base_color_texture.value;
  layer.normal_texture = source.normal_texture.value;
  layer.mask_texture = source.mask_texture.value;
  // The layer record has room for one UV transform, so the base-colour mapping's is taken and
  // those of the normal and roughness mappings are left out.
  layer.uv_scale[0] = source.base_color_mapping.uv_scale[0];
  layer.uv_scale[1] = source.base_color_mapping.uv_scale[1];
  layer.uv_offset[0] = source.base_color_mapping.uv_offset[0];
  layer.uv_offset[1] = source.base_color_mapping.uv_offset[1];
  layer.normal_scale = std::max(source.normal_mapping.scale, 0.0f);
  layer.opacity = std::clamp(source.weight, 0.0f, 1.0f);
  layer.smoothness_invert = source.roughness_mapping.invert ? 1.0f : 0.0f;
  return layer;
}

RenderMaterial render_material_from_material(const Material& m) {
  RenderMaterial r;
  r.base_color = m.base_color;
  r.surface_model = static_cast<uint32_t>(surface_model_from_shading(m.shading_model));
  // A roughness of 0 becomes 0.04 and a metallic of 1.5 becomes 1; normal_scale and the emissive
  // values are copied unclamped.
  r.roughness = std::clamp(m.roughness, 0.04f, 1.0f);
  r.metallic = std::clamp(m.metallic, 0.0f, 1.0f);
  r.emissive = m.emissive_color;
  r.normal_scale = m.normal_scale;
  r.vertex_color_mode = m.mode;
  r.alpha_mode = m.alpha_mode;
  r.alpha_cutoff = m.alpha_cutoff;
  r.render_mode = m.blend_mode;
  r.decal_layer = static_cast<int32_t>(m.blend_flags);
  // This list and the mappings below must follow the MaterialSlot order, since the slot constants
  // index them: occlusion is last, at 5. Reordering one alone would pair textures with the wrong
  // channel rules.
  r.textures = {m.base_color_texture.value, m.normal_texture.value,   m.roughness_texture.value,
                m.metallic_texture.value,   m.emissive_texture.value, m.occlusion_texture.value};
  r.mappings = {slot_mapping(m.base_color_mapping), slot_mapping(m.normal_mapping),   slot_mapping(m.roughness_mapping),
                slot_mapping(m.metallic_mapping),   slot_mapping(m.emissive_mapping), slot_mapping(m.occlusion_mapping)};
  r.occlusion_strength = m.occlusion_strength;
  r.layers[0] = render_material_layer(m, 1);
  r.layers[1] = render_material_layer(m, 2);
  r.present = true;
  return r;
}

}  // namespace nalvo::render
