// The stored form of the component, UI and material payloads is fixed: what each codec writes
// for the fuzz corpus and for a set of representative records, and for every cut of those
// payloads (the older, shorter layouts) and with bytes after the end, must stay byte for byte
// what is recorded in golden/payload_bytes.txt. A change of how the codecs are written must
// leave that file as it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "golden_bytes.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/material_payload.h"
#include "nalvo/payloads/texture_image_payload.h"
#include "nalvo/payloads/ui_payloads.h"

namespace nalvo {
namespace {

using Reencode = Bytes (*)(ByteSpan);

// Both codec functions are template arguments, not call arguments, so each instantiation is a
// plain function of type Reencode. That lets payloads of unrelated types share one table. Anything
// thrown by Decode or Encode passes straight to the caller.
template <class T, T (*Decode)(ByteSpan), Bytes (*Encode)(const T&)>
Bytes reencode(ByteSpan payload) {
  return Encode(Decode(payload));
}

// A table entry is found in two ways: by name for the representative samples and by position for
// the corpus files. Its name also begins the keys in the golden file, so renaming an entry changes
// those keys.
struct Codec {
  const char* name;
  Reencode reencode;
};

// In the order of the first byte of the fuzz corpus files.
constexpr Codec kCodecs[] = {
    {"name", reencode<Name, decode_name_payload, encode_name_payload>},
    {"script", reencode<Script, decode_script_payload, encode_script_payload>},
    {"transform", reencode<Transform, decode_transform_payload, encode_transform_payload>},
    {"render_shape", reencode<RenderShape, decode_render_shape_payload, encode_render_shape_payload>},
    {"mesh_asset", reencode<MeshAsset, decode_mesh_asset_payload, encode_mesh_asset_payload>},
    {"mesh_collider", reencode<MeshCollider, decode_mesh_collider_payload, encode_mesh_collider_payload>},
    {"material_binding",
     reencode<MaterialBinding, decode_material_binding_payload, encode_material_binding_payload>},
    {"audio_source", reencode<AudioSource, decode_audio_source_payload, encode_audio_source_payload>},
    {"light", reencode<Light, decode_light_payload, encode_light_payload>},
    {"camera", reencode<Camera, decode_camera_payload, encode_camera_payload>},
    {"rigid_body", reencode<RigidBody, decode_rigid_body_payload, encode_rigid_body_payload>},
    {"ping_pong_motion", reencode<PingPongMotion, decode_ping_pong_motion_payload, encode_ping_pong_motion_payload>},
    {"orbit2d", reencode<Orbit2D, decode_orbit2d_payload, encode_orbit2d_payload>},
    {"spin2d", reencode<Spin2D, decode_spin2d_payload, encode_spin2d_payload>},
    {"pulse_scale", reencode<PulseScale, decode_pulse_scale_payload, encode_pulse_scale_payload>},
    {"keyboard_move2d", reencode<KeyboardMove2D, decode_keyboard_move2d_payload, encode_keyboard_move2d_payload>},
    {"ui_canvas", reencode<UiCanvas, decode_ui_canvas_payload, encode_ui_canvas_payload>},
    {"ui_layout", reencode<UiLayout, decode_ui_layout_payload, encode_ui_layout_payload>},
    {"ui_visual", reencode<UiVisual, decode_ui_visual_payload, encode_ui_visual_payload>},
    {"ui_image", reencode<UiImage, decode_ui_image_payload, encode_ui_image_payload>},
    {"ui_text", reencode<UiText, decode_ui_text_payload, encode_ui_text_payload>},
    {"ui_interaction", reencode<UiInteraction, decode_ui_interaction_payload, encode_ui_interaction_payload>},
    {"material", reencode<Material, decode_material_payload, encode_material_payload>},
    {"texture_image", reencode<TextureImage, decode_texture_image_payload, encode_texture_image_payload>},
};

// Compares by content with a linear search and returns a reference into the constant table, so the
// result stays valid. A misspelled codec name in a sample throws instead of dropping that sample
// from the test.
const Codec& codec_named(const std::string& name) {
  for (const Codec& codec : kCodecs) {
    if (name == codec.name) return codec;
  }
  throw std::logic_error("no codec named " + name);
}

// A float with a payload in its NaN bits, which must travel unchanged.
float signalling_nan() { return std::bit_cast<float>(0x7fa00001u); }
// Equal to 0.0f in a comparison but different in its sign bit, so only a check of the bytes
// notices when a codec loses the sign.
constexpr float kNegZero = -0.0f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// One payload to run through a codec. The codec and label together form the golden key, as in
// "light.point", so a pair should occur once.
struct Sample {
  std::string codec;
  std::string label;
  Bytes payload;
  // True when the payload is itself the output of an encoder and is recorded as such. Corpus
  // payloads are arbitrary input, so only what comes back from decoding and encoding them is
  // recorded.
  bool written_by_encoder = true;
};

// Builds records by hand with values that make a changed layout visible: neighbouring fields
// differ where possible, and some samples hold odd floats or kinds outside the range. The
// texture_image codec gets no record here and is reached only through corpus files.
std::vector<Sample> representative_payloads() {
  std::vector<Sample> s;
  // The encoder runs while the arguments are evaluated, so the stored bytes are final. A record
  // can be changed and added again afterwards without touching the earlier sample.
  auto add = [&s](std::string codec, std::string label, Bytes payload) {
    s.push_back(Sample{std::move(codec), std::move(label), std::move(payload), true});
  };
  add("name", "utf8", encode_name_payload(Name{"Tür \"front\"\n\x01"}));
  // The explicit length 3 keeps the zero byte inside the value; built from the literal alone, the
  // string would end after "a". The second property also has an empty name.
  add("script", "two_properties",
      encode_script_payload(Script{"behaviours/door.lua", {{"speed", "number", "2.5"}, {"", "string", std::string("a\0b", 3)}}}));
  add("transform", "edges",
      encode_transform_payload(Transform{{1.0f, kNegZero, kInf}, {signalling_nan(), 0.25f, -3.0f}, {2.0f, 3.0f, 4.0f}}));
  add("render_shape", "kind_2", encode_render_shape_payload(RenderShape{2, {0.1f, 0.2f, 0.3f, 0.4f}, {5.0f, 6.0f, 7.0f}}));
  add("render_shape", "kind_out_of_range", encode_render_shape_payload(RenderShape{9, {1, 1, 1, 1}, {1, 1, 1}}));
  MeshAsset mesh;
  // All eight bytes of this id differ, so a change of byte order or a dropped byte shows in the
  // output.
  mesh.asset_id = StableAssetId{0x0123456789abcdefull};
  mesh.asset_path = "meshes/door.glb";
  mesh.proxy_dimensions = {1.5f, 2.5f, 0.25f};
  add("mesh_asset", "with_path", encode_mesh_asset_payload(mesh));
  add("mesh_collider", "with_path", encode_mesh_collider_payload(MeshCollider{StableAssetId{77}, "colliders/door"}));
  add("material_binding", "with_path",
      encode_material_binding_payload(MaterialBinding{StableAssetId{~0ull}, "materials/wood"}));
  AudioSource audio;
  audio.asset_id = StableAssetId{555};
  audio.volume = 0.75f;
  audio.loop = true;
  // The one false flag among four, so exchanging autoplay with any of the others changes the
  // record.
  audio.autoplay = false;
  audio.playing = true;
  audio.spatial = true;
  audio.min_distance = 2.0f;
  audio.max_distance = 80.0f;
  add("audio_source", "spatial", encode_audio_source_payload(audio));
  // The braced values follow the order in which the members are declared. Reordering members of
  // the same type would still compile but would move these values to other fields.
  add("light", "point", encode_light_payload(Light{1, {1.0f, 0.5f, 0.25f}, 800.0f, 12.0f, false}));
  add("light", "kind_out_of_range", encode_light_payload(Light{7, {1, 1, 1}, 1.0f, 2.0f, true}));
  add("camera", "secondary", encode_camera_payload(Camera{60.0f, 0.1f, 1000.0f, false}));
  add("rigid_body", "kinematic_capsule",
      encode_rigid_body_payload(RigidBody{2, 4, 3.0f, 0.5f, 0.25f, 1.0f, {1.0f, 2.0f, 3.0f}}));
  add("rigid_body", "out_of_range", encode_rigid_body_payload(RigidBody{3, 5, 1.0f, 0.0f, 0.0f, 1.0f, {1, 1, 1}}));
  add("ping_pong_motion", "axis_1", encode_ping_pong_motion_payload(PingPongMotion{1, 2.0f, 3.0f, 0.5f}));
  add("orbit2d", "plain", encode_orbit2d_payload(Orbit2D{5.0f, 1.0f, 0.25f}));
  add("spin2d", "axis_0", encode_spin2d_payload(Spin2D{1.5f, 0}));
  add("spin2d", "axis_out_of_range", encode_spin2d_payload(Spin2D{-1.5f, 7}));
  add("pulse_scale", "plain", encode_pulse_scale_payload(PulseScale{0.2f, 4.0f, kNegZero}));
  add("keyboard_move2d", "plain", encode_keyboard_move2d_payload(KeyboardMove2D{6.0f, {3.0f, 4.0f}}));

  UiCanvas canvas;
  canvas.reference_width = 1280.0f;
  canvas.reference_height = 720.0f;
  canvas.height_weight = 2.0f;
  canvas.use_safe_area = false;
  canvas.enabled = false;
  canvas.sort_order = -3;
  canvas.touch_only = true;
  canvas.hide_with_gamepad = true;
  add("ui_canvas", "every_field", encode_ui_canvas_payload(canvas));
  // Only the weight changes from the sample above, so any other difference between the two comes
  // from it. Ordered comparisons with NaN are false, so a range check can treat it unlike any
  // number.
  canvas.height_weight = signalling_nan();
  add("ui_canvas", "nan_weight", encode_ui_canvas_payload(canvas));
  UiLayout layout;
  layout.positioning = UiPositioning::Absolute;
  layout.direction = UiDirection::Row;
  layout.justify = UiJustify::SpaceBetween;
  layout.align = UiAlign::Center;
  layout.width = {50.0f, UiLengthUnit::Percent};
  layout.height = {20.0f, UiLengthUnit::Pixels};
  // From here the four offsets, margins and paddings count from 1 to 12 and the offset units
  // alternate, so two exchanged sides cannot give the same record.
  layout.left = {1.0f, UiLengthUnit::Pixels};
  layout.top = {2.0f, UiLengthUnit::Percent};
  layout.right = {3.0f, UiLengthUnit::Pixels};
  layout.bottom = {4.0f, UiLengthUnit::Percent};
  layout.margin_left = 5.0f;
  layout.margin_top = 6.0f;
  layout.margin_right = 7.0f;
  layout.margin_bottom = 8.0f;
  layout.padding_left = 9.0f;
  layout.padding_top = 10.0f;
  layout.padding_right = 11.0f;
  layout.padding_bottom = 12.0f;
  layout.spacing = -13.0f;
  layout.grow = signalling_nan();
  layout.visible = false;
  layout.clip_children = true;
  layout.order = -7;
  add("ui_layout", "every_field", encode_ui_layout_payload(layout));
  add("ui_visual", "every_field",
      encode_ui_visual_payload(UiVisual{{0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f, 0.7f, 0.8f}, -2.0f, 4.0f, 1.5f}));
  add("ui_image", "every_field",
      encode_ui_image_payload(UiImage{StableAssetId{31}, "ui/icon.png", {0.9f, 0.8f, 0.7f, 0.6f}, 2}));
  add("ui_text", "every_field",
      encode_ui_text_payload(UiText{"Hello, «world»", StableAssetId{41}, "fonts/sans.ttf", 900.0f,
                                    {0.2f, 0.4f, 0.6f, 0.8f}, 2, 0, true}));
  add("ui_interaction", "every_field",
      encode_ui_interaction_payload(UiInteraction{"open_door", false, false, {1.1f, 1.2f, 1.3f, 1.0f},
                                                  {0.7f, 0.6f, 0.5f, 0.4f}}));

  Material material;
  material.name = "wood \"oak\"";
  material.base_color = {0.1f, 0.2f, 0.3f, 0.4f};
  material.roughness = 0.7f;
  material.shading_model = "unlit";
  material.metallic = 0.25f;
  material.base_color_texture_path = "t/base.png";
  material.normal_texture_path = "t/normal.png";
  material.roughness_texture_path = "t/rough.png";
  material.metallic_texture_path = "t/metal.png";
  material.emissive_texture_path = "t/emit.png";
  material.emissive_color = {1.0f, 0.5f, kNegZero};
  material.normal_scale = 0.5f;
  // The asset ids run from 1 to 11 across the material and its first layer, each used once, so a
  // texture id written in the wrong slot can be recognised by its number.
  material.base_color_texture = StableAssetId{1};
  material.normal_texture = StableAssetId{2};
  material.roughness_texture = StableAssetId{3};
  material.metallic_texture = StableAssetId{4};
  material.emissive_texture = StableAssetId{5};
  material.alpha_mode = 2;
  material.alpha_cutoff = 0.3f;
  material.blend_mode = 3;
  material.blend_flags = 0x11;
  material.occlusion_texture_path = "t/ao.png";
  material.occlusion_texture = StableAssetId{6};
  material.occlusion_strength = 0.8f;
  material.base_color_mapping = TextureMapping{0, true, 2.0f, 0.5f, {2.0f, 3.0f}, {0.1f, 0.2f}, 0.3f};
  material.emissive_mapping.channel = 2;
  material.layer_mask_texture_path = "t/mask.png";
  material.layer_mask_texture = StableAssetId{7};
  Material::Layer layer;
  layer.base_color_texture_path = "l/base.png";
  layer.normal_texture_path = "l/normal.png";
  layer.mask_texture_path = "l/mask.png";
  layer.extra_texture_path = "l/extra.png";
  layer.base_color_texture = StableAssetId{8};
  layer.normal_texture = StableAssetId{9};
  layer.mask_texture = StableAssetId{10};
  layer.extra_texture = StableAssetId{11};
  layer.metallic_mapping.uv_rotation = 1.25f;
  layer.weight = 0.5f;
  layer.layer_value2 = 2.0f;
  layer.layer_value3 = signalling_nan();
  // A filled layer followed by a default one: the second shows where the first ends and how
  // untouched fields are stored.
  material.layers = {layer, Material::Layer{}};
  material.mode = 1;
  add("material", "every_field", encode_material_payload(material));
  // Reuses the filled material, so this must stay after the first add. Only the mode and the now
  // empty layer list differ.
  material.mode = 9;
  material.layers.clear();
  add("material", "mode_out_of_range", encode_material_payload(material));
  return s;
}

// Turns each corpus file into a sample: the first byte selects the codec and the rest is the
// payload. The directory is not searched recursively, and one that does not exist makes the
// iterator throw.
std::vector<Sample> corpus_payloads() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(NALVO_COMPONENT_PAYLOAD_CORPUS)) files.push_back(entry.path());
  // Directory iteration has no specified order; sorting keeps the order of the samples the same
  // between runs and machines.
  std::sort(files.begin(), files.end());
  std::vector<Sample> samples;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    // The stream buffer iterators read raw bytes without skipping whitespace, and the extra
    // parentheses keep the line from being parsed as a function declaration. A file that cannot be
    // opened gives no bytes.
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without a first byte there is no codec to select. A file of exactly one byte is kept and
    // gives an empty payload.
    if (bytes.empty()) continue;
    // With 24 codecs, a first byte of 25 gives 25 % 24 = 1, the script codec. Adding an entry,
    // even at the end, changes the divisor and so can send existing files to other codecs.
    const Codec& codec = kCodecs[bytes[0] % std::size(kCodecs)];
    // The label uses the file name without its extension, so files that differ only in extension
    // would share a golden key.
    samples.push_back(
        Sample{codec.name, "corpus_" + path.stem().string(), Bytes(bytes.begin() + 1, bytes.end()), false});
  }
  return samples;
}

