#pragma once

// The runtime's sound output: the output voices the frame keeps, published without locks to
// a real-time producer thread through a triple buffer of snapshots, and the producer that
// mixes the published voices into blocks of at most 1024 frames and pushes them to the audio
// device. The main thread owns the voice collections (under the runtime state lock); the
// producer reads only a published snapshot, the voices it references and their atomics.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nalvo/audio/audio_mixer.h"

namespace nalvo::runtime {

inline constexpr std::size_t kMaxPublishedVoices = 256;
inline constexpr int kAudioBlockFrames = 1024;

// A voice shared between the main thread and the producer.
struct OutputAudioVoice {
  std::uint64_t asset = 0;
  std::uint64_t content_hash = 0;
  AudioPlaybackVoice voice;  // written only by the producer
  std::atomic<float> pending_gain{1.0f};
  std::atomic<float> pending_left{1.0f};
  std::atomic<float> pending_right{1.0f};
  std::atomic<bool> pending_spatial{false};
  std::atomic<bool> pending_loop{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> active{true};
};

struct AudioOutputSnapshot {
  std::atomic<std::int32_t> readers{0};
  bool active = false;
  std::int32_t sample_rate = 48000;
  std::uint64_t voice_count = 0;
  std::array<std::atomic<OutputAudioVoice*>, kMaxPublishedVoices> voices{};
  std::array<std::shared_ptr<OutputAudioVoice>, kMaxPublishedVoices> keep_alive{};
};

struct AudioOutputState {
  bool active = false;  // the device is up and the simulation runs; set by the frame each frame
  std::int32_t output_sample_rate = 48000;
  std::unordered_map<std::uint64_t, std::shared_ptr<OutputAudioVoice>> entity_voices;
  std::vector<std::shared_ptr<OutputAudioVoice>> one_shot_voices;
  std::unordered_map<std::string, std::shared_ptr<OutputAudioVoice>> loop_voices;
  std::vector<std::shared_ptr<OutputAudioVoice>> retiring_voices;
  std::array<AudioOutputSnapshot, 3> snapshots;
  std::atomic<std::uint32_t> published_snapshot{0};
  std::thread producer;
  std::atomic<bool> producer_stop{false};
  bool device_set_up = false;
};

// A new voice at position 0 that takes its gain and pan without a ramp on its first mix.
std::shared_ptr<OutputAudioVoice> make_output_audio_voice(std::uint64_t asset, std::uint64_t content_hash,
                                                          std::shared_ptr<const AudioSampleSource> source, float gain,
                                                          bool loop, bool spatial, float left, float right);

// Same asset and same source: new parameters for the producer. Otherwise the old voice fades
// out among the retiring voices and the reference gets a new voice.
void update_output_audio_voice(AudioOutputState& state, std::shared_ptr<OutputAudioVoice>& voice, std::uint64_t asset,
                               std::uint64_t content_hash, std::shared_ptr<const AudioSampleSource> source, float gain,
                               bool loop, bool spatial, float left, float right);

void publish_audio_output_snapshot(AudioOutputState& state);
// Drops every voice at once (no fade) and publishes.
void clear_audio_output(AudioOutputState& state);
// While active, every voice fades out among the retiring voices; otherwise all are dropped.
void retire_audio_output(AudioOutputState& state);

// The producer thread's body.
void native_audio_producer_main(AudioOutputState& state);

// Renderer set-up and shutdown: opens the device (48 kHz, stereo, 1024-frame buffer, push
// mode) and starts the producer; stops and joins it and closes the device.
void start_audio_output(AudioOutputState& state);
void stop_audio_output(AudioOutputState& state);

// The seek-index text of a sound answer: "offset:granule" entries joined by ",", decimal
// digits only; a trailing comma is accepted, any malformed entry empties the whole list.
std::vector<AudioArtifactSeekPoint> parse_audio_seek_index(std::string_view text);

// Failures of a sound's representation, retried after 100 ms doubling to 3200 ms for as long
// as the content hash stays the same.
struct AudioFetchFailure {
  std::uint64_t content_hash = 0;
  std::uint32_t failures = 0;  // 1 to 8
  std::chrono::steady_clock::time_point retry_at{};
};
void mark_audio_fetch_failed(std::unordered_map<std::uint64_t, AudioFetchFailure>& failures, std::uint64_t asset,
                             std::uint64_t content_hash, std::chrono::steady_clock::time_point now);

}  // namespace nalvo::runtime
