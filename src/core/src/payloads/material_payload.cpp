#include "nalvo/payloads/material_payload.h"

namespace nalvo {

namespace {

// The smallest a stored layer can be: four empty texts, four ids, five mappings and three
// floats. A layer count larger than the remaining bytes allow must not reserve memory.
constexpr std::uint64_t kMinLayerBytes = 4 * 4 + 4 * 8 + 5 * 30 + 3 * 4;
static_assert(kMinLayerBytes == 210);

void write_id(BinaryWriter& writer, StableAssetId id) { writer.write_u64(id.value); }
StableAssetId read_id(BinaryReader& reader) { return StableAssetId{reader.read_u64()}; }

void write_mapping(BinaryWriter& writer, const TextureMapping& mapping) {
  writer.write_u8(mapping.channel);
  write_bool8(writer, mapping.invert);
  write_f32(writer, mapping.scale);
  write_f32(writer, mapping.bias);
  write_f32(writer, mapping.uv_scale[0]);
  write_f32(writer, mapping.uv_scale[1]);
  write_f32(writer, mapping.uv_offset[0]);
  write_f32(writer, mapping.uv_offset[1]);
  write_f32(writer, mapping.uv_rotation);
}

TextureMapping read_mapping(BinaryReader& reader) {
  TextureMapping mapping;
  mapping.channel = reader.read_u8();
  mapping.invert = read_bool8(reader);
  mapping.scale = read_f32(reader);
  mapping.bias = read_f32(reader);
  mapping.uv_scale[0] = read_f32(reader);
  mapping.uv_scale[1] = read_f32(reader);
  mapping.uv_offset[0] = read_f32(reader);
  mapping.uv_offset[1] = read_f32(reader);
  mapping.uv_rotation = read_f32(reader);
  return mapping;
}

void write_layer(BinaryWriter& writer, const Material::Layer& layer) {
  writer.write_string(layer.base_color_texture_path);
  writer.write_string(layer.normal_texture_path);
  writer.write_string(layer.mask_texture_path);
  writer.write_string(layer.extra_texture_path);
  write_id(writer, layer.base_color_texture);
  write_id(writer, layer.normal_texture);
  write_id(writer, layer.mask_texture);
  write_id(writer, layer.extra_texture);
  write_mapping(writer, layer.base_color_mapping);
  write_mapping(writer, layer.normal_mapping);
  write_mapping(writer, layer.metallic_mapping);
  write_mapping(writer, layer.occlusion_mapping);
  write_mapping(writer, layer.roughness_mapping);
  write_f32(writer, layer.weight);
  write_f32(writer, layer.layer_value2);
  write_f32(writer, layer.layer_value3);
}

Material::Layer read_layer(BinaryReader& reader) {
  Material::Layer layer;
  layer.base_color_texture_path = reader.read_string();
  layer.normal_texture_path = reader.read_string();
  layer.mask_texture_path = reader.read_string();
  layer.extra_texture_path = reader.read_string();
  layer.base_color_texture = read_id(reader);
  layer.normal_texture = read_id(reader);
  layer.mask_texture = read_id(reader);
  layer.extra_texture = read_id(reader);
  layer.base_color_mapping = read_mapping(reader);
  layer.normal_mapping = read_mapping(reader);
  layer.metallic_mapping = read_mapping(reader);
  layer.occlusion_mapping = read_mapping(reader);
  layer.roughness_mapping = read_mapping(reader);
  layer.weight = read_f32(reader);
  layer.layer_value2 = read_f32(reader);
  layer.layer_value3 = read_f32(reader);
  return layer;
}

std::uint32_t blend_mode_for_alpha_mode(std::uint32_t alpha_mode) {
  switch (alpha_mode) {
    case 1: return 1;
    case 2: return 4;
    default: return 0;
  }
}

}  // namespace

Bytes encode_material_payload(const Material& material) {
  BinaryWriter writer;
  writer.write_string(material.name);
  write_f32_array(writer, material.base_color);
  write_f32(writer, material.roughness);
  writer.write_string(material.shading_model);
  write_f32(writer, material.metallic);
  writer.write_string(material.base_color_texture_path);
  writer.write_string(material.normal_texture_path);
  writer.write_string(material.roughness_texture_path);
  writer.write_string(material.metallic_texture_path);
  writer.write_string(material.emissive_texture_path);
  write_f32_array(writer, material.emissive_color);
  write_f32(writer, material.normal_scale);
  write_id(writer, material.base_color_texture);
  write_id(writer, material.normal_texture);
  write_id(writer, material.roughness_texture);
  write_id(writer, material.metallic_texture);
  write_id(writer, material.emissive_texture);
  writer.write_u32(material.alpha_mode);
  write_f32(writer, material.alpha_cutoff);
  writer.write_u32(material.blend_mode);
  writer.write_u32(material.blend_flags);
  writer.write_string(material.occlusion_texture_path);
  write_id(writer, material.occlusion_texture);
  write_f32(writer, material.occlusion_strength);
  write_mapping(writer, material.base_color_mapping);
  write_mapping(writer, material.normal_mapping);
  write_mapping(writer, material.roughness_mapping);
  write_mapping(writer, material.metallic_mapping);
  write_mapping(writer, material.emissive_mapping);
  write_mapping(writer, material.occlusion_mapping);
  writer.write_string(material.layer_mask_texture_path);
  write_id(writer, material.layer_mask_texture);
  writer.write_u32(static_cast<std::uint32_t>(material.layers.size()));
  for (const Material::Layer& layer : material.layers) write_layer(writer, layer);
  writer.write_u8(material.mode);
  return std::move(writer).bytes();
}

// Each step after the first is read only when bytes remain where it starts.
Material decode_material_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  Material m;
  auto more = [&reader] { return reader.remaining() > 0; };

