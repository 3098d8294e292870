// The world's sound turned into the output voices the audio producer mixes: one voice per
// sounding entity (spatialised against the listener), one per named loop a script wants
// playing, and one per one-shot. Each frame the wanted voices are compared with the playing
// ones; voices no longer wanted are asked to stop and kept until the producer has faded them
// out. The voices, their published snapshots and the producer thread are the audio output's;
// this keeps the scripts' requests and decides which voices exist.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/audio/audio_output.h"
#include "render_item.h"

namespace nalvo::render {

using AudioSampleSourcePtr = std::shared_ptr<const nalvo::AudioSampleSource>;
using VoicePtr = std::shared_ptr<nalvo::runtime::OutputAudioVoice>;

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

struct AudioVoiceSync {
  struct PendingOneShot {
    uint64_t asset = 0;
    float volume = 0;
  };
  struct LoopRequest {
    uint64_t asset = 0;
    float volume = 0;
  };
  // The loaded source (and its content key) of a sound asset; none while it is not loaded.
  struct Source {
    AudioSampleSourcePtr source;
    uint64_t content_key = 0;
  };

  nalvo::runtime::AudioOutputState output;  // the voices, their snapshots and the producer
  std::vector<PendingOneShot> pending_one_shots;
  std::unordered_map<std::string, LoopRequest> loop_requests;
  int32_t audio_source_count = 0;
  int32_t playing_audio_source_count = 0;

  // The scripts' requests of one tick, in order.
  void take_requests(const std::vector<SoundRequest>& requests);

  // One frame: `desired` are the entity voices wanted now; `source_for` gives a sound asset's
  // Source. Ends by publishing the voices to the producer.
  template <typename SourceFor>
  void sync(const std::vector<DesiredSource>& desired, bool simulation_enabled, bool audio_initialized, SourceFor&& source_for);

  // Drops every voice at once and forgets the requests.
  void clear();
  // Every voice the producer may still be reading.
  size_t live_voice_count() const;

 private:
  void sync_voices(const std::vector<DesiredSource>& desired, const std::vector<std::pair<std::string, DesiredSource>>& loops,
                   std::vector<VoicePtr> new_one_shots, bool simulation_enabled, bool audio_initialized);
};

template <typename SourceFor>
void AudioVoiceSync::sync(const std::vector<DesiredSource>& desired, bool simulation_enabled, bool audio_initialized,
                          SourceFor&& source_for) {
  std::vector<VoicePtr> new_one_shots;
  std::vector<std::pair<std::string, DesiredSource>> loops;
  if (simulation_enabled) {
    std::vector<PendingOneShot> waiting;
    for (const PendingOneShot& p : pending_one_shots) {
      Source s = source_for(p.asset);
      if (s.source) {
        new_one_shots.push_back(
            nalvo::runtime::make_output_audio_voice(p.asset, s.content_key, s.source, p.volume, false, false, 1.0f, 1.0f));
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

AudioVoiceSync& audio_output();

}  // namespace nalvo::render
