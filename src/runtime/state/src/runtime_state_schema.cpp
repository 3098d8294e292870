/*
 * Describes the runtime components as a fixed table, renders that table as JSON, and supplies the
 * build, platform and time strings. The table is built once on first use, and the JSON is
 * assembled from it on each call. Text placed in the JSON goes through json_escape, which also
 * replaces malformed UTF-8.
 */
#include "nalvo/state/runtime_state_schema.h"

#include <chrono>
#include <ctime>
#include <string>

namespace nalvo {

namespace {

// Given to each field by component(), whatever flags the component itself has.
constexpr std::uint32_t kFieldFlags = 5;
constexpr std::uint32_t kSchemaFormatVersion = 3;
constexpr const char* kEngineVersion = "0.1.1";
constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence that starts `text` (a lead byte of 0x80 or
// above), or 0 when none does: a stray continuation byte, a lead byte that cannot start a
// sequence (0xC0, 0xC1, 0xF5 and above), a sequence cut short, an overlong form, a
// surrogate or a code point above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text) {
  // Plain char may be signed, in which case bytes from 0x80 up would compare as negative. The cast
  // keeps the range tests valid.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  // Overlong forms, surrogates and values that are too large can all be recognised from the second
  // byte, so only its range is narrowed. For ED A0 80, lead 0xED lowers the maximum to 0x9F, 0xA0
  // lies above it, and the result is 0.
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong below U+0800
    if (lead == 0xED) second_max = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong below U+10000
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size test has to come first: || stops there, so at(1) is not read past the end of a
  // sequence cut short.
  if (text.size() < length || at(1) < second_min || at(1) > second_max) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

// Builds one descriptor with version 1 and keeps the fields in the order given, which is also
// their order in the JSON.
RuntimeComponentDescriptor component(std::string name, std::uint32_t flags,
                                     std::initializer_list<std::pair<const char*, const char*>> fields) {
  RuntimeComponentDescriptor descriptor{std::move(name), 1, flags, {}};
  for (const auto& [field_name, type] : fields) descriptor.fields.push_back({field_name, type, kFieldFlags});
  return descriptor;
}

// Written by hand and not derived from the binary layouts. An empty field list does not mean the
// component stores nothing: RuntimeTransformTween lists no fields here but is captured with many.
// The order also differs from that of a capture, so match entries by name, not by position.
std::vector<RuntimeComponentDescriptor> build_schema() {
  return {
      component("RuntimeTransform", 7, {{"translation", "float3"}, {"rotation", "quaternion"}, {"scale", "float3"}}),
      component("RuntimeTag", 5, {}),
      component("RuntimeDisabled", 7, {}),
      component("RuntimeDisabledInHierarchy", 21, {}),
      component("RuntimeParentOverride", 5, {{"originalParent", "entity"}, {"hadOriginalParent", "bool"}}),
      component("RuntimeGroups", 7, {{"values", "string[]"}}),
      component("AudioSource", 7,
                {{"assetId", "asset"}, {"volume", "float"}, {"loop", "bool"}, {"autoplay", "bool"}, {"playing", "bool"}}),
      component("AnimationPlayback", 7,
                {{"range", "uint2"},
                 {"framesPerSecond", "float"},
                 {"elapsed", "float"},
                 {"loop", "bool"},
                 {"playing", "bool"}}),
      component("RuntimeUvAnimation", 7,
                {{"offset", "float2"}, {"scale", "float2"}, {"rotationRadians", "float"}, {"playing", "bool"}}),
      component("RuntimePhysicsControl", 13, {}),
      component("RuntimeTransformOverride", 5, {}),
      component("RuntimeTransformTween", 5, {}),
      component("RuntimeFollowTarget", 5, {}),
      component("RuntimeSpinMotion", 5, {}),
      component("RuntimeOrbitMotion", 5, {}),
      component("RuntimePingPongMotion", 5, {}),
      component("RuntimePulseMotion", 5, {}),
      component("RuntimeLifetime", 5, {{"remainingSeconds", "float"}}),
      component("KeyboardMove2D", 5, {{"runtimeOffset", "float2"}}),
  };
}

}  // namespace

// The static local is initialised once, even when threads race for the first call, and the
// returned reference stays valid until the program's static objects are destroyed.
const std::vector<RuntimeComponentDescriptor>& runtime_state_schema() {
  static const std::vector<RuntimeComponentDescriptor> schema = build_schema();
  return schema;
}

// The two first_ flags put commas between elements only, so an empty list stays valid JSON.
// RuntimeTag, for instance, ends in "flags":5,"fields":[].
std::string runtime_state_schema_json() {
  std::string out = "{\"formatVersion\":" + std::to_string(kSchemaFormatVersion) + ",\"components\":[";
  bool first_component = true;
  for (const RuntimeComponentDescriptor& descriptor : runtime_state_schema()) {
    if (!first_component) out += ',';
    first_component = false;
    out += "{\"name\":\"" + json_escape(descriptor.name) + "\",\"version\":" + std::to_string(descriptor.version) +
           ",\"flags\":" + std::to_string(descriptor.flags) + ",\"fields\":[";
    bool first_field = true;
    for (const RuntimeFieldDescriptor& field : descriptor.fields) {
      if (!first_field) out += ',';
      first_field = false;
      out += "{\"name\":\"" + json_escape(field.name) + "\",\"type\":\"" + json_escape(field.type) +
             "\",\"flags\":" + std::to_string(field.flags) + "}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Depends on the version constant alone, so builds that share the version share the id.
std::string runtime_build_id() { return std::string("vesk-engine-") + kEngineVersion; }

std::string runtime_platform_id() { return "linux"; }

std::string runtime_timestamp_utc() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // Fills the caller's struct instead of the shared one gmtime uses. The Z in the format below is
  // literal text and is true only because the time is broken down as UTC.
  gmtime_r(&now, &utc);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, length);
}

// Returns the escaped content without surrounding quotes, which the caller adds. The reserve is
// only a starting size, since escapes lengthen the text.
std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text.substr(i));
      if (length == 0) {
        out += kReplacementCharacter;
        // Skips one byte only, so the bytes after it are examined afresh. E2 82 41 gives two
        // replacement characters and then "A", and the valid letter is not lost.
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  return out;
}

}  // namespace nalvo
