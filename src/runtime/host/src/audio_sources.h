#pragma once

// Sound assets turned into playable streaming sources: assets of the same content share one
// source, a ready Ogg Opus representation is streamed directly, otherwise the service is
// asked for one; failures back off 100 ms doubling to 3.2 s while the content stays the same.

#include <cstdint>
#include <memory>
#include <string>

#include "nalvo/host/runtime_app_state.h"

namespace nalvo::runtime {

// The asset's source, or null while the sound is not (yet) playable. Runs under the state lock.
std::shared_ptr<const AudioSampleSource> audio_source_for_asset_locked(RuntimeAppState& s, StableAssetId asset);
void mark_audio_fetch_failed_locked(RuntimeAppState& s, StableAssetId asset, std::uint64_t content_hash);

// The request path asking the service for a sound's Ogg Opus representation.
std::string sound_request_path(StableAssetId asset, std::uint64_t content_hash, const std::string& workspace);

// The sound fetcher's answer; a failed fetch passes empty texts and zeros after the hash.
// Takes the state lock itself.
void sokol_renderer_complete_sound_artifact_fetch(const char* asset_id, const char* content_hash,
                                                  std::uint64_t uncompressed_size, const char* content_url,
                                                  const char* content_key, std::uint64_t download_size,
                                                  std::uint32_t sample_rate, std::uint32_t channels,
                                                  std::uint64_t frame_count, std::uint32_t packet_duration_frames,
                                                  std::uint32_t pre_skip_frames, std::uint32_t end_trim_frames,
                                                  std::uint32_t seek_preroll_frames, bool has_loop,
                                                  std::uint64_t loop_start_frame, std::uint64_t loop_end_frame,
                                                  const char* seek_index);

}  // namespace nalvo::runtime
