#include "audio_sources.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nalvo/audio/streaming_audio.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/trace/performance_trace.h"
#include "representation_requests.h"

namespace nalvo::runtime {
namespace {

constexpr std::uint32_t kOggOpusEncoding = 1;
constexpr std::uint32_t kSoundSampleRate = 48000;
// The largest Ogg Opus stream a scene may carry inside itself, as for one texture artifact:
// more than half an hour of stereo at 256 kbit/s.
constexpr std::uint64_t kMaxCarriedSoundBytes = 64ull << 20;

// Byte ranges of the sound's content through the registered content-range fetcher; without
// one every range comes back empty at once.
AudioRangeFetch range_fetch_for(const RuntimeAppState& s, const std::string& path) {
  return [path, fetcher = s.assets.fetchers.content_range](std::uint64_t offset, std::uint64_t length,
                                                           AudioRangeCompletion done) {
    if (!fetcher) {
      done({});
      return;
    }
    fetcher(path, offset, length, std::move(done));
  };
}

OggOpusInfo opus_info(std::uint32_t channels, std::uint64_t frame_count, std::uint32_t packet_duration_frames,
                      std::uint32_t pre_skip_frames, std::uint32_t end_trim_frames, std::uint32_t seek_preroll_frames,
                      bool has_loop, std::uint64_t loop_start_frame, std::uint64_t loop_end_frame,
                      std::vector<AudioArtifactSeekPoint> seek_index) {
  OggOpusInfo info;
  info.sample_rate = kSoundSampleRate;
  info.channels = channels;
  info.frame_count = frame_count;
  info.packet_duration_frames = packet_duration_frames;
  info.pre_skip_frames = pre_skip_frames;
  info.end_trim_frames = end_trim_frames;
  info.seek_preroll_frames = seek_preroll_frames;
  info.has_loop = has_loop;
  info.loop_start_frame = loop_start_frame;
  info.loop_end_frame = loop_end_frame;
  info.seek_index = std::move(seek_index);
  info.ogg_page_count = 0;
  info.vbr = true;
  return info;
}

// The sound's name in messages: its asset's name, else its source path, else its id.
std::string sound_label(const CookedAssetBlob& blob) {
  if (!blob.name.empty()) return blob.name;
  if (!blob.source_uri.empty()) return blob.source_uri;
  return std::to_string(blob.asset_id.value);
}

std::string sound_label(const RuntimeAppState& s, StableAssetId asset) {
  const CookedAssetBlob* blob = s.world.asset(asset);
  return blob != nullptr ? sound_label(*blob) : std::to_string(asset.value);
}

// Makes the streaming source and records it for the asset; false when no source came or the
// world refuses the content metadata.
bool install_audio_source_locked(RuntimeAppState& s, StableAssetId asset, std::uint64_t hash, OggOpusInfo info,
                                 const std::string& content_url, const std::string& content_key,
                                 std::uint64_t resident_size, std::uint64_t download_size) {
  StreamingOggOpusArtifact artifact{std::move(info), download_size, range_fetch_for(s, content_url), sound_label(s, asset)};
  std::shared_ptr<const AudioSampleSource> source =
      make_streaming_ogg_opus_source("audio:" + content_key, std::move(artifact));
  if (!source) return false;
  if (!s.world.set_asset_content_metadata(asset, hash, resident_size != 0 ? resident_size : download_size,
                                          download_size)) {
    return false;
  }
  s.assets.audio_fetch_failures.erase(asset.value);
  s.assets.audio_cache[asset] = AudioCacheEntry{hash, source, source, download_size};
  return true;
}

// A sound that travels inside the scene (a package, or a snapshot that carries its payloads)
// plays from its own Ogg Opus bytes: the streaming source reads them by byte range from memory
// as it would read a download. Null when the asset carries no payload or one that is not a
// playable stream (reported once for its content); the service may still have one to offer.
std::shared_ptr<const AudioSampleSource> inline_audio_source_locked(RuntimeAppState& s, const CookedAssetBlob& blob) {
  if (blob.compressed_payload.empty() || blob.uncompressed_size == 0) return nullptr;
  // Content found unplayable once is not inflated and inspected again at every retry.
  static std::set<std::pair<std::uint64_t, std::uint64_t>> refused;  // under the state lock
  if (refused.contains({blob.asset_id.value, blob.content_hash})) return nullptr;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  OggOpusInfo info;
  std::string error;
  // A few hundred kilobytes of zeros inflate to a gigabyte: the size the sound says it has
  // is checked before any memory is taken for it.
  if (blob.uncompressed_size > kMaxCarriedSoundBytes) {
    error = "it is " + std::to_string(blob.uncompressed_size >> 20) + " MiB, more than the " +
            std::to_string(kMaxCarriedSoundBytes >> 20) + " MiB a sound carried in the scene may be";
  } else {
    try {
      *bytes = decompress_cooked_asset_payload(blob);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }
  if (error.empty() && !is_ogg_opus(*bytes)) error = "not an Ogg Opus stream";
  if (error.empty() && !inspect_ogg_opus(*bytes, info, &error) && error.empty()) error = "unreadable Ogg Opus stream";
  if (error.empty() && (info.sample_rate != kSoundSampleRate || (info.channels != 1 && info.channels != 2) ||
                        info.frame_count == 0 || info.seek_index.empty())) {
    error = "not a 48 kHz mono or stereo stream";
  }
  // Framing and checksums that hold say nothing of the packets inside: the stream's first page
  // is decoded once here, so a stream of garbage packets is told as a broken one is, rather
  // than playing as silence.
  if (error.empty()) {
    const std::uint64_t frames = std::min(info.frame_count, kStreamingAudioPageFrames);
    std::string decode_error;
    const std::vector<float> first = decode_ogg_opus_range(*bytes, info, 0, frames, &decode_error);
    if (first.size() != frames * info.channels) {
      error = "its audio does not decode" + (decode_error.empty() ? std::string() : " (" + decode_error + ")");
    }
  }
  if (!error.empty()) {
    refused.insert({blob.asset_id.value, blob.content_hash});
    std::fprintf(stderr, "The sound \"%s\" in the scene cannot be played: %s\n", sound_label(blob).c_str(),
                 error.c_str());
    return nullptr;
  }
  const std::uint64_t size = bytes->size();
  AudioRangeFetch fetch = [bytes](std::uint64_t offset, std::uint64_t length, AudioRangeCompletion done) {
    if (offset > bytes->size() || length > bytes->size() - offset) {
      done({});
      return;
    }
    const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(offset);
    done(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length)));
  };
  // Keyed by content, so assets and scenes with the same sound share the decoded pages.
  const std::string key = "audio:inline:" + (blob.content_key.empty() ? std::to_string(blob.content_hash) + ":" +
                                                                            std::to_string(blob.asset_id.value)
                                                                      : blob.content_key);
  std::shared_ptr<const AudioSampleSource> source =
      make_streaming_ogg_opus_source(key, StreamingOggOpusArtifact{std::move(info), size, std::move(fetch), sound_label(blob)});
  if (!source) return nullptr;
  s.assets.audio_fetch_failures.erase(blob.asset_id.value);
  s.assets.audio_cache[blob.asset_id] = AudioCacheEntry{blob.content_hash, source, source, size};
  return source;
}

bool playable_metadata(const AudioArtifactMetadata& m) {
  return m.encoding == kOggOpusEncoding && m.sample_rate == kSoundSampleRate && (m.channels == 1 || m.channels == 2) &&
         m.frame_count != 0 && !m.seek_index.empty();
}

}  // namespace

