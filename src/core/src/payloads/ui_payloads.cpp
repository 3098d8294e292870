#include "nalvo/payloads/ui_payloads.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nalvo {

namespace {

constexpr std::uint32_t kUiMagic = 0x49555256u;  // "VRUI" read as a little-endian u32
constexpr std::uint32_t kUiVersion = 1;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

BinaryWriter start_payload(UiPayloadKind kind) {
  BinaryWriter writer;
  writer.write_u32(kUiMagic);
  writer.write_u32(kUiVersion);
  writer.write_u32(static_cast<std::uint32_t>(kind));
  return writer;
}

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

void write_length(BinaryWriter& writer, const UiLength& length) {
  write_f32(writer, length.value);
  writer.write_u32(static_cast<std::uint32_t>(length.unit));
}

UiLength read_length(BinaryReader& reader) {
  UiLength length;
  length.value = read_f32(reader);
  const std::uint32_t unit = reader.read_u32();
  if (unit > 2) fail("Vesk UI length has invalid unit");
  length.unit = static_cast<UiLengthUnit>(unit);
  return length;
}

void write_i32(BinaryWriter& writer, std::int32_t value) { writer.write_u32(static_cast<std::uint32_t>(value)); }
std::int32_t read_i32(BinaryReader& reader) { return static_cast<std::int32_t>(reader.read_u32()); }

// NaN survives (every comparison with it is false), as the stored form demands.
float clamp_keep_nan(float value, float low, float high) { return std::clamp(value, low, high); }

// Negative values and NaN both become 0.
float non_negative(float value) { return std::isnan(value) || value < 0.0f ? 0.0f : value; }

bool valid_reference_size(float value) { return std::isfinite(value) && value > 0.0f; }

}  // namespace

Bytes encode_ui_canvas_payload(const UiCanvas& record) {
  BinaryWriter writer = start_payload(UiPayloadKind::Canvas);
  write_f32(writer, record.reference_width);
  write_f32(writer, record.reference_height);
  write_f32(writer, record.height_weight);
  write_bool8(writer, record.use_safe_area);
  write_bool8(writer, record.enabled);
  write_i32(writer, record.sort_order);
  write_bool8(writer, record.touch_only);
  write_bool8(writer, record.hide_with_gamepad);
  return std::move(writer).bytes();
}

UiCanvas decode_ui_canvas_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  read_ui_header(reader, UiPayloadKind::Canvas);
  UiCanvas record;
  record.reference_width = read_f32(reader);
  record.reference_height = read_f32(reader);
  record.height_weight = read_f32(reader);
  record.use_safe_area = read_bool8(reader);
  record.enabled = read_bool8(reader);
  record.sort_order = read_i32(reader);
  // The two trailing flags came later; an older payload leaves them at their defaults.
  if (reader.remaining() > 0) {
    record.touch_only = read_bool8(reader);
    if (reader.remaining() > 0) record.hide_with_gamepad = read_bool8(reader);
  }
  if (!valid_reference_size(record.reference_width) || !valid_reference_size(record.reference_height)) {
    fail("Vesk UI canvas has invalid reference resolution");
  }
  record.height_weight = clamp_keep_nan(record.height_weight, 0.0f, 1.0f);
  finish_payload(reader);
  return record;
}

Bytes encode_ui_layout_payload(const UiLayout& record) {
  BinaryWriter writer = start_payload(UiPayloadKind::Layout);
  writer.write_u32(static_cast<std::uint32_t>(record.positioning));
  writer.write_u32(static_cast<std::uint32_t>(record.direction));
  writer.write_u32(static_cast<std::uint32_t>(record.justify));
  writer.write_u32(static_cast<std::uint32_t>(record.align));
  write_length(writer, record.width);
  write_length(writer, record.height);
  write_length(writer, record.left);
  write_length(writer, record.top);
  for (float v : {record.margin_left, record.margin_top, record.margin_right, record.margin_bottom}) write_f32(writer, v);
  for (float v : {record.padding_left, record.padding_top, record.padding_right, record.padding_bottom}) {
    write_f32(writer, v);
  }
  write_f32(writer, record.spacing);
  write_f32(writer, record.grow);
  write_bool8(writer, record.visible);
  write_bool8(writer, record.clip_children);
  write_i32(writer, record.order);
  write_length(writer, record.right);
  write_length(writer, record.bottom);
  return std::move(writer).bytes();
}