  m.name = reader.read_string();
  read_f32_array(reader, m.base_color);
  bool blend_stored = false;
  [&] {
    if (!more()) return;
    m.roughness = read_f32(reader);
    if (!more()) return;
    m.shading_model = reader.read_string();
    if (!more()) return;
    m.metallic = read_f32(reader);
    if (!more()) return;
    m.base_color_texture_path = reader.read_string();
    if (!more()) return;
    m.normal_texture_path = reader.read_string();
    if (!more()) return;
    m.roughness_texture_path = reader.read_string();
    if (!more()) return;
    m.metallic_texture_path = reader.read_string();
    if (!more()) return;
    m.emissive_texture_path = reader.read_string();
    if (!more()) return;
    read_f32_array(reader, m.emissive_color);
    m.normal_scale = read_f32(reader);
    m.base_color_texture = read_id(reader);
    m.normal_texture = read_id(reader);
    m.roughness_texture = read_id(reader);
    m.metallic_texture = read_id(reader);
    m.emissive_texture = read_id(reader);
    if (!more()) return;
    m.alpha_mode = reader.read_u32();
    m.alpha_cutoff = read_f32(reader);
    if (!more()) return;
    m.blend_mode = reader.read_u32();
    m.blend_flags = reader.read_u32();
    blend_stored = true;
    if (!more()) return;
    m.occlusion_texture_path = reader.read_string();
    m.occlusion_texture = read_id(reader);
    m.occlusion_strength = read_f32(reader);
    m.base_color_mapping = read_mapping(reader);
    m.normal_mapping = read_mapping(reader);
    m.roughness_mapping = read_mapping(reader);
    m.metallic_mapping = read_mapping(reader);
    m.emissive_mapping = read_mapping(reader);
    m.occlusion_mapping = read_mapping(reader);
    m.layer_mask_texture_path = reader.read_string();
    m.layer_mask_texture = read_id(reader);
    const std::uint32_t layer_count = reader.read_u32();
    reserve_bounded(m.layers, layer_count, reader, kMinLayerBytes);
    for (std::uint32_t i = 0; i < layer_count; ++i) m.layers.push_back(read_layer(reader));
    if (!more()) return;
    const std::uint8_t mode = reader.read_u8();
    m.mode = mode < 2 ? mode : 2;
  }();
  if (!blend_stored) m.blend_mode = blend_mode_for_alpha_mode(m.alpha_mode);
  return m;
}

}  // namespace nalvo
