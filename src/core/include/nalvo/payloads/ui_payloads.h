#pragma once

// The six authored user-interface components and their payloads. Every payload starts with
// the header "VRUI", version 1 and the component's payload kind, and is checked strictly: a
// wrong header, an out-of-range value or any byte after the last field rejects the whole
// payload with a std::runtime_error naming the fault. A payload cut short throws the
// reader's "cooked binary read exceeded buffer".

#include <array>
#include <cstdint>
#include <string>

#include "nalvo/binary_stream.h"
#include "nalvo/world/stable_id.h"

namespace nalvo {

enum class UiPayloadKind : std::uint32_t {
  Canvas = 1,
  Layout = 2,
  Visual = 3,
  Image = 4,
  Text = 5,
  Interaction = 6,
};

enum class UiLengthUnit : std::uint32_t { Auto = 0, Pixels = 1, Percent = 2 };

struct UiLength {
  float value = 0.0f;
  UiLengthUnit unit = UiLengthUnit::Auto;
  friend bool operator==(const UiLength&, const UiLength&) = default;
};

struct UiCanvas {
  float reference_width = 1920.0f;
  float reference_height = 1080.0f;
  // Blend between matching the reference width (0) and height (1) when scaling.
  float height_weight = 0.5f;
  bool use_safe_area = true;
  bool enabled = true;
  bool touch_only = false;
  bool hide_with_gamepad = false;
  std::int32_t sort_order = 0;
  friend bool operator==(const UiCanvas&, const UiCanvas&) = default;
};

enum class UiPositioning : std::uint32_t { Flow = 0, Absolute = 1 };
enum class UiDirection : std::uint32_t { Row = 0, Column = 1 };
enum class UiJustify : std::uint32_t { Start = 0, Center = 1, End = 2, SpaceBetween = 3 };
enum class UiAlign : std::uint32_t { Start = 0, Center = 1, End = 2, Stretch = 3 };

struct UiLayout {
  UiPositioning positioning = UiPositioning::Flow;
  UiDirection direction = UiDirection::Column;
  UiJustify justify = UiJustify::Start;
  UiAlign align = UiAlign::Stretch;
  UiLength width;
  UiLength height;
  UiLength left;
  UiLength top;
  UiLength right;
  UiLength bottom;
  float margin_left = 0.0f;
  float margin_top = 0.0f;
  float margin_right = 0.0f;
  float margin_bottom = 0.0f;
  float padding_left = 0.0f;
  float padding_top = 0.0f;
  float padding_right = 0.0f;
  float padding_bottom = 0.0f;
  float spacing = 0.0f;
  float grow = 0.0f;
  bool visible = true;
  bool clip_children = false;
  std::int32_t order = 0;
  friend bool operator==(const UiLayout&, const UiLayout&) = default;
};

struct UiVisual {
  std::array<float, 4> color{0.12f, 0.14f, 0.18f, 0.92f};
  std::array<float, 4> border_color{0.0f, 0.0f, 0.0f, 0.0f};
  float border_width = 0.0f;
  float corner_radius = 0.0f;
  float opacity = 1.0f;
  friend bool operator==(const UiVisual&, const UiVisual&) = default;
};

struct UiImage {
  StableAssetId asset_id;
  std::string asset_path;
  std::array<float, 4> tint{1.0f, 1.0f, 1.0f, 1.0f};
  std::uint32_t fit_mode = 1;  // 0 to 2
  friend bool operator==(const UiImage&, const UiImage&) = default;
};

struct UiText {
  std::string text;
  StableAssetId font_asset_id;
  std::string font_path;
  float font_size = 18.0f;
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};
  std::uint32_t horizontal_alignment = 0;  // 0 to 2
  std::uint32_t vertical_alignment = 1;    // 0 to 2
  bool wrap = false;
  friend bool operator==(const UiText&, const UiText&) = default;
};

struct UiInteraction {
  std::string action;
  bool enabled = true;
  bool focusable = true;
  std::array<float, 4> hover_tint{1.08f, 1.08f, 1.08f, 1.0f};
  std::array<float, 4> pressed_tint{0.88f, 0.88f, 0.88f, 1.0f};
  friend bool operator==(const UiInteraction&, const UiInteraction&) = default;
};

inline constexpr std::size_t kUiTextMaxBytes = 1048576;
inline constexpr std::size_t kUiActionMaxBytes = 256;

// Encoders write the header and every field, the optional ones included; they check nothing.
Bytes encode_ui_canvas_payload(const UiCanvas& record);
Bytes encode_ui_layout_payload(const UiLayout& record);
Bytes encode_ui_visual_payload(const UiVisual& record);
Bytes encode_ui_image_payload(const UiImage& record);
Bytes encode_ui_text_payload(const UiText& record);
Bytes encode_ui_interaction_payload(const UiInteraction& record);

UiCanvas decode_ui_canvas_payload(ByteSpan payload);
UiLayout decode_ui_layout_payload(ByteSpan payload);
UiVisual decode_ui_visual_payload(ByteSpan payload);
UiImage decode_ui_image_payload(ByteSpan payload);
UiText decode_ui_text_payload(ByteSpan payload);
UiInteraction decode_ui_interaction_payload(ByteSpan payload);

}  // namespace nalvo
