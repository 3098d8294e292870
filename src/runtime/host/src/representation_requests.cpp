#include "representation_requests.h"

#include <charconv>
#include <cstring>

namespace nalvo::runtime {

std::optional<DerivedArtifactDescriptor> ready_runtime_representation_locked(RuntimeAppState& s,
                                                                             const CookedAssetBlob& asset,
                                                                             std::string_view usage,
                                                                             std::uint32_t dimension,
                                                                             std::optional<std::uint32_t> alpha_mode,
                                                                             bool* final) {
  return ready_runtime_representation(s.assets.representation_context, asset, usage, dimension, alpha_mode, final);
}

bool fetch_runtime_representation_bytes_locked(RuntimeAppState& s, const DerivedArtifactDescriptor& descriptor,
                                               std::function<void(std::vector<std::uint8_t>)> on_bytes) {
  return fetch_runtime_representation_bytes(descriptor, s.assets.fetchers.content_range, std::move(on_bytes));
}

std::string_view graphics_api_name(RuntimeGraphicsApi api) {
  switch (api) {
    case RuntimeGraphicsApi::OpenGl: return "opengl";
    case RuntimeGraphicsApi::Gles3: return "gles3";
    case RuntimeGraphicsApi::D3d11: return "d3d11";
    case RuntimeGraphicsApi::Metal: return "metal";
    case RuntimeGraphicsApi::WebGpu: return "webgpu";
    case RuntimeGraphicsApi::Unknown: break;
  }
  return "unknown";
}

std::uint64_t parse_decimal_id(const char* text) {
  if (text == nullptr) return 0;
  const char* end = text + std::strlen(text);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text, end, value, 10);
  if (ec != std::errc{} || ptr == text) return 0;
  return value;
}

std::vector<std::uint8_t> copy_fetched_bytes(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return {};
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

std::int64_t elapsed_since_stream_start_ns(const RuntimeAppState& s, SteadyTime now) {
  if (s.stream_started_at == SteadyTime{}) return -1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.stream_started_at).count();
}

}  // namespace nalvo::runtime
