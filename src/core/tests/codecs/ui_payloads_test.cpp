/*
 * Sends each kind of UI component through its encoder and decoder, then damages the encoded bytes
 * or feeds in out-of-range values to pin down what the decoder does with them. The outcomes differ
 * by field: some values raise an exact error, some are clamped, and some tail fields may be absent
 * and then take defaults. The kinds share a 12-byte header of magic, version and kind, which the
 * first two tests cover for all of them through tables of callbacks. The later tests take one kind
 * at a time and rely on fixed byte offsets, so a layout change has to be carried into those
 * numbers.
 */
#include "nalvo/payloads/ui_payloads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "payload_test_support.h"

namespace nalvo {
namespace {

using test::cut;
using test::error_of;
using test::kReadExceeded;
using test::put_u32_at;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives neighbouring fields different values, margins 1 to 4 and paddings 5 to 8, so that two
// fields swapped between encoder and decoder break the round trip. The lengths cover all three
// units used here.
UiLayout sample_layout() {
  UiLayout l;
  l.positioning = UiPositioning::Absolute;
  l.direction = UiDirection::Row;
  l.justify = UiJustify::SpaceBetween;
  l.align = UiAlign::Center;
  l.width = {120, UiLengthUnit::Pixels};
  l.height = {50, UiLengthUnit::Percent};
  l.left = {4, UiLengthUnit::Pixels};
  l.top = {0, UiLengthUnit::Auto};
  l.right = {8, UiLengthUnit::Percent};
  l.bottom = {9, UiLengthUnit::Pixels};
  l.margin_left = 1;
  l.margin_top = 2;
  l.margin_right = 3;
  l.margin_bottom = 4;
  l.padding_left = 5;
  l.padding_top = 6;
  l.padding_right = 7;
  l.padding_bottom = 8;
  l.spacing = 2.5f;
  l.grow = 1;
  l.visible = false;
  l.clip_children = true;
  l.order = -3;
  return l;
}

// The negative sort order checks that the sign survives, and the optional-tail test relies on it
// as well.
UiCanvas sample_canvas() { return UiCanvas{1280, 720, 0.25f, false, true, true, true, -2}; }
UiText sample_text() {
  return UiText{"Score: 10", StableAssetId{77}, "fonts/ui", 24, {1, 0, 0, 1}, 2, 0, true};
}

TEST(UiPayloads, EveryKindRoundTripsWithItsHeader) {
  struct Case {
    const char* name;
    std::function<Bytes()> encode;
    std::function<bool(ByteSpan)> decodes_back;
    UiPayloadKind kind;
  };
  const UiLayout layout = sample_layout();
  const UiCanvas canvas = sample_canvas();
  const UiVisual visual{{0.1f, 0.2f, 0.3f, 0.4f}, {1, 1, 1, 1}, 2, 6, 0.5f};
  const UiImage image{StableAssetId{5}, "textures/logo", {1, 0.5f, 1, 1}, 2};
  const UiText text = sample_text();
  const UiInteraction interaction{"open_menu", false, true, {1.1f, 1.1f, 1.1f, 1}, {0.9f, 0.9f, 0.9f, 1}};
  // The callbacks capture the samples above by reference, so those have to outlive this table.
  const Case cases[] = {
      {"canvas", [&] { return encode_ui_canvas_payload(canvas); },
       [&](ByteSpan p) { return decode_ui_canvas_payload(p) == canvas; }, UiPayloadKind::Canvas},
      {"layout", [&] { return encode_ui_layout_payload(layout); },
       [&](ByteSpan p) { return decode_ui_layout_payload(p) == layout; }, UiPayloadKind::Layout},
      {"visual", [&] { return encode_ui_visual_payload(visual); },
       [&](ByteSpan p) { return decode_ui_visual_payload(p) == visual; }, UiPayloadKind::Visual},
      {"image", [&] { return encode_ui_image_payload(image); },
       [&](ByteSpan p) { return decode_ui_image_payload(p) == image; }, UiPayloadKind::Image},
      {"text", [&] { return encode_ui_text_payload(text); },
       [&](ByteSpan p) { return decode_ui_text_payload(p) == text; }, UiPayloadKind::Text},
      {"interaction", [&] { return encode_ui_interaction_payload(interaction); },
       [&](ByteSpan p) { return decode_ui_interaction_payload(p) == interaction; }, UiPayloadKind::Interaction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = c.encode();
    // Fatal, because the slice and the three header reads below need 12 bytes.
    ASSERT_GE(payload.size(), 12u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), (Bytes{'V', 'R', 'U', 'I'}));
    BinaryReader r(payload);
    // Steps over the magic, already compared as bytes, so that the next two reads give version and
    // kind.
    r.read_u32();
    EXPECT_EQ(r.read_u32(), 1u);
    EXPECT_EQ(r.read_u32(), static_cast<std::uint32_t>(c.kind));
    EXPECT_TRUE(c.decodes_back(payload));
  }
  // Two colors of four floats and three single floats are 11 floats, or 44 bytes, after the
  // header.
  EXPECT_EQ(encode_ui_visual_payload(visual).size(), 12u + 44u);
}

// The header checks, the trailing-data rule and truncation, the same for every kind.
TEST(UiPayloads, HeaderTrailingAndTruncationRejections) {
  struct Kind {
    const char* name;
    Bytes payload;
    std::function<void(ByteSpan)> decode;
  };
  const Kind kinds[] = {
      {"canvas", encode_ui_canvas_payload(sample_canvas()), [](ByteSpan p) { decode_ui_canvas_payload(p); }},
      {"layout", encode_ui_layout_payload(sample_layout()), [](ByteSpan p) { decode_ui_layout_payload(p); }},
      {"visual", encode_ui_visual_payload({}), [](ByteSpan p) { decode_ui_visual_payload(p); }},
      {"image", encode_ui_image_payload({}), [](ByteSpan p) { decode_ui_image_payload(p); }},
      {"text", encode_ui_text_payload(sample_text()), [](ByteSpan p) { decode_ui_text_payload(p); }},
      {"interaction", encode_ui_interaction_payload({}), [](ByteSpan p) { decode_ui_interaction_payload(p); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Bytes bad_magic = k.payload;
    bad_magic[0] = 'X';
    EXPECT_EQ(error_of([&] { k.decode(bad_magic); }), "Vesk UI component has invalid payload magic");
    Bytes bad_version = k.payload;
    put_u32_at(bad_version, 4, 2);
    EXPECT_EQ(error_of([&] { k.decode(bad_version); }), "Vesk UI component has unsupported payload version");
    Bytes other_kind = k.payload;
    // Byte 8 is the low byte of the kind. It moves on by one and 6 goes back to 1, so the forged
    // number belongs to another kind in the table and tests the mismatch, not an unknown kind.
    put_u32_at(other_kind, 8, other_kind[8] == 6 ? 1 : other_kind[8] + 1);
    EXPECT_EQ(error_of([&] { k.decode(other_kind); }), "Vesk UI component payload kind does not match component type");
    // The canvas and layout encoders write their optional tails in full, so one more byte is
    // surplus for them too and cannot pass for a tail field.
    EXPECT_EQ(error_of([&] { k.decode(test::with_extra_byte(k.payload)); }),
              "Vesk UI component contains trailing payload data");
    // One byte short of the full header, so the read of the kind runs out.
    EXPECT_EQ(error_of([&] { k.decode(cut(k.payload, 11)); }), kReadExceeded);
  }
}

TEST(UiPayloads, CanvasReferenceResolutionAndScaleBlend) {
  // Zero, negative, infinite and NaN sizes are all refused. Width and height are spoiled one at a
  // time because they share a message.
  for (float bad : {0.0f, -5.0f, kInf, kNaN}) {
    SCOPED_TRACE(bad);
    UiCanvas width = sample_canvas();
    width.reference_width = bad;
    EXPECT_EQ(error_of([&] { decode_ui_canvas_payload(encode_ui_canvas_payload(width)); }),
              "Vesk UI canvas has invalid reference resolution");
    UiCanvas height = sample_canvas();
    height.reference_height = bad;
    EXPECT_EQ(error_of([&] { decode_ui_canvas_payload(encode_ui_canvas_payload(height)); }),
              "Vesk UI canvas has invalid reference resolution");
  }
  UiCanvas c = sample_canvas();
  // The weight is clamped to the range 0 to 1, not rejected: 1.5 comes back as 1 and -2 as 0.
  c.height_weight = 1.5f;
  EXPECT_EQ(decode_ui_canvas_payload(encode_ui_canvas_payload(c)).height_weight, 1.0f);
  c.height_weight = -2.0f;
  EXPECT_EQ(decode_ui_canvas_payload(encode_ui_canvas_payload(c)).height_weight, 0.0f);
  c.height_weight = kNaN;
  // NaN gets through the clamp and comes back as NaN, so code that uses the weight cannot rely on
  // the range alone.
  EXPECT_TRUE(std::isnan(decode_ui_canvas_payload(encode_ui_canvas_payload(c)).height_weight));
}

// The last two of the 32 bytes are one-byte flags that a payload may lack. A cut at 30 drops both
// and a cut at 31 keeps touch_only; a missing flag reads as false. The sort order lies before them
// and is kept.
TEST(UiPayloads, CanvasOptionalTail) {
  const Bytes payload = encode_ui_canvas_payload(sample_canvas());
  ASSERT_EQ(payload.size(), 12u + 18u + 2u);
  const UiCanvas without = decode_ui_canvas_payload(cut(payload, 30));
  EXPECT_FALSE(without.touch_only);
  EXPECT_FALSE(without.hide_with_gamepad);
  EXPECT_EQ(without.sort_order, -2);
  const UiCanvas with_touch = decode_ui_canvas_payload(cut(payload, 31));
  EXPECT_TRUE(with_touch.touch_only);
  EXPECT_FALSE(with_touch.hide_with_gamepad);
}

TEST(UiPayloads, LayoutEnumsUnitsAndNonNegativeSizes) {
  const Bytes payload = encode_ui_layout_payload(sample_layout());
  struct EnumCase {
    std::size_t offset;
    std::uint32_t value;
  };
  // The four enums follow the header at 12, 16, 20 and 24. The first two must refuse 2, the last
  // two 4.
  for (const EnumCase c : {EnumCase{12, 2}, EnumCase{16, 2}, EnumCase{20, 4}, EnumCase{24, 4}}) {
    Bytes bad = payload;
    put_u32_at(bad, c.offset, c.value);
    EXPECT_EQ(error_of([&] { decode_ui_layout_payload(bad); }), "Vesk UI layout contains an invalid enum value");
  }
  // Each of the six lengths' units: width, height, left, top, then the optional right and bottom.
  for (std::size_t unit_offset : {32u, 40u, 48u, 56u, 12u + 16u + 32u + 32u + 8u + 2u + 4u + 4u,
                                  12u + 16u + 32u + 32u + 8u + 2u + 4u + 12u}) {
    SCOPED_TRACE(unit_offset);
    Bytes bad = payload;
    // A length is a 4-byte value followed by its unit. The first length starts at 28, so its unit
    // is at 32; the optional pair starts at 106, so its units are at 110 and 118.
    put_u32_at(bad, unit_offset, 3);
    EXPECT_EQ(error_of([&] { decode_ui_layout_payload(bad); }), "Vesk UI length has invalid unit");
  }
  UiLayout l = sample_layout();
  // Spacing and grow have a floor of zero and raise no error. NaN becomes 0 here, while the canvas
  // weight and the visual opacity keep it.
  l.spacing = -3;
  l.grow = kNaN;
  const UiLayout decoded = decode_ui_layout_payload(encode_ui_layout_payload(l));
  EXPECT_EQ(decoded.spacing, 0.0f);
  EXPECT_EQ(decoded.grow, 0.0f);

  // Right and bottom are the last two 8-byte lengths, so 122 - 16 = 106 bytes are left without
  // them. Both then take the default length, and 8 bytes more bring back only the right one.
  const std::size_t without_right = payload.size() - 16;
  const UiLayout short_form = decode_ui_layout_payload(cut(payload, without_right));
  EXPECT_EQ(short_form.right, UiLength{});
  EXPECT_EQ(short_form.bottom, UiLength{});
  EXPECT_EQ(decode_ui_layout_payload(cut(payload, without_right + 8)).right, l.right);
}

// Border width and corner radius are raised to at least 0, with NaN becoming 0 as well, and an
// opacity of 3 is lowered to 1.
TEST(UiPayloads, VisualClampsItsSizesAndOpacity) {
  const UiVisual decoded =
      decode_ui_visual_payload(encode_ui_visual_payload(UiVisual{{0, 0, 0, 0}, {0, 0, 0, 0}, -1, kNaN, 3}));
  EXPECT_EQ(decoded.border_width, 0.0f);
  EXPECT_EQ(decoded.corner_radius, 0.0f);
  EXPECT_EQ(decoded.opacity, 1.0f);
  // Opacity keeps NaN, unlike the corner radius in the same component.
  EXPECT_TRUE(std::isnan(decode_ui_visual_payload(encode_ui_visual_payload(UiVisual{{}, {}, 0, 0, kNaN})).opacity));
}

TEST(UiPayloads, ImageFitMode) {
  // 2 is accepted and 3 refused, which sets the upper end of the range. The empty string does not
  // stop the image from decoding.
  EXPECT_EQ(decode_ui_image_payload(encode_ui_image_payload(UiImage{StableAssetId{1}, "", {1, 1, 1, 1}, 2})).fit_mode, 2u);
  EXPECT_EQ(error_of([] { decode_ui_image_payload(encode_ui_image_payload(UiImage{StableAssetId{1}, "", {1, 1, 1, 1}, 3})); }),
            "Vesk UI image has invalid fit mode");
}

TEST(UiPayloads, TextLimitsAndClamps) {
  UiText t = sample_text();
  // Tries exactly the limit first, then one byte more.
  t.text.assign(kUiTextMaxBytes, 'x');
  EXPECT_EQ(decode_ui_text_payload(encode_ui_text_payload(t)).text.size(), kUiTextMaxBytes);
  t.text.push_back('y');
  EXPECT_EQ(error_of([&] { decode_ui_text_payload(encode_ui_text_payload(t)); }),
            "Vesk UI text exceeds the one MiB component limit");

  // Starts again from the short text, since the oversized one would raise the length error before
  // the font size or alignment could be tested.
  t = sample_text();
  // Font sizes are clamped to 1 to 512: 0.5 becomes 1, 1000 becomes 512, and 30 stays as it is.
  for (const auto& [stored, decoded] : {std::pair<float, float>{0.5f, 1}, {1000, 512}, {30, 30}}) {
    t.font_size = stored;
    EXPECT_EQ(decode_ui_text_payload(encode_ui_text_payload(t)).font_size, decoded);
  }
  // Both alignments share one message, so just one of them is out of range in each pass. Setting
  // both every time clears the bad value of the pass before.
  for (const auto& [h, v] : {std::pair<std::uint32_t, std::uint32_t>{3, 0}, {0, 3}}) {
    t.horizontal_alignment = h;
    t.vertical_alignment = v;
    EXPECT_EQ(error_of([&] { decode_ui_text_payload(encode_ui_text_payload(t)); }), "Vesk UI text has invalid alignment");
  }
}

// An action of 256 bytes is kept whole and one of 257 is refused rather than shortened.
TEST(UiPayloads, InteractionActionLimit) {
  UiInteraction i;
  i.action.assign(kUiActionMaxBytes, 'a');
  EXPECT_EQ(decode_ui_interaction_payload(encode_ui_interaction_payload(i)).action.size(), kUiActionMaxBytes);
  i.action.push_back('b');
  EXPECT_EQ(error_of([&] { decode_ui_interaction_payload(encode_ui_interaction_payload(i)); }),
            "Vesk UI action exceeds 256 bytes");
}

}  // namespace
}  // namespace nalvo