std::string sound_request_path(StableAssetId asset, std::uint64_t content_hash, const std::string& workspace) {
  std::string path =
      "/api/asset-representations?assetKind=sound&usage=sound&audioCodecs=ogg-opus&maximumAudioChannels=2"
      "&maximumAudioSampleRate=48000&preferredAudioSampleRate=48000&assetId=";
  path += std::to_string(asset.value);
  if (content_hash != 0) path += "&contentHash=" + std::to_string(content_hash);
  if (!workspace.empty()) path += "&workspace=" + workspace;
  return path;
}

void mark_audio_fetch_failed_locked(RuntimeAppState& s, StableAssetId asset, std::uint64_t content_hash) {
  mark_audio_fetch_failed(s.assets.audio_fetch_failures, asset.value, content_hash, std::chrono::steady_clock::now());
}

std::shared_ptr<const AudioSampleSource> audio_source_for_asset_locked(RuntimeAppState& s, StableAssetId asset) {
  AssetCaches& a = s.assets;
  const CookedAssetBlob* blob = s.world.asset(asset);
  if (blob == nullptr || blob->kind != AssetKind::Sound) {
    a.audio_cache.erase(asset);
    a.sound_fetches_in_flight.erase(asset);
    a.audio_fetch_failures.erase(asset.value);
    return nullptr;
  }
  const std::uint64_t hash = blob->content_hash;
  if (auto found = a.audio_cache.find(asset); found != a.audio_cache.end()) {
    if (hash == 0 || found->second.content_hash == hash) return found->second.source;
    a.audio_cache.erase(found);
  }
  if (hash != 0) {
    for (const auto& [other, entry] : a.audio_cache) {
      if (entry.content_hash != hash || !entry.source) continue;
      AudioCacheEntry copy = entry;
      a.audio_cache[asset] = copy;
      return copy.source;
    }
  }
  // A back-off that ran out stays until the sound plays, so that the next failure of the same
  // content waits twice as long; one for other content no longer applies.
  if (auto failure = a.audio_fetch_failures.find(asset.value); failure != a.audio_fetch_failures.end()) {
    if (failure->second.content_hash != hash) {
      a.audio_fetch_failures.erase(failure);
    } else if (std::chrono::steady_clock::now() < failure->second.retry_at) {
      return nullptr;
    }
  }
  if (auto in_flight = a.sound_fetches_in_flight.find(asset); in_flight != a.sound_fetches_in_flight.end()) {
    if (!(in_flight->second == 0 && hash != 0)) return nullptr;
  }
  if (std::shared_ptr<const AudioSampleSource> inline_source = inline_audio_source_locked(s, *blob)) {
    a.sound_fetches_in_flight.erase(asset);
    return inline_source;
  }
  if (auto ready = ready_runtime_representation_locked(s, *blob, "sound")) {
    const auto* metadata = std::get_if<AudioArtifactMetadata>(&ready->metadata);
    if (metadata != nullptr && playable_metadata(*metadata) && ready->download_size != 0) {
      a.sound_fetches_in_flight.erase(asset);
      OggOpusInfo info = opus_info(metadata->channels, metadata->frame_count, metadata->packet_duration_frames,
                                   metadata->pre_skip_frames, metadata->end_trim_frames, metadata->seek_preroll_frames,
                                   metadata->has_loop, metadata->loop_start_frame, metadata->loop_end_frame,
                                   metadata->seek_index);
      if (install_audio_source_locked(s, asset, hash, std::move(info), ready->content_url, ready->content_key,
                                      ready->runtime_resident_size, ready->download_size)) {
        return a.audio_cache[asset].source;
      }
      mark_audio_fetch_failed_locked(s, asset, hash);
      return nullptr;
    }
  }
  const std::string path = sound_request_path(asset, hash, s.workspace);
  a.sound_fetches_in_flight[asset] = hash;
  if (a.fetchers.sound) {
    performance_trace_recorder().flow_begin("assets", "Sound fetch", asset.value);
    a.fetchers.sound(asset.value, hash, path);
  } else {
    a.sound_fetches_in_flight.erase(asset);
    mark_audio_fetch_failed_locked(s, asset, hash);
  }
  return nullptr;
}

