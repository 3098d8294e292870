#pragma once

// Sounds play from their Ogg pages, never from a whole download. A streaming source knows a
// stream's facts and seek index but holds no audio itself: it cuts the stream into pages of
// 16384 audible frames, has the byte ranges that cover a page fetched and decoded on one
// process-wide fetch thread, and keeps the decoded pages in one shared cache with a fixed
// byte budget. The real-time audio thread reads samples without locks; a sample that is not
// resident reads as missing and raises its page's priority.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nalvo/audio/ogg_opus_codec.h"

namespace nalvo::runtime {

// Fetches a byte range of the payload and calls the completion exactly once, on any thread,
// with the bytes (an empty vector for a failure).
using AudioRangeCompletion = std::function<void(std::vector<std::uint8_t>)>;
using AudioRangeFetch = std::function<void(std::uint64_t offset, std::uint64_t length, AudioRangeCompletion done)>;

struct StreamingOggOpusArtifact {
  OggOpusInfo info;  // sample rate, channels, frames, pre-skip, pre-roll, loop and seek index
  std::uint64_t encoded_size = 0;
  AudioRangeFetch fetch_range;
  // What the player calls the sound (its asset's name): the first page that does not decode
  // is told on standard error under it, once. Empty: nothing is told.
  std::string name;
};

// Process-wide counters, in this order; levels are resident_bytes and resident_pages.
struct StreamingAudioMetrics {
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t page_failures = 0;
  std::uint64_t pages_decoded = 0;
  std::uint64_t decoded_bytes = 0;
  std::uint64_t decode_microseconds = 0;
  std::uint64_t queue_wait_microseconds = 0;
  std::uint64_t fetched_pages = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t resident_pages = 0;
  std::uint64_t fetch_requests = 0;
  std::uint64_t fetch_retries = 0;
  std::uint64_t requested_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t fetch_failures = 0;
  std::uint64_t first_pages = 0;
  std::uint64_t first_page_microseconds = 0;
  std::uint64_t mix_blocked_buffers = 0;
  std::uint64_t mix_missing_frames = 0;
  std::uint64_t mix_missing_startup_frames = 0;
  std::uint64_t mix_missing_loop_frames = 0;
};

inline constexpr std::uint64_t kStreamingAudioPageFrames = 16384;
inline constexpr std::uint64_t kStreamingAudioSlotBytes = kStreamingAudioPageFrames * 2 * sizeof(float);

// The source for a content key: the live one when the key already has one (the new artifact
// is then dropped), else a new one. Null when the key is empty, the size is 0 or there is no
// fetch function. A source whose artifact fails the checks answers zero frames.
std::shared_ptr<const AudioSampleSource> make_streaming_ogg_opus_source(const std::string& key,
                                                                       StreamingOggOpusArtifact artifact);

StreamingAudioMetrics streaming_audio_metrics();

// Clamped to 512 KiB .. 32 MiB (4 to 256 pages); pages past a lowered limit are evicted.
void set_streaming_audio_cache_budget(std::uint64_t bytes);

// Called once per output buffer by the audio producer.
void record_streaming_audio_mix_metrics(std::uint64_t missing_frames, std::uint64_t missing_startup_frames,
                                        std::uint64_t missing_loop_frames, bool blocked);

// Bracket a real-time read section (nestable, per thread). Samples are read only while the
// section is registered; a section cannot register while the cache frees page memory, and
// then every read fails at once instead of waiting.
bool begin_streaming_audio_realtime_read();
void end_streaming_audio_realtime_read();

}  // namespace nalvo::runtime
