#include "nalvo/state/runtime_state_schema.h"

#include <chrono>
#include <ctime>
#include <string>

namespace nalvo {

namespace {

constexpr std::uint32_t kFieldFlags = 5;
constexpr std::uint32_t kSchemaFormatVersion = 3;
constexpr const char* kEngineVersion = "0.1.1";

RuntimeComponentDescriptor component(std::string name, std::uint32_t flags,
                                     std::initializer_list<std::pair<const char*, const char*>> fields) {
  RuntimeComponentDescriptor descriptor{std::move(name), 1, flags, {}};
  for (const auto& [field_name, type] : fields) descriptor.fields.push_back({field_name, type, kFieldFlags});
  return descriptor;
}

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

const std::vector<RuntimeComponentDescriptor>& runtime_state_schema() {
  static const std::vector<RuntimeComponentDescriptor> schema = build_schema();
  return schema;
}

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

std::string runtime_build_id() { return std::string("vesk-engine-") + kEngineVersion; }

std::string runtime_platform_id() { return "linux"; }

std::string runtime_timestamp_utc() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, length);
}

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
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
          out += c;
        }
    }
  }
  return out;
}

}  // namespace nalvo