void sokol_renderer_complete_sound_artifact_fetch(const char* asset_id, const char* content_hash,
                                                  std::uint64_t uncompressed_size, const char* content_url,
                                                  const char* content_key, std::uint64_t download_size,
                                                  std::uint32_t sample_rate, std::uint32_t channels,
                                                  std::uint64_t frame_count, std::uint32_t packet_duration_frames,
                                                  std::uint32_t pre_skip_frames, std::uint32_t end_trim_frames,
                                                  std::uint32_t seek_preroll_frames, bool has_loop,
                                                  std::uint64_t loop_start_frame, std::uint64_t loop_end_frame,
                                                  const char* seek_index) {
  const StableAssetId asset{parse_decimal_id(asset_id)};
  const std::uint64_t hash = parse_decimal_id(content_hash);
  const std::string url = content_url != nullptr ? content_url : "";
  const std::string key = content_key != nullptr ? content_key : "";
  std::vector<AudioArtifactSeekPoint> seek_points = parse_audio_seek_index(seek_index != nullptr ? seek_index : "");
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  const CookedAssetBlob* blob = s.world.asset(asset);
  auto in_flight = a.sound_fetches_in_flight.find(asset);
  const bool accepted = in_flight != a.sound_fetches_in_flight.end() && blob != nullptr &&
                        blob->kind == AssetKind::Sound && asset.value != 0 && hash != 0 &&
                        (in_flight->second == 0 || in_flight->second == hash) &&
                        (blob->content_hash == 0 || blob->content_hash == hash) && !url.empty() && !key.empty() &&
                        frame_count != 0 && (channels == 1 || channels == 2) && sample_rate == kSoundSampleRate &&
                        download_size != 0 && !seek_points.empty();
  // An answer nobody is waiting for (a repeat, or one for a request a newer scene dropped)
  // must not tear down the source the asset already plays.
  if (in_flight == a.sound_fetches_in_flight.end()) return;
  // A refused answer backs off the content that was asked for, so that an answer naming other
  // content cannot make the asset ask again every frame.
  const std::uint64_t asked = in_flight->second != 0 ? in_flight->second : hash;
  a.sound_fetches_in_flight.erase(in_flight);
  if (!accepted) {
    mark_audio_fetch_failed_locked(s, asset, asked);
    a.audio_cache.erase(asset);
    return;
  }
  OggOpusInfo info = opus_info(channels, frame_count, packet_duration_frames, pre_skip_frames, end_trim_frames,
                               seek_preroll_frames, has_loop, loop_start_frame, loop_end_frame, std::move(seek_points));
  if (install_audio_source_locked(s, asset, hash, std::move(info), url, key, uncompressed_size, download_size)) {
    // The streamed source replaces the cooked payload, which can be fetched again.
    if (a.fetchers.sound) s.world.clear_asset_payload(asset, hash);
    return;
  }
  mark_audio_fetch_failed_locked(s, asset, hash);
}

}  // namespace nalvo::runtime
