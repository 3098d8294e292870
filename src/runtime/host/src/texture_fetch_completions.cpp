// The texture fetcher's answers: an artifact's metadata noted before its download, whether a
// download can be left to another fetch, and the downloaded bytes of a texture artifact or a
// plain cooked texture blob. Each takes the runtime state lock itself; downloaded artifacts are
// copied once into a recycled staging buffer before the lock is taken.

#include <cmath>

#include "nalvo/host/asset_fetch_completions.h"
#include "nalvo/host/texture_requests.h"
#include "nalvo/streaming/decode_workers.h"
#include "nalvo/streaming/texture_artifact.h"
#include "nalvo/trace/performance_trace.h"
#include "render_material.h"
#include "representation_requests.h"
#include "texture_cache.h"

namespace nalvo::runtime {
namespace {

using nalvo::render::TextureCacheKey;

std::uint32_t semantic_of(const char* usage) {
  return static_cast<std::uint32_t>(nalvo::render::texture_artifact_semantic_from_name(usage != nullptr ? usage : ""));
}

// The completion applies to a request under way for this content of a texture the world holds.
bool request_matches_locked(const RuntimeAppState& s, const TextureKey& key, std::uint64_t hash) {
  auto flight = s.assets.texture_requests_in_flight.find(key);
  if (flight == s.assets.texture_requests_in_flight.end() || (flight->second != 0 && flight->second != hash)) return false;
  const CookedAssetBlob* blob = s.world.asset(StableAssetId{key.asset});
  return blob != nullptr && blob->kind == AssetKind::Texture && (blob->content_hash == 0 || blob->content_hash == hash);
}

void adopt_hash_locked(AssetCaches& a, const TextureKey& key, std::uint64_t hash) {
  a.texture_requests_in_flight[key] = hash;
  a.texture_uploads.request_hashes[key] = hash;
}

void end_request_locked(AssetCaches& a, const TextureKey& key) {
  a.texture_requests_in_flight.erase(key);
  a.texture_request_recipe_keys.erase(key);
  a.texture_request_dimensions.erase(key);
}

std::uint32_t held_dimension(const AssetCaches& a, const TextureKey& key) {
  auto demand = a.texture_demand_states.find(key);
  return demand == a.texture_demand_states.end() ? 64 : demand->second.current;
}

}  // namespace

int sokol_renderer_note_texture_artifact_metadata(const char* asset_id, const char* content_hash, const char* usage,
                                                  float red, float green, float blue, float alpha,
                                                  std::uint32_t maximum_dimension, bool final) {
  const std::uint64_t asset = parse_decimal_id(asset_id), hash = parse_decimal_id(content_hash);
  const std::array<float, 4> color{red, green, blue, alpha};
  if (asset == 0 || hash == 0) return 0;
  for (float c : color) {
    if (!std::isfinite(c) || c < 0.0f || c > 1.0f) return 0;
  }
  const TextureKey key{asset, semantic_of(usage)};
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  if (!request_matches_locked(s, key, hash)) return 0;
  adopt_hash_locked(a, key, hash);
  const TextureCacheKey cache{hash, key.semantic};
  a.pending_texture_average_fallbacks.push_back({key, cache, color});

  auto& [native_hash, native] = a.texture_uploads.native_maximum[key];
  if (native_hash != hash) {
    native_hash = hash;
    native = 0;
  }
  auto requested = a.texture_request_dimensions.find(key);
  const std::uint32_t asked = requested == a.texture_request_dimensions.end() ? maximum_dimension : requested->second;
  native = update_texture_native_maximum_dimension(native, asked, maximum_dimension, final);

  int result = 1;
  const nalvo::render::RendererTextures& textures = nalvo::render::renderer_textures();
  if (auto gpu = textures.cache.find(cache);
      gpu != textures.cache.end() &&
      texture_artifact_satisfies_demand(held_dimension(a, key), gpu->second.larger_side(), native)) {
    end_request_locked(a, key);
    a.texture_fetch_failures.erase(key);
    a.texture_uploads.retries.erase(key);
    result = 2;
  }
  s.view_state_dirty = true;
  return result;
}

int sokol_renderer_coalesce_texture_artifact_fetch(const char* asset_id, const char* content_hash, const char* usage,
                                                   const char* recipe_key) {
  const std::uint64_t asset = parse_decimal_id(asset_id), hash = parse_decimal_id(content_hash);
  if (asset == 0 || hash == 0) return 0;
  const TextureKey key{asset, semantic_of(usage)};
  const std::string recipe = recipe_key != nullptr ? recipe_key : "";
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  if (!request_matches_locked(s, key, hash)) return 0;
  adopt_hash_locked(a, key, hash);
  a.texture_request_recipe_keys[key] = recipe;
  s.view_state_dirty = true;

  const nalvo::render::RendererTextures& textures = nalvo::render::renderer_textures();
  if (auto gpu = textures.cache.find(TextureCacheKey{hash, key.semantic}); gpu != textures.cache.end()) {
    auto native = a.texture_uploads.native_maximum.find(key);
    const std::uint32_t known =
        native != a.texture_uploads.native_maximum.end() && native->second.first == hash ? native->second.second : 0;
    if (texture_artifact_satisfies_demand(held_dimension(a, key), gpu->second.larger_side(), known)) {
      end_request_locked(a, key);
      a.texture_fetch_failures.erase(key);
      return 2;
    }
  }
  for (const auto& [other, other_hash] : a.texture_requests_in_flight) {
    if (other.asset == key.asset || other.semantic != key.semantic || other_hash != hash) continue;
    auto other_recipe = a.texture_request_recipe_keys.find(other);
    if (other_recipe != a.texture_request_recipe_keys.end() && other_recipe->second == recipe) return 1;
  }
  DecodeWorkerPool& pool = decode_worker_pool();
  auto guard = pool.lock();
  return pool.texture_identity_active_locked(TextureDecodeIdentity{hash, key.semantic, recipe}) ? 1 : 0;
}

void sokol_renderer_complete_texture_artifact_fetch(const char* asset_id, const char* content_hash, const char* usage,
                                                    const char* recipe_key, bool final, const void* bytes,
                                                    std::size_t size) {
  const std::uint64_t asset = parse_decimal_id(asset_id), hash = parse_decimal_id(content_hash);
  const TextureKey key{asset, semantic_of(usage)};
  const std::string recipe = recipe_key != nullptr ? recipe_key : "";
  if (bytes == nullptr) size = 0;
  PerformanceTraceRecorder& trace = performance_trace_recorder();
  trace.flow_end("assets", "Texture fetch", asset);
  trace.counter("assets", "Texture artifact download bytes", static_cast<double>(size));
  DecodeWorkerPool& pool = decode_worker_pool();
  // An artifact larger than the decode queue takes is refused below; it is not worth a copy.
  std::vector<std::uint8_t> staged;
  if (size != 0 && size <= kPendingTextureMaxBytes) {
    staged = pool.stage_texture_artifact_bytes({static_cast<const std::uint8_t*>(bytes), size});
  }

  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  if (!a.texture_requests_in_flight.contains(key)) return;
  if (asset == 0 || hash == 0 || size == 0 || !request_matches_locked(s, key, hash)) {
    end_request_locked(a, key);
    mark_texture_fetch_failed_locked(s, key, hash);
    if (!staged.empty()) pool.recycle_texture_staging(std::move(staged));
    return;
  }
  TextureDecodeWorkItem item;
  item.asset = *s.world.asset(StableAssetId{asset});
  item.asset.content_hash = hash;
  adopt_hash_locked(a, key, hash);
  a.texture_request_recipe_keys[key] = recipe;
  item.semantic = key.semantic;
  item.recipe_key = recipe;
  item.final = final;
  item.artifact_bytes = std::move(staged);
  const bool oversized = size > kPendingTextureMaxBytes;
  const TextureEnqueueOutcome outcome =
      oversized ? TextureEnqueueOutcome::Refused : pool.enqueue_downloaded_texture_artifact(std::move(item));
  if (outcome == TextureEnqueueOutcome::Refused) {
    finish_texture_artifact_requests_locked(s, hash, key.semantic, recipe, false);
  }
  s.view_state_dirty = true;
}

void sokol_renderer_complete_texture_blob_fetch(const char* asset_id, const char* content_hash,
                                                std::uint64_t uncompressed_size, const void* bytes, std::size_t size) {
  const std::uint64_t asset = parse_decimal_id(asset_id), hash = parse_decimal_id(content_hash);
  PerformanceTraceRecorder& trace = performance_trace_recorder();
  trace.flow_end("assets", "Texture fetch", asset);
  trace.counter("assets", "Texture fetch bytes", static_cast<double>(bytes != nullptr ? size : 0));
  std::vector<std::uint8_t> payload = copy_fetched_bytes(static_cast<const std::uint8_t*>(bytes), size);
  const TextureKey key{asset, static_cast<std::uint32_t>(nalvo::render::TextureArtifactSemantic::Color)};

  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  auto flight = a.texture_requests_in_flight.find(key);
  if (flight == a.texture_requests_in_flight.end()) return;
  // An answer for other content than the request already learned belongs to another request.
  if (flight->second != 0 && flight->second != hash) return;
  const CookedAssetBlob* blob = s.world.asset(StableAssetId{asset});
  const bool usable = blob != nullptr && blob->kind == AssetKind::Texture &&
                      (blob->content_hash == 0 || blob->content_hash == hash) && asset != 0 && hash != 0 &&
                      uncompressed_size != 0 && !payload.empty();
  if (usable) {
    CookedAssetBlob record = *blob;
    record.content_hash = hash;
    record.uncompressed_size = uncompressed_size;
    record.compressed_size = payload.size();
    record.compressed_payload = std::move(payload);
    if (s.world.set_asset_content_metadata(StableAssetId{asset}, hash, uncompressed_size, record.compressed_size)) {
      a.texture_uploads.request_hashes[key] = hash;
      flight->second = hash;
      if (decode_worker_pool().enqueue_texture_decode_work(std::move(record), key.semantic, true) ==
          TextureEnqueueOutcome::Refused) {
        finish_texture_artifact_requests_locked(s, hash, key.semantic, {}, false);
      }
      s.view_state_dirty = true;
      return;
    }
  }
  end_request_locked(a, key);
  mark_texture_fetch_failed_locked(s, key, hash);
}

}  // namespace nalvo::runtime
