#include "audio_voice_sync.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "vector_math.h"

namespace nalvo::render {
namespace {

using namespace vmath;

constexpr float kPi = 3.14159265358979f;

bool finished(const VoicePtr& v) { return !v || v->active.load(std::memory_order_acquire) != 1; }

void stop(const VoicePtr& v, std::vector<VoicePtr>& stopping) {
  if (!v) return;
  v->stop_requested.store(1, std::memory_order_seq_cst);
  stopping.push_back(v);
}

}  // namespace

SpatialMix calculate_audio_spatial_mix(Vec3 source, Vec3 listener, Vec3 right, float min_distance, float max_distance) {
  SpatialMix m;
  const Vec3 offset = source - listener;
  const float d = length(offset);
  float angle = kPi / 4;
  if (d > 1e-4f && length(right) > 1e-4f) {
    const float cosine = dot(offset, right) / (d * length(right));
    angle = (std::clamp(cosine, -1.0f, 1.0f) + 1) * kPi / 4;
  }
  m.left = std::cos(angle);
  m.right = std::sin(angle);
  const float lo = std::isfinite(min_distance) ? std::max(min_distance, 0.01f) : 1.0f;
  const float hi = std::isfinite(max_distance) ? max_distance : 50.0f;
  const float t = std::clamp((d - lo) / (std::max(hi, lo + 0.01f) - lo), 0.0f, 1.0f);
  m.gain = 1 - t * t * (3 - 2 * t);
  return m;
}

VoicePtr make_output_audio_voice(uint64_t asset, uint64_t content_key, AudioSampleSourcePtr source, float volume, bool loop,
                                 bool spatial, float left, float right) {
  auto v = std::make_shared<OutputAudioVoice>();
  v->asset = asset;
  v->content_key = content_key;
  v->source = std::move(source);
  v->volume.store(volume);
  v->left.store(left);
  v->right.store(right);
  v->loop.store(loop);
  v->spatial.store(spatial);
  return v;
}

void update_output_audio_voice(VoicePtr& voice, std::vector<VoicePtr>& stopping, uint64_t asset, uint64_t content_key,
                               const AudioSampleSourcePtr& source, float volume, bool loop, bool spatial, float left,
                               float right) {
  if (voice && voice->asset == asset && voice->source == source) {
    voice->volume.store(volume, std::memory_order_seq_cst);
    voice->loop.store(loop, std::memory_order_seq_cst);
    voice->spatial.store(spatial, std::memory_order_seq_cst);
    voice->left.store(left, std::memory_order_seq_cst);
    voice->right.store(right, std::memory_order_seq_cst);
    return;
  }
  stop(voice, stopping);
  voice = make_output_audio_voice(asset, content_key, source, volume, loop, spatial, left, right);
}

AudioOutputState& audio_output() {
  static AudioOutputState state;
  return state;
}

void AudioOutputState::take_requests(const std::vector<SoundRequest>& requests) {
  for (const SoundRequest& r : requests) {
    if (!r.loop) {
      if (r.asset != 0 && r.volume > 0) pending_one_shots.push_back({r.asset, r.volume});
    } else if (r.playing && r.asset != 0 && r.volume > 0) {
      loop_requests[r.key] = {r.asset, r.volume};
    } else {
      loop_requests.erase(r.key);
    }
  }
}

void AudioOutputState::sync_voices(const std::vector<DesiredSource>& desired,
                                   const std::vector<std::pair<std::string, DesiredSource>>& loops,
                                   std::vector<VoicePtr> new_one_shots, bool simulation_enabled, bool audio_initialized) {
  auto retire = [](std::vector<VoicePtr>& list) { list.erase(std::remove_if(list.begin(), list.end(), finished), list.end()); };
  retire(one_shot_voices);
  retire(stopping_voices);
  output_enabled = audio_initialized && simulation_enabled;

  std::unordered_set<uint64_t> wanted_entities;
  for (const DesiredSource& d : desired) {
    wanted_entities.insert(d.entity);
    VoicePtr& voice = entity_voices[d.entity];
    if (!voice) {
      voice = make_output_audio_voice(d.asset, d.content_key, d.source, d.volume, d.loop, d.spatial, d.left, d.right);
    } else {
      update_output_audio_voice(voice, stopping_voices, d.asset, d.content_key, d.source, d.volume, d.loop, d.spatial, d.left,
                                d.right);
    }
  }
  for (auto it = entity_voices.begin(); it != entity_voices.end();) {
    if (wanted_entities.count(it->first) == 0) {
      stop(it->second, stopping_voices);
      it = entity_voices.erase(it);
    } else {
      ++it;
    }
  }

  std::unordered_set<std::string> wanted_loops;
  for (const auto& [key, d] : loops) {
    wanted_loops.insert(key);
    VoicePtr& voice = loop_voices[key];
    if (!voice) {
      voice = make_output_audio_voice(d.asset, d.content_key, d.source, d.volume, true, false, 1.0f, 1.0f);
    } else {
      update_output_audio_voice(voice, stopping_voices, d.asset, d.content_key, d.source, d.volume, true, false, 1.0f, 1.0f);
    }
  }
  for (auto it = loop_voices.begin(); it != loop_voices.end();) {
    if (wanted_loops.count(it->first) == 0) {
      stop(it->second, stopping_voices);
      it = loop_voices.erase(it);
    } else {
      ++it;
    }
  }
  for (VoicePtr& v : new_one_shots) one_shot_voices.push_back(std::move(v));
}

void AudioOutputState::clear() {
  *this = AudioOutputState{};
}

size_t AudioOutputState::live_voice_count() const {
  return entity_voices.size() + loop_voices.size() + one_shot_voices.size() + stopping_voices.size();
}

}  // namespace nalvo::render
