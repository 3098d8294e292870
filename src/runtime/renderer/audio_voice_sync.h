// The world's sound turned into the output voices the audio producer mixes: one voice per
// sounding entity (spatialised against the listener), one per named loop a script wants
// playing, and one per one-shot. Each frame the wanted voices are compared with the playing
// ones; voices no longer wanted are asked to stop and kept until the producer retires them.
// The producer reads voices concurrently: their values change only through atomic stores.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "render_item.h"

namespace nalvo::render {

// A decoded sound the producer reads samples from; owned by the asset streaming.
using AudioSampleSourcePtr = std::shared_ptr<const void>;

struct OutputAudioVoice {
  uint64_t asset = 0;
  uint64_t content_key = 0;
  AudioSampleSourcePtr source;
  std::atomic<float> volume{1.0f};
  std::atomic<float> left{1.0f};
  std::atomic<float> right{1.0f};
  std::atomic<bool> loop{false};
  std::atomic<bool> spatial{false};
  std::atomic<uint8_t> stop_requested{0};
  std::atomic<uint8_t> active{1};  // cleared by the producer when the voice has finished
};
using VoicePtr = std::shared_ptr<OutputAudioVoice>;

struct SpatialMix {
  float gain = 1.0f;
  float left = 1.0f;
  float right = 1.0f;
};
// Distance falloff (smoothstep between the minimum and maximum distances) and an equal-power
// pan from the angle between the source direction and the listener's right.
SpatialMix calculate_audio_spatial_mix(Vec3 source, Vec3 listener, Vec3 listener_right, float min_distance,
                                       float max_distance);

struct SoundRequest {
  uint64_t asset = 0;
  float volume = 1.0f;
  std::string key;
  bool loop = false;
  bool playing = true;
};

// An entity's wanted voice this frame.
struct DesiredSource {
  uint64_t entity = 0;
  uint64_t asset = 0;
  uint64_t content_key = 0;
  AudioSampleSourcePtr source;
  float volume = 1.0f;
  bool loop = false;
  bool spatial = false;
  float left = 1.0f, right = 1.0f;
};

struct AudioOutputState {
  struct PendingOneShot {
    uint64_t asset = 0;
    float volume = 0;
  };
  struct LoopRequest {
    uint64_t asset = 0;
    float volume = 0;
  };
  std::vector<PendingOneShot> pending_one_shots;
  std::unordered_map<std::string, LoopRequest> loop_requests;
  std::unordered_map<uint64_t, VoicePtr> entity_voices;
  std::unordered_map<std::string, VoicePtr> loop_voices;
  std::vector<VoicePtr> one_shot_voices;
  std::vector<VoicePtr> stopping_voices;
  bool output_enabled = false;
  int32_t audio_source_count = 0;
  int32_t playing_audio_source_count = 0;

  // The scripts' requests of one tick, in order.
  void take_requests(const std::vector<SoundRequest>& requests);

  // One frame: `desired` are the entity voices wanted now; `source_for` gives the loaded
  // source (and its content key) of a sound asset, or none while it is not loaded.
  struct Source {
    AudioSampleSourcePtr source;
    uint64_t content_key = 0;
  };
  template <typename SourceFor>
  void sync(const std::vector<DesiredSource>& desired, bool simulation_enabled, bool audio_initialized, SourceFor&& source_for);

  void clear();
  // Every voice the producer may still be reading.
  size_t live_voice_count() const;

 private:
  void sync_voices(const std::vector<DesiredSource>& desired, const std::vector<std::pair<std::string, DesiredSource>>& loops,
                   std::vector<VoicePtr> new_one_shots, bool simulation_enabled, bool audio_initialized);
};

VoicePtr make_output_audio_voice(uint64_t asset, uint64_t content_key, AudioSampleSourcePtr source, float volume, bool loop,
                                 bool spatial, float left, float right);
// Updates a voice in place when it plays the same source; otherwise stops it (into `stopping`)
// and puts a fresh voice in its place.
void update_output_audio_voice(VoicePtr& voice, std::vector<VoicePtr>& stopping, uint64_t asset, uint64_t content_key,
                               const AudioSampleSourcePtr& source, float volume, bool loop, bool spatial, float left,
                               float right);

template <typename SourceFor>
void AudioOutputState::sync(const std::vector<DesiredSource>& desired, bool simulation_enabled, bool audio_initialized,
                            SourceFor&& source_for) {
  std::vector<VoicePtr> new_one_shots;
  std::vector<std::pair<std::string, DesiredSource>> loops;
  if (simulation_enabled) {
    std::vector<PendingOneShot> waiting;
    for (const PendingOneShot& p : pending_one_shots) {
      Source s = source_for(p.asset);
      if (s.source) {
        new_one_shots.push_back(make_output_audio_voice(p.asset, s.content_key, s.source, p.volume, false, false, 1.0f, 1.0f));
      } else {
        waiting.push_back(p);
      }
    }
    pending_one_shots = std::move(waiting);
    for (const auto& [key, request] : loop_requests) {
      Source s = source_for(request.asset);
      if (!s.source) continue;
      DesiredSource d;
      d.asset = request.asset;
      d.content_key = s.content_key;
      d.source = s.source;
      d.volume = request.volume;
      d.loop = true;
      loops.emplace_back(key, d);
    }
  }
  sync_voices(desired, loops, std::move(new_one_shots), simulation_enabled, audio_initialized);
}

AudioOutputState& audio_output();

}  // namespace nalvo::render
