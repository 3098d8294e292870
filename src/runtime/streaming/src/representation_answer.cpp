#include "nalvo/streaming/representation_answer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace nalvo::runtime {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool flag(const json& object, const char* key, bool fallback = false) {
  const json* v = member(object, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<std::uint64_t> unsigned_number(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const std::int64_t i = v->get<std::int64_t>();
    return i >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)) : std::nullopt;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::uint64_t u64(const json& object, const char* key, std::uint64_t fallback = 0) {
  return unsigned_number(object, key).value_or(fallback);
}
std::uint32_t u32(const json& object, const char* key) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(u64(object, key), 0xFFFFFFFFu));
}

std::string text(const json& object, const char* key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

bool representation_body_is_json(std::string_view mime_type, std::string_view request_url) {
  if (mime_type.find("json") != std::string_view::npos) return true;
  for (std::string_view path : {"/api/mesh-blob", "/api/texture-blob", "/api/asset-representations", "/api/font-blob"}) {
    if (request_url.find(path) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<RepresentationAnswer> parse_representation_answer(std::span<const std::uint8_t> body, AssetFetchKind kind) {
  const json root = json::parse(body.begin(), body.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  RepresentationAnswer a;
  a.processing = flag(root, "processing");
  a.retry_after_ms = u64(root, "retryAfterMs", 100);
  a.accepted = flag(root, "accepted");
  const json* selected = member(root, "selected");
  a.has_selected = selected != nullptr && selected->is_object();
  if (kind != AssetFetchKind::Font && a.has_selected && member(*selected, "contentUrl") != nullptr &&
      member(*selected, "contentUrl")->is_string()) {
    a.content_url = text(*selected, "contentUrl");
  } else {
    a.content_url = text(root, "contentUrl");
  }
  a.content_hash = unsigned_number(root, "contentHash");
  a.uncompressed_size = u64(root, "uncompressedSize");
  a.compressed_size = u64(root, "compressedSize");
  a.usage = text(root, "usage");
  if (a.usage.empty()) a.usage = "color";
  a.final = flag(root, "final");
  if (!a.has_selected) return a;

  a.recipe_key = text(*selected, "recipeKey");
  if (const json* texture = member(*selected, "texture"); texture != nullptr && texture->is_object()) {
    a.maximum_dimension = std::max(u32(*texture, "width"), u32(*texture, "height"));
    if (const json* rgba = member(*texture, "averageRgba"); rgba != nullptr && rgba->is_array() && rgba->size() == 4) {
      std::array<float, 4> values{};
      bool valid = true;
      for (std::size_t i = 0; i < 4; ++i) {
        const json& v = (*rgba)[i];
        const double d = v.is_number() ? v.get<double>() : -1.0;
        valid = valid && std::isfinite(d) && d >= 0.0 && d <= 1.0;
        values[i] = static_cast<float>(d);
      }
      if (valid) a.average_rgba = values;
    }
  }
  if (const json* audio = member(*selected, "audio"); audio != nullptr && audio->is_object()) {
    RepresentationAudioFacts facts;
    if (const json* index = member(*audio, "seekIndex"); index != nullptr && index->is_array()) {
      for (const json& entry : *index) {
        if (!entry.is_object()) continue;
        facts.seek_index.push_back({u64(entry, "byteOffset"), u64(entry, "granulePosition")});
        if (!a.seek_index_text.empty()) a.seek_index_text += ",";
        a.seek_index_text +=
            std::to_string(facts.seek_index.back().byte_offset) + ":" + std::to_string(facts.seek_index.back().granule_position);
      }
    }
    facts.sample_rate = u32(*audio, "sampleRate");
    facts.channels = u32(*audio, "channels");
    facts.frame_count = u64(*audio, "frameCount");
    facts.packet_duration_frames = u32(*audio, "packetDurationFrames");
    facts.pre_skip_frames = u32(*audio, "preSkipFrames");
    facts.end_trim_frames = u32(*audio, "endTrimFrames");
    facts.seek_preroll_frames = u32(*audio, "seekPrerollFrames");
    facts.has_loop = flag(*audio, "hasLoop");
    facts.loop_start_frame = u64(*audio, "loopStartFrame");
    facts.loop_end_frame = u64(*audio, "loopEndFrame");
    a.audio = std::move(facts);
  }
  a.download_size = u64(*selected, "downloadSize");
  a.content_key = text(*selected, "contentKey");
  return a;
}

std::uint64_t representation_poll_delay_ms(std::uint64_t retry_after_ms, unsigned polls_so_far) {
  const unsigned shift = std::min(polls_so_far, 6u);
  // Saturate instead of wrapping for huge bases; the cap applies anyway.
  const std::uint64_t shifted = retry_after_ms > (std::uint64_t{5000} >> shift) ? 5000 : retry_after_ms << shift;
  return std::clamp<std::uint64_t>(shifted, 40, 5000);
}

bool representation_hash_accepted(std::uint64_t requested_hash, const RepresentationAnswer& answer) {
  return requested_hash == 0 || (answer.content_hash && *answer.content_hash == requested_hash);
}

}  // namespace nalvo::runtime
