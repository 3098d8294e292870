#include "nalvo/payloads/material_payload.h"

#include <gtest/gtest.h>

#include "payload_test_support.h"

namespace nalvo {
namespace {

using test::cut;
using test::error_of;
using test::kReadExceeded;

Material full_material() {
  Material m;
  m.name = "Stone";
  m.base_color = {0.5f, 0.4f, 0.3f, 1.0f};
  m.roughness = 0.8f;
  m.shading_model = "layeredLit";
  m.metallic = 0.1f;
  m.base_color_texture_path = "t/base";
  m.normal_texture_path = "t/normal";
  m.roughness_texture_path = "t/rough";
  m.metallic_texture_path = "t/metal";
  m.emissive_texture_path = "t/emit";
  m.emissive_color = {1, 0.5f, 0};
  m.normal_scale = 0.7f;
  m.base_color_texture = StableAssetId{11};
  m.normal_texture = StableAssetId{12};
  m.roughness_texture = StableAssetId{13};
  m.metallic_texture = StableAssetId{14};
  m.emissive_texture = StableAssetId{15};
  m.alpha_mode = 1;
  m.alpha_cutoff = 0.25f;
  m.blend_mode = 7;
  m.blend_flags = 3;
  m.occlusion_texture_path = "t/ao";
  m.occlusion_texture = StableAssetId{16};
  m.occlusion_strength = 0.9f;
  m.roughness_mapping = TextureMapping{1, true, 2, -0.5f, {2, 3}, {0.1f, 0.2f}, 0.3f};
  m.emissive_mapping.channel = 9;  // channels are carried, not checked
  m.layer_mask_texture_path = "t/mask";
  m.layer_mask_texture = StableAssetId{17};
  Material::Layer layer;
  layer.base_color_texture_path = "l/base";
  layer.mask_texture = StableAssetId{21};
  layer.weight = 0.5f;
  layer.layer_value3 = 2;
  m.layers = {layer, Material::Layer{}};
  m.mode = 1;
  return m;
}

// Byte offsets where each stored step of the full material above ends.
struct StepEnds {
  std::size_t step1, step10, step11, step12, step13;
};

StepEnds step_ends(const Material& m) {
  auto text = [](const std::string& s) { return 4 + s.size(); };
  StepEnds e{};
  e.step1 = text(m.name) + 16;
  std::size_t at = e.step1 + 4 + text(m.shading_model) + 4;
  for (const auto* s : {&m.base_color_texture_path, &m.normal_texture_path, &m.roughness_texture_path,
                        &m.metallic_texture_path, &m.emissive_texture_path}) {
    at += text(*s);
  }
  e.step10 = at + 12 + 4 + 40;
  e.step11 = e.step10 + 8;
  e.step12 = e.step11 + 8;
  std::size_t layers = 0;
  for (const auto& l : m.layers) {
    layers += text(l.base_color_texture_path) + text(l.normal_texture_path) + text(l.mask_texture_path) +
              text(l.extra_texture_path) + 32 + 150 + 12;
  }
  e.step13 = e.step12 + text(m.occlusion_texture_path) + 8 + 4 + 180 + text(m.layer_mask_texture_path) + 8 + 4 + layers;
  return e;
}

TEST(MaterialPayload, RoundTripsEveryField) {
  const Material m = full_material();
  const Bytes payload = encode_material_payload(m);
  EXPECT_EQ(payload.size(), step_ends(m).step13 + 1);
  EXPECT_EQ(decode_material_payload(payload), m);
  EXPECT_EQ(decode_material_payload(test::with_extra_byte(payload)), m);
}

TEST(MaterialPayload, DefaultsMatchTheOldestLayout) {
  const Material defaults;
  EXPECT_EQ(defaults.layers.size(), 0u);
  const Material::Layer layer;
  EXPECT_EQ(layer.base_color_mapping.channel, 4);
  EXPECT_EQ(layer.normal_mapping.channel, 4);
  EXPECT_EQ(layer.metallic_mapping.channel, 0);
  EXPECT_EQ(layer.occlusion_mapping.channel, 1);
  EXPECT_EQ(layer.roughness_mapping.channel, 3);
  EXPECT_TRUE(layer.roughness_mapping.invert);
  EXPECT_FALSE(layer.metallic_mapping.invert);
  EXPECT_EQ(defaults.emissive_mapping.channel, 4);
  EXPECT_EQ(defaults.occlusion_mapping.channel, 0);

  const Material m = full_material();
  const Bytes payload = encode_material_payload(m);
  const Material step1 = decode_material_payload(cut(payload, step_ends(m).step1));
  EXPECT_EQ(step1.name, "Stone");
  EXPECT_EQ(step1.base_color, m.base_color);
  EXPECT_EQ(step1.shading_model, "pbr");
  EXPECT_EQ(step1.roughness, 0.55f);
  EXPECT_EQ(step1.alpha_cutoff, 0.5f);
  EXPECT_EQ(step1.blend_mode, 0u);
  EXPECT_EQ(step1.occlusion_strength, 1.0f);
  EXPECT_EQ(step1.mode, 0);
}

TEST(MaterialPayload, BlendModeIsDerivedFromAlphaModeUntilStored) {
  Material m = full_material();
  struct Case {
    std::uint32_t alpha_mode;
    std::uint32_t derived;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 4}, Case{3, 0}}) {
    SCOPED_TRACE(c.alpha_mode);
    m.alpha_mode = c.alpha_mode;
    const Bytes payload = encode_material_payload(m);
    const StepEnds e = step_ends(m);
    EXPECT_EQ(decode_material_payload(cut(payload, e.step11)).blend_mode, c.derived);
    EXPECT_EQ(decode_material_payload(cut(payload, e.step12)).blend_mode, 7u);
  }
}

TEST(MaterialPayload, ModeAboveOneBecomesTwo) {
  Material m = full_material();
  for (const auto& [stored, decoded] : {std::pair<int, int>{0, 0}, {1, 1}, {2, 2}, {200, 2}}) {
    m.mode = static_cast<std::uint8_t>(stored);
    EXPECT_EQ(decode_material_payload(encode_material_payload(m)).mode, decoded);
  }
  EXPECT_EQ(decode_material_payload(cut(encode_material_payload(m), step_ends(m).step13)).mode, 0);
}

TEST(MaterialPayload, CutInsideAStepFails) {
  const Material m = full_material();
  const Bytes payload = encode_material_payload(m);
  const StepEnds e = step_ends(m);
  for (std::size_t size : {std::size_t{0}, e.step1 - 1, e.step10 - 1, e.step11 - 3, e.step12 - 1, e.step12 + 2,
                           e.step13 - 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(error_of([&] { decode_material_payload(cut(payload, size)); }), kReadExceeded);
  }
}

TEST(MaterialPayload, LayerCountBeyondTheBytesFailsWithoutReserving) {
  Material m = full_material();
  m.layers.clear();
  Bytes payload = encode_material_payload(m);
  // The layer count is the u32 just before the final mode byte.
  test::put_u32_at(payload, payload.size() - 5, 0xFFFFFFFFu);
  EXPECT_EQ(error_of([&] { decode_material_payload(payload); }), kReadExceeded);
  test::put_u32_at(payload, payload.size() - 5, 1);
  EXPECT_EQ(error_of([&] { decode_material_payload(payload); }), kReadExceeded);
}

}  // namespace
}  // namespace nalvo
