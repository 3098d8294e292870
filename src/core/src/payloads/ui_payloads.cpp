/*
 * Stores UI component records as binary payloads and reads them back. One layout lambda per record
 * visits its fields in stored order and serves both directions, so writer and reader cannot drift
 * apart. Encoding puts magic, version and kind in front of the fields. Decoding checks that
 * header, reads the fields, lets a per-record step reject or clamp values, and then refuses
 * leftover bytes. Checks that fail in this code throw std::runtime_error.
 */
#include "nalvo/payloads/ui_payloads.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "nalvo/binary_fields.h"

namespace nalvo {

namespace {

constexpr std::uint32_t kUiMagic = 0x49555256u;  // "VRUI" read as a little-endian u32
constexpr std::uint32_t kUiVersion = 1;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The three header words go out in the order in which read_ui_header takes them back; the caller
// appends the fields to the returned writer.
BinaryWriter start_payload(UiPayloadKind kind) {
  BinaryWriter writer;
  writer.write_u32(kUiMagic);
  writer.write_u32(kUiVersion);
  writer.write_u32(static_cast<std::uint32_t>(kind));
  return writer;
}

// Leaves the reader at the first field. The magic is compared first, so foreign data is reported
// as such before its version or kind is looked at.
void read_ui_header(BinaryReader& reader, UiPayloadKind expected) {
  if (reader.read_u32() != kUiMagic) fail("Vesk UI component has invalid payload magic");
  if (reader.read_u32() != kUiVersion) fail("Vesk UI component has unsupported payload version");
  if (reader.read_u32() != static_cast<std::uint32_t>(expected)) {
    fail("Vesk UI component payload kind does not match component type");
  }
}

// Unlike the plain payloads, a UI payload cannot grow without a new version.
void finish_payload(const BinaryReader& reader) {
  if (reader.remaining() != 0) fail("Vesk UI component contains trailing payload data");
}

// NaN survives (every comparison with it is false), as the stored form demands.
float clamp_keep_nan(float value, float low, float high) { return std::clamp(value, low, high); }

// Negative values and NaN both become 0.
float non_negative(float value) { return std::isnan(value) || value < 0.0f ? 0.0f : value; }

// isfinite is false for NaN and both infinities, so just positive finite sizes pass.
bool valid_reference_size(float value) { return std::isfinite(value) && value > 0.0f; }

// Both parameters are deduced, so the same body accepts a const record when writing and a mutable
// one when reading. The layouts below work the same way.
constexpr auto kUiLengthLayout = [](auto& io, auto& length) {
  io.f32(length.value);
  io.enumeration(length.unit, 2, "Vesk UI length has invalid unit");
};

// The order of the calls is the stored format. Moving or inserting a field would make existing
// payloads decode into the wrong members.
constexpr auto kUiCanvasLayout = [](auto& io, auto& r) {
  io.f32(r.reference_width);
  io.f32(r.reference_height);
  io.f32(r.height_weight);
  io.bool8(r.use_safe_area);
  io.bool8(r.enabled);
  io.i32(r.sort_order);
  // The two trailing flags came later; an older payload leaves them at their defaults.
  if (io.more()) io.bool8(r.touch_only);
  // Asked again for this flag, since a payload may end right after touch_only.
  if (io.more()) io.bool8(r.hide_with_gamepad);
};

// The cast to unsigned also catches negative values: -1 turns into 4294967295 and exceeds the
// limit.
template <typename E>
bool at_most(E value, std::uint32_t max) {
  return static_cast<std::uint32_t>(value) <= max;
}

constexpr auto kUiLayoutLayout = [](auto& io, auto& r) {
  // The four are checked together, once all of them are read.
  io.enumeration(r.positioning);
  io.enumeration(r.direction);
  io.enumeration(r.justify);
  io.enumeration(r.align);
  // The limits are inclusive: positioning and direction take 0 or 1, justify and align take 0 to
  // 3.
  io.require(at_most(r.positioning, 1) && at_most(r.direction, 1) && at_most(r.justify, 3) && at_most(r.align, 3),
             "Vesk UI layout contains an invalid enum value");
  kUiLengthLayout(io, r.width);
  kUiLengthLayout(io, r.height);
  kUiLengthLayout(io, r.left);
  kUiLengthLayout(io, r.top);
  io.f32(r.margin_left);
  io.f32(r.margin_top);
  io.f32(r.margin_right);
  io.f32(r.margin_bottom);
  io.f32(r.padding_left);
  io.f32(r.padding_top);
  io.f32(r.padding_right);
  io.f32(r.padding_bottom);
  io.f32(r.spacing);
  io.f32(r.grow);
  io.bool8(r.visible);
  io.bool8(r.clip_children);
  io.i32(r.order);
  // The right and bottom edges came later; an older payload leaves them at their defaults.
  if (io.more()) kUiLengthLayout(io, r.right);
  // Right and bottom stay at the end instead of beside left and top, because older payloads hold
  // the margins at that place.
  if (io.more()) kUiLengthLayout(io, r.bottom);
};

constexpr auto kUiVisualLayout = [](auto& io, auto& r) {
  io.f32s(r.color);
  io.f32s(r.border_color);
  io.f32(r.border_width);
  io.f32(r.corner_radius);
  io.f32(r.opacity);
};

constexpr auto kUiImageLayout = [](auto& io, auto& r) {
  io.id(r.asset_id);
  io.string(r.asset_path);
  io.f32s(r.tint);
  io.u32(r.fit_mode);
  // The mode is a plain integer here, so the layout itself has to limit it to 0, 1 or 2.
  io.require(r.fit_mode <= 2, "Vesk UI image has invalid fit mode");
};

constexpr auto kUiTextLayout = [](auto& io, auto& r) {
  io.string(r.text);
  // size() counts bytes, not characters, so text with multi-byte characters reaches the limit with
  // fewer of them.
  io.require(r.text.size() <= kUiTextMaxBytes, "Vesk UI text exceeds the one MiB component limit");
  io.id(r.font_asset_id);
  io.string(r.font_path);
  io.f32(r.font_size);
  io.f32s(r.color);
  io.u32(r.horizontal_alignment);
  io.u32(r.vertical_alignment);
  io.require(r.horizontal_alignment <= 2 && r.vertical_alignment <= 2, "Vesk UI text has invalid alignment");
  io.bool8(r.wrap);
};

constexpr auto kUiInteractionLayout = [](auto& io, auto& r) {
  io.string(r.action);
  io.require(r.action.size() <= kUiActionMaxBytes, "Vesk UI action exceeds 256 bytes");
  io.bool8(r.enabled);
  io.bool8(r.focusable);
  io.f32s(r.hover_tint);
  io.f32s(r.pressed_tint);
};

// Values are written as the record holds them, because clamping happens in the decoders. An
// opacity of 1.5 is stored as 1.5 and comes back as 1.
template <typename Record, typename Layout>
Bytes encode_ui(const Record& record, UiPayloadKind kind, const Layout& layout) {
  BinaryWriter writer = start_payload(kind);
  write_fields(writer, record, layout);
  return std::move(writer).bytes();
}

// The header, the fields, then `settle` (which checks and clamps what was read), then the
// check that nothing follows.
template <typename Record, typename Layout, typename Settle>
Record decode_ui(ByteSpan payload, UiPayloadKind kind, const Layout& layout, Settle&& settle) {
  BinaryReader reader(payload);
  read_ui_header(reader, kind);
  Record record = read_fields<Record>(reader, layout);
  // Runs before the trailing-data check, so a payload with both a bad value and extra bytes
  // reports the bad value.
  settle(record);
  finish_payload(reader);
  return record;
}

}  // namespace

Bytes encode_ui_canvas_payload(const UiCanvas& record) {
  return encode_ui(record, UiPayloadKind::Canvas, kUiCanvasLayout);
}

UiCanvas decode_ui_canvas_payload(ByteSpan payload) {
  return decode_ui<UiCanvas>(payload, UiPayloadKind::Canvas, kUiCanvasLayout, [](UiCanvas& record) {
    // A zero, negative, NaN or infinite side rejects the whole canvas; it is not replaced by a
    // default.
    if (!valid_reference_size(record.reference_width) || !valid_reference_size(record.reference_height)) {
      fail("Vesk UI canvas has invalid reference resolution");
    }
    // A weight of 1.7 becomes 1 and -0.2 becomes 0, while NaN passes through unchanged.
    record.height_weight = clamp_keep_nan(record.height_weight, 0.0f, 1.0f);
  });
}

Bytes encode_ui_layout_payload(const UiLayout& record) {
  return encode_ui(record, UiPayloadKind::Layout, kUiLayoutLayout);
}

UiLayout decode_ui_layout_payload(ByteSpan payload) {
  return decode_ui<UiLayout>(payload, UiPayloadKind::Layout, kUiLayoutLayout, [](UiLayout& record) {
    // A spacing of -4 becomes 0. Margins and padding are left as read, so they may be negative.
    record.spacing = non_negative(record.spacing);
    record.grow = non_negative(record.grow);
  });
}

Bytes encode_ui_visual_payload(const UiVisual& record) {
  return encode_ui(record, UiPayloadKind::Visual, kUiVisualLayout);
}

UiVisual decode_ui_visual_payload(ByteSpan payload) {
  return decode_ui<UiVisual>(payload, UiPayloadKind::Visual, kUiVisualLayout, [](UiVisual& record) {
    // NaN is treated differently within this record: width and radius turn it into 0, opacity
    // keeps it.
    record.border_width = non_negative(record.border_width);
    record.corner_radius = non_negative(record.corner_radius);
    record.opacity = clamp_keep_nan(record.opacity, 0.0f, 1.0f);
  });
}

Bytes encode_ui_image_payload(const UiImage& record) { return encode_ui(record, UiPayloadKind::Image, kUiImageLayout); }

UiImage decode_ui_image_payload(ByteSpan payload) {
  // Nothing is left to settle, since the layout has already checked the fit mode.
  return decode_ui<UiImage>(payload, UiPayloadKind::Image, kUiImageLayout, [](UiImage&) {});
}

Bytes encode_ui_text_payload(const UiText& record) { return encode_ui(record, UiPayloadKind::Text, kUiTextLayout); }

UiText decode_ui_text_payload(ByteSpan payload) {
  // A font size of 0 is raised to 1 and 900 is lowered to 512.
  return decode_ui<UiText>(payload, UiPayloadKind::Text, kUiTextLayout,
                           [](UiText& record) { record.font_size = clamp_keep_nan(record.font_size, 1.0f, 512.0f); });
}

Bytes encode_ui_interaction_payload(const UiInteraction& record) {
  return encode_ui(record, UiPayloadKind::Interaction, kUiInteractionLayout);
}

UiInteraction decode_ui_interaction_payload(ByteSpan payload) {
  // The layout's limit on the action is the only value check this record needs; the tints stay as
  // read.
  return decode_ui<UiInteraction>(payload, UiPayloadKind::Interaction, kUiInteractionLayout, [](UiInteraction&) {});
}

}  // namespace nalvo
