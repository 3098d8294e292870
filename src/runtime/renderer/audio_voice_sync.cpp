/*
 * Compares the voices wanted this frame with the ones held in the audio output, then creates,
 * updates or stops voices until they agree. Script requests arrive through take_requests and wait
 * as one-shots or keyed loops until sync finds their source loaded. A stopped voice is moved to a
 * retiring list, not dropped, and leaves it once it is no longer active. Each frame ends with a
 * published snapshot.
 */
#include "audio_voice_sync.h"

#include <algorithm>

namespace nalvo::render {
namespace {

// A null pointer counts as finished, so empty entries are swept out with the ended voices.
bool finished(const VoicePtr& v) { return !v || !v->active.load(std::memory_order_acquire); }

}  // namespace

AudioVoiceSync& audio_output() {
  static AudioVoiceSync state;
  return state;
}

void AudioVoiceSync::take_requests(const std::vector<SoundRequest>& requests) {
  for (const SoundRequest& r : requests) {
    if (!r.loop) {
      if (r.asset != 0 && r.volume > 0) pending_one_shots.push_back({r.asset, r.volume});
    } else if (r.playing && r.asset != 0 && r.volume > 0) {
      // Keyed by name: a repeated request replaces the asset and volume instead of adding a second
      // loop. A loop request with volume 0 takes the other branch and removes the key.
      loop_requests[r.key] = {r.asset, r.volume};
    } else {
      loop_requests.erase(r.key);
    }
  }
}

// With the simulation off, sync passes no loops, so the loop voices are stopped here while
// loop_requests still holds them for later.
void AudioVoiceSync::sync_voices(const std::vector<DesiredSource>& desired,
                                 const std::vector<std::pair<std::string, DesiredSource>>& loops,
                                 std::vector<VoicePtr> new_one_shots, bool simulation_enabled, bool audio_initialized) {
  nalvo::runtime::AudioOutputState& out = output;
  auto retire = [](std::vector<VoicePtr>& list) { list.erase(std::remove_if(list.begin(), list.end(), finished), list.end()); };
  retire(out.one_shot_voices);
  retire(out.retiring_voices);
  out.active = audio_initialized && simulation_enabled;
  const auto stop = [&](const VoicePtr& v) {
    if (!v) return;
    // Only asks for the stop. The shared pointer stays in the retiring list, as the producer may
    // still be reading the voice.
    v->stop_requested.store(true, std::memory_order_release);
    out.retiring_voices.push_back(v);
  };

  std::unordered_set<uint64_t> wanted_entities;
  for (const DesiredSource& d : desired) {
    wanted_entities.insert(d.entity);
    // For a new entity the lookup inserts a null pointer, which is then filled through this
    // reference.
    VoicePtr& voice = out.entity_voices[d.entity];
    if (!voice) {
      voice = nalvo::runtime::make_output_audio_voice(d.asset, d.content_key, d.source, d.volume, d.loop, d.spatial, d.left,
                                                      d.right);
    } else {
      nalvo::runtime::update_output_audio_voice(out, voice, d.asset, d.content_key, d.source, d.volume, d.loop, d.spatial,
                                                d.left, d.right);
    }
  }
  for (auto it = out.entity_voices.begin(); it != out.entity_voices.end();) {
    if (wanted_entities.count(it->first) == 0) {
      stop(it->second);
      it = out.entity_voices.erase(it);
    } else {
      ++it;
    }
  }

  std::unordered_set<std::string> wanted_loops;
  for (const auto& [key, d] : loops) {
    wanted_loops.insert(key);
    VoicePtr& voice = out.loop_voices[key];
    if (!voice) {
      voice = nalvo::runtime::make_output_audio_voice(d.asset, d.content_key, d.source, d.volume, true, false, 1.0f, 1.0f);
    } else {
      nalvo::runtime::update_output_audio_voice(out, voice, d.asset, d.content_key, d.source, d.volume, true, false, 1.0f,
                                                1.0f);
    }
  }
  for (auto it = out.loop_voices.begin(); it != out.loop_voices.end();) {
    if (wanted_loops.count(it->first) == 0) {
      stop(it->second);
      it = out.loop_voices.erase(it);
    } else {
      ++it;
    }
  }
  for (VoicePtr& v : new_one_shots) out.one_shot_voices.push_back(std::move(v));
  // Must come last, so that the snapshot holds all of this frame's additions and removals.
  nalvo::runtime::publish_audio_output_snapshot(out);
}

void AudioVoiceSync::clear() {
  nalvo::runtime::clear_audio_output(output);
  pending_one_shots.clear();
  loop_requests.clear();
  audio_source_count = playing_audio_source_count = 0;
}

size_t AudioVoiceSync::live_voice_count() const {
  return output.entity_voices.size() + output.loop_voices.size() + output.one_shot_voices.size() +
         output.retiring_voices.size();
}

}  // namespace nalvo::render