TEST(PayloadBytes, EveryCodecWritesTheRecordedBytes) {
  std::vector<Sample> samples = corpus_payloads();
  // Stops before the golden file is compared if there are fewer samples than codecs, so a wrong or
  // empty corpus directory is reported as such and not as a list of differences.
  ASSERT_GE(samples.size(), std::size(kCodecs)) << "the component payload corpus is missing";
  const std::vector<Sample> representative = representative_payloads();
  samples.insert(samples.end(), representative.begin(), representative.end());

  test::GoldenFile golden(NALVO_PAYLOAD_BYTES_GOLDEN);
  for (const Sample& sample : samples) {
    const Codec& codec = codec_named(sample.codec);
    const std::string name = sample.codec + "." + sample.label;
    // The payload is already encoded; the lambda only copies it, so that it takes the same form as
    // the other results.
    if (sample.written_by_encoder) golden.add(name + ".written", test::result_of([&] { return Bytes(sample.payload); }));
    // Can differ from the written entry where decoding changes a value, so the two entries
    // together separate a change in the encoder from one in the decoder.
    golden.add(name + ".reencoded", test::result_of([&] { return codec.reencode(sample.payload); }));
    // Every shorter payload, as an older layout or a cut one, and the payload with bytes after
    // its end.
    test::ResultDigest cuts;
    // Starts at the empty payload and stops one byte short of the full one, which has its own
    // entry above. A payload of 12 bytes adds 12 results here and a 13th for the longer form.
    for (std::size_t size = 0; size < sample.payload.size(); ++size) {
      cuts.add(test::result_of([&] { return codec.reencode(ByteSpan(sample.payload.data(), size)); }));
    }
    Bytes longer = sample.payload;
    // The trailing bytes mix zero and nonzero values, so a codec that starts to read past its last
    // field is likely to show it.
    longer.insert(longer.end(), {0xA5, 0x01, 0x00, 0x7F});
    cuts.add(test::result_of([&] { return codec.reencode(longer); }));
    golden.add(name + ".cuts", cuts.text());
  }
  // Comes after the loop, since the comparison needs the entries of all samples.
  golden.check();
}

}  // namespace
}  // namespace nalvo
