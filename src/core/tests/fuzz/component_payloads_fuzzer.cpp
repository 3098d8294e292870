// The component payload codecs one by one: the first byte chooses the codec, the rest is its
// payload. What decodes re-encodes to bytes that decode to the same value.
#include <cstdint>
#include <iterator>

#include "decode_harness.h"
#include "nalvo/payloads/component_payloads.h"
#include "nalvo/payloads/material_payload.h"
#include "nalvo/payloads/texture_image_payload.h"
#include "nalvo/payloads/ui_payloads.h"

namespace {

using Check = void (*)(nalvo::ByteSpan);

// Both functions are template arguments rather than call arguments, so each instantiation is a
// plain function taking only a ByteSpan and its address fits the Check table. The decoder must
// return exactly T and the encoder must take a const T&, so pairing functions of two different
// types does not compile.
template <class T, T (*Decode)(nalvo::ByteSpan), nalvo::Bytes (*Encode)(const T&)>
void codec(nalvo::ByteSpan payload) {
    // A payload refused with std::runtime_error ends here quietly. The allocation bound covers
    // decoding and encoding together and counts only the payload: for 100 bytes no single request
    // may exceed 100 * 8 + 65536 = 66336 bytes.
    nalvo::fuzz::round_trip(payload, Decode, Encode);
}

// The order is the first byte of the committed seeds: append, never reorder.
constexpr Check kCodecs[] = {
    codec<nalvo::Name, nalvo::decode_name_payload, nalvo::encode_name_payload>,
    codec<nalvo::Script, nalvo::decode_script_payload, nalvo::encode_script_payload>,
    codec<nalvo::Transform, nalvo::decode_transform_payload, nalvo::encode_transform_payload>,
    codec<nalvo::RenderShape, nalvo::decode_render_shape_payload, nalvo::encode_render_shape_payload>,
    codec<nalvo::MeshAsset, nalvo::decode_mesh_asset_payload, nalvo::encode_mesh_asset_payload>,
    codec<nalvo::MeshCollider, nalvo::decode_mesh_collider_payload, nalvo::encode_mesh_collider_payload>,
    codec<nalvo::MaterialBinding, nalvo::decode_material_binding_payload, nalvo::encode_material_binding_payload>,
    codec<nalvo::AudioSource, nalvo::decode_audio_source_payload, nalvo::encode_audio_source_payload>,
    codec<nalvo::Light, nalvo::decode_light_payload, nalvo::encode_light_payload>,
    codec<nalvo::Camera, nalvo::decode_camera_payload, nalvo::encode_camera_payload>,
    codec<nalvo::RigidBody, nalvo::decode_rigid_body_payload, nalvo::encode_rigid_body_payload>,
    codec<nalvo::PingPongMotion, nalvo::decode_ping_pong_motion_payload, nalvo::encode_ping_pong_motion_payload>,
    codec<nalvo::Orbit2D, nalvo::decode_orbit2d_payload, nalvo::encode_orbit2d_payload>,
    codec<nalvo::Spin2D, nalvo::decode_spin2d_payload, nalvo::encode_spin2d_payload>,
    codec<nalvo::PulseScale, nalvo::decode_pulse_scale_payload, nalvo::encode_pulse_scale_payload>,
    codec<nalvo::KeyboardMove2D, nalvo::decode_keyboard_move2d_payload, nalvo::encode_keyboard_move2d_payload>,
    codec<nalvo::UiCanvas, nalvo::decode_ui_canvas_payload, nalvo::encode_ui_canvas_payload>,
    codec<nalvo::UiLayout, nalvo::decode_ui_layout_payload, nalvo::encode_ui_layout_payload>,
    codec<nalvo::UiVisual, nalvo::decode_ui_visual_payload, nalvo::encode_ui_visual_payload>,
    codec<nalvo::UiImage, nalvo::decode_ui_image_payload, nalvo::encode_ui_image_payload>,
    codec<nalvo::UiText, nalvo::decode_ui_text_payload, nalvo::encode_ui_text_payload>,
    codec<nalvo::UiInteraction, nalvo::decode_ui_interaction_payload, nalvo::encode_ui_interaction_payload>,
    codec<nalvo::Material, nalvo::decode_material_payload, nalvo::encode_material_payload>,
    codec<nalvo::TextureImage, nalvo::decode_texture_image_payload, nalvo::encode_texture_image_payload>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no codec to choose, and size - 1 below would wrap around. A
    // size of 1 goes on, and hands the codec an empty payload.
    if (size == 0) return 0;
    // The remainder keeps any first byte inside the table: with its 24 entries, 2 and 50 both
    // choose Transform. Appending an entry leaves the first bytes 0 to 23 on their codecs but
    // moves larger ones, as 24 would then choose the new entry instead of Name.
    kCodecs[data[0] % std::size(kCodecs)](nalvo::ByteSpan(data + 1, size - 1));
    return 0;
}
