/*
 * Joins the asset fetchers and the runtime in both directions. One function hands out the
 * runtime's completions, the other puts the fetchers' start functions into the renderer's
 * callbacks, so a request leaves through a callback and its answer comes back through a
 * completion.
 */
#include "nalvo/host/native_fetchers.h"

#include "audio_sources.h"
#include "mesh_requests.h"
#include "nalvo/host/asset_fetch_completions.h"

namespace nalvo::runtime {

CookedFetchCompletions runtime_fetch_completions() {
  CookedFetchCompletions c;
  c.mesh = sokol_renderer_complete_mesh_fetch;
  c.mesh_blob = sokol_renderer_complete_mesh_blob_fetch;
  c.resolve_mesh = sokol_renderer_resolve_mesh_artifact;
  c.collision = sokol_renderer_complete_collision_artifact_fetch;
  c.texture_blob = sokol_renderer_complete_texture_blob_fetch;
  c.note_texture = sokol_renderer_note_texture_artifact_metadata;
  c.coalesce_texture = sokol_renderer_coalesce_texture_artifact_fetch;
  c.texture_artifact = sokol_renderer_complete_texture_artifact_fetch;
  c.font_blob = sokol_renderer_complete_font_blob_fetch;
  // Flattens the answer into plain arguments. Many neighbours are numbers, so a swapped pair could
  // compile unnoticed; keep the order of the declaration. The text pointers belong to the answer
  // and must not be used once it is gone.
  c.sound = [](const char* id, const char* hash, const SoundArtifactAnswer& a) {
    const RepresentationAudioFacts& f = a.audio;
    sokol_renderer_complete_sound_artifact_fetch(id, hash, a.uncompressed_size, a.content_url.c_str(), a.content_key.c_str(),
                                                 a.download_size, f.sample_rate, f.channels, f.frame_count,
                                                 f.packet_duration_frames, f.pre_skip_frames, f.end_trim_frames,
                                                 f.seek_preroll_frames, f.has_loop, f.loop_start_frame, f.loop_end_frame,
                                                 a.seek_index_text.c_str());
  };
  return c;
}

// Sets just these six callbacks; the others keep their values.
void install_native_fetchers(SokolRendererCallbacks& callbacks, const CookedAssetFetchers& fetchers) {
  callbacks.fetch_mesh = fetchers.fetcher(AssetFetchKind::Mesh);
  callbacks.fetch_collision = fetchers.fetcher(AssetFetchKind::Collision);
  callbacks.fetch_sound = fetchers.fetcher(AssetFetchKind::Sound);
  callbacks.fetch_content_range = fetchers.range_fetcher();
  callbacks.fetch_texture = fetchers.fetcher(AssetFetchKind::Texture);
  callbacks.fetch_font = fetchers.fetcher(AssetFetchKind::Font);
}

}  // namespace nalvo::runtime