UiLayout decode_ui_layout_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  read_ui_header(reader, UiPayloadKind::Layout);
  UiLayout record;
  const std::uint32_t positioning = reader.read_u32();
  const std::uint32_t direction = reader.read_u32();
  const std::uint32_t justify = reader.read_u32();
  const std::uint32_t align = reader.read_u32();
  if (positioning > 1 || direction > 1 || justify > 3 || align > 3) {
    fail("Vesk UI layout contains an invalid enum value");
  }
  record.positioning = static_cast<UiPositioning>(positioning);
  record.direction = static_cast<UiDirection>(direction);
  record.justify = static_cast<UiJustify>(justify);
  record.align = static_cast<UiAlign>(align);
  record.width = read_length(reader);
  record.height = read_length(reader);
  record.left = read_length(reader);
  record.top = read_length(reader);
  record.margin_left = read_f32(reader);
  record.margin_top = read_f32(reader);
  record.margin_right = read_f32(reader);
  record.margin_bottom = read_f32(reader);
  record.padding_left = read_f32(reader);
  record.padding_top = read_f32(reader);
  record.padding_right = read_f32(reader);
  record.padding_bottom = read_f32(reader);
  record.spacing = non_negative(read_f32(reader));
  record.grow = non_negative(read_f32(reader));
  record.visible = read_bool8(reader);
  record.clip_children = read_bool8(reader);
  record.order = read_i32(reader);
  // The right and bottom edges came later; an older payload leaves them at their defaults.
  if (reader.remaining() > 0) {
    record.right = read_length(reader);
    if (reader.remaining() > 0) record.bottom = read_length(reader);
  }
  finish_payload(reader);
  return record;
}

Bytes encode_ui_visual_payload(const UiVisual& record) {
  BinaryWriter writer = start_payload(UiPayloadKind::Visual);
  write_f32_array(writer, record.color);
  write_f32_array(writer, record.border_color);
  write_f32(writer, record.border_width);
  write_f32(writer, record.corner_radius);
  write_f32(writer, record.opacity);
  return std::move(writer).bytes();
}

UiVisual decode_ui_visual_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  read_ui_header(reader, UiPayloadKind::Visual);
  UiVisual record;
  read_f32_array(reader, record.color);
  read_f32_array(reader, record.border_color);
  record.border_width = non_negative(read_f32(reader));
  record.corner_radius = non_negative(read_f32(reader));
  record.opacity = clamp_keep_nan(read_f32(reader), 0.0f, 1.0f);
  finish_payload(reader);
  return record;
}

Bytes encode_ui_image_payload(const UiImage& record) {
  BinaryWriter writer = start_payload(UiPayloadKind::Image);
  writer.write_u64(record.asset_id.value);
  writer.write_string(record.asset_path);
  write_f32_array(writer, record.tint);
  writer.write_u32(record.fit_mode);
  return std::move(writer).bytes();
}

UiImage decode_ui_image_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  read_ui_header(reader, UiPayloadKind::Image);
  UiImage record;
  record.asset_id = StableAssetId{reader.read_u64()};
  record.asset_path = reader.read_string();
  read_f32_array(reader, record.tint);
  record.fit_mode = reader.read_u32();
  if (record.fit_mode > 2) fail("Vesk UI image has invalid fit mode");
  finish_payload(reader);
  return record;
}

Bytes encode_ui_text_payload(const UiText& record) {
  BinaryWriter writer = start_payload(UiPayloadKind::Text);
  writer.write_string(record.text);
  writer.write_u64(record.font_asset_id.value);
  writer.write_string(record.font_path);
  write_f32(writer, record.font_size);
  write_f32_array(writer, record.color);
  writer.write_u32(record.horizontal_alignment);
  writer.write_u32(record.vertical_alignment);
  write_bool8(writer, record.wrap);
  return std::move(writer).bytes();
}

UiText decode_ui_text_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  read_ui_header(reader, UiPayloadKind::Text);
  UiText record;
  record.text = reader.read_string();
  if (record.text.size() > kUiTextMaxBytes) fail("Vesk UI text exceeds the one MiB component limit");
  record.font_asset_id = StableAssetId{reader.read_u64()};
  record.font_path = reader.read_string();
  record.font_size = clamp_keep_nan(read_f32(reader), 1.0f, 512.0f);
  read_f32_array(reader, record.color);
  record.horizontal_alignment = reader.read_u32();
  record.vertical_alignment = reader.read_u32();
  if (record.horizontal_alignment > 2 || record.vertical_alignment > 2) fail("Vesk UI text has invalid alignment");
  record.wrap = read_bool8(reader);
  finish_payload(reader);
  return record;
}

Bytes encode_ui_interaction_payload(const UiInteraction& record) {
  BinaryWriter writer = start_payload(UiPayloadKind::Interaction);
  writer.write_string(record.action);
  write_bool8(writer, record.enabled);
  write_bool8(writer, record.focusable);
  write_f32_array(writer, record.hover_tint);
  write_f32_array(writer, record.pressed_tint);
  return std::move(writer).bytes();
}

UiInteraction decode_ui_interaction_payload(ByteSpan payload) {
  BinaryReader reader(payload);
  read_ui_header(reader, UiPayloadKind::Interaction);
  UiInteraction record;
  record.action = reader.read_string();
  if (record.action.size() > kUiActionMaxBytes) fail("Vesk UI action exceeds 256 bytes");
  record.enabled = read_bool8(reader);
  record.focusable = read_bool8(reader);
  read_f32_array(reader, record.hover_tint);
  read_f32_array(reader, record.pressed_tint);
  finish_payload(reader);
  return record;
}

}  // namespace nalvo
