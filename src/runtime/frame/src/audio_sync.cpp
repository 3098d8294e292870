// The frame's sound: the scripts' sound requests taken in, and every enabled entity's audio
// source turned into a wanted voice (spatialised against the active camera) for the voice
// sync, with the sounds the asset streaming has loaded as sample sources.
#include "audio_sources.h"
#include "audio_voice_sync.h"
#include "free_camera.h"
#include "frame_snapshot.h"
#include "renderer_state.h"
#include "vector_math.h"

namespace nalvo::frame {

using nalvo::render::AudioVoiceSync;
using nalvo::render::DesiredSource;

void sync_audio_output_locked(RuntimeAppState& s) {
  using namespace nalvo::render::vmath;
  AudioVoiceSync& out = nalvo::render::audio_output();
  std::vector<nalvo::render::SoundRequest> requests;
  for (const nalvo::runtime::SoundRequest& r : s.assets.sound_requests) {
    requests.push_back({r.asset_id.value, r.volume, r.key, r.loop, r.playing});
  }
  s.assets.sound_requests.clear();
  out.take_requests(requests);

  const nalvo::render::CameraView camera = nalvo::runtime::active_camera_locked(s);
  const nalvo::render::Vec3 forward = normalize(camera.target - camera.eye);
  nalvo::render::Vec3 right = cross(forward, camera.up);
  right = length(right) <= 1e-6f ? nalvo::render::Vec3{1, 0, 0} : normalize(right);
  // A sound's playable source, asked for (and shared by assets of the same content) on first use.
  auto source_for = [&](uint64_t asset) {
    AudioVoiceSync::Source source;
    if (std::shared_ptr<const AudioSampleSource> playable = nalvo::runtime::audio_source_for_asset_locked(s, StableAssetId{asset})) {
      auto found = s.assets.audio_cache.find(StableAssetId{asset});
      source = {std::move(playable), found != s.assets.audio_cache.end() ? found->second.content_hash : 0};
    }
    return source;
  };

  const bool simulation = s.world.simulation_enabled();
  const RuntimeRegistry& registry = s.world.registry();
  std::vector<DesiredSource> desired;
  out.audio_source_count = out.playing_audio_source_count = 0;
  for (StableEntityId id : registry.entity_ids()) {
    if (!registry.enabled_in_hierarchy(id)) continue;
    std::optional<AudioSource> a = registry.audio_source(id);
    if (!a) continue;
    ++out.audio_source_count;
    if (!a->playing) continue;
    ++out.playing_audio_source_count;
    if (!simulation || a->volume <= 0) continue;
    AudioVoiceSync::Source source = source_for(a->asset_id.value);
    if (!source.source) continue;
    DesiredSource d;
    d.entity = id.value;
    d.asset = a->asset_id.value;
    d.content_key = source.content_key;
    d.source = source.source;
    d.loop = a->loop;
    d.volume = a->volume;
    std::optional<RuntimeTransform> pose = s.world.world_transform(id);
    if (a->spatial && pose) {
      const nalvo::runtime::AudioSpatialMix mix = nalvo::runtime::calculate_audio_spatial_mix(
          {pose->translation[0], pose->translation[1], pose->translation[2]}, {camera.eye.x, camera.eye.y, camera.eye.z},
          {right.x, right.y, right.z}, a->min_distance, a->max_distance);
      d.volume = a->volume * mix.gain;
      d.left = mix.left;
      d.right = mix.right;
      d.spatial = true;
    }
    desired.push_back(d);
  }
  out.sync(desired, simulation, nalvo::render::renderer_state().audio_initialized, source_for);
}

}  // namespace nalvo::frame
