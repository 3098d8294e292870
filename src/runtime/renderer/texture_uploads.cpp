/*
 * Moves decoded textures through a pending table into the GPU cache and keeps the retry table in
 * step with the outcome. accept_completed_texture_decode fills the table, upload_pending_textures
 * drains it within a frame budget, and reissue_due_texture_requests asks again for entries whose
 * time has come. Pixel buffers of rejected, replaced and uploaded decodes go back to the services
 * for reuse.
 */
#include "texture_uploads.h"

#include <algorithm>
#include <cstdio>

#include "frame_timing.h"
#include "nalvo/streaming/texture_artifact.h"

namespace nalvo::render {
namespace {

using nalvo::runtime::texture_artifact_satisfies_demand;
using nalvo::runtime::update_texture_native_maximum_dimension;

constexpr uint32_t kUploadsPerFrame = 8;
constexpr uint64_t kPixelBytesPerFrame = 8ull << 20;
constexpr uint32_t kMaxRetryAttempts = 16;
// Stands in for a demand that was never recorded, and is the size asked for on a retry.
constexpr uint32_t kDefaultDemand = 64;

// The world still shows this version of the texture.
bool current_in_world(TextureUploadServices& services, uint64_t asset, uint64_t content_hash) {
  std::optional<uint64_t> hash = services.texture_asset_content_hash(asset);
  // A hash of 0 means the world names no version, so a decode with any content hash is accepted.
  return hash && (*hash == 0 || *hash == content_hash);
}

template <typename Map, typename Key, typename Value>
Value value_or(const Map& map, const Key& key, Value fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

}  // namespace

std::chrono::milliseconds texture_retry_delay(uint32_t attempts) {
  // The exponent stops at 6, so the delays run 75, 150, 300 ms and so on up to 4800 ms, and the
  // shift cannot overflow however large attempts is.
  return std::chrono::milliseconds(75) * (1u << std::min<uint32_t>(attempts, 6));
}

void accept_completed_texture_decode(TextureUploadTables& tables, TextureUploadServices& services,
                                     CompletedTextureDecode decode) {
  const TextureRequestKey key = decode.request;
  if (!decode.texture || !current_in_world(services, key.asset, decode.content_hash)) {
    services.finish_texture_requests(decode.content_hash, key.semantic, decode.content_key, false);
    if (decode.texture) services.recycle_texture_staging(std::move(decode.texture->pixels));
    return;
  }
  tables.in_flight.erase(key);
  tables.request_hashes[key] = decode.content_hash;
  tables.request_content_keys[key] = decode.content_key;
  auto [it, inserted] = tables.pending_uploads.try_emplace(key);
  // A decode still waiting for the same request is superseded, so its pixel buffer is handed back
  // before the entry is overwritten.
  if (!inserted && it->second.texture) services.recycle_texture_staging(std::move(it->second.texture->pixels));
  it->second = std::move(decode);
}

void reissue_due_texture_requests(TextureUploadTables& tables, TextureUploadServices& services,
                                  std::chrono::steady_clock::time_point now) {
  for (const auto& [key, retry] : tables.retries) {
    // Nothing here changes the entry. A later upload either erases it or sets a new due time.
    if (retry.due <= now) services.request_texture(key.asset, key.semantic, kDefaultDemand);
  }
}

TextureUploadFrameResult upload_pending_textures(TextureUploadTables& tables, RendererTextures& textures,
                                                 TextureUploadServices& services, uint64_t frame,
                                                 std::chrono::steady_clock::time_point now) {
  TextureUploadFrameResult result;
  for (auto it = tables.pending_uploads.begin();
       it != tables.pending_uploads.end() && result.uploaded < kUploadsPerFrame;) {
    // The size is read before the decode is moved out, because the pixel buffer is given away
    // before the byte count is added up.
    const uint64_t bytes = it->second.texture ? it->second.texture->pixels.size() : 0;
    // The first upload of a frame may be of any size; later ones stay within the budget.
    if (result.uploaded > 0 && result.pixel_bytes + bytes > kPixelBytesPerFrame) break;
    CompletedTextureDecode item = std::move(it->second);
    it = tables.pending_uploads.erase(it);
    const TextureRequestKey key = item.request;
    // The world may have changed since the decode was accepted, so its version is checked again.
    // Dropped and failed items do not count towards the eight uploads.
    if (!item.texture || !current_in_world(services, key.asset, item.content_hash)) {
      services.finish_texture_requests(item.content_hash, key.semantic, item.content_key, false);
      if (item.texture) services.recycle_texture_staging(std::move(item.texture->pixels));
      continue;
    }
    DecodedTexture& texture = *item.texture;
    const TextureUploadOutcome outcome = textures.upload(texture, key.asset, item.content_hash, key.semantic, frame);
    // The pixels are returned whatever the outcome. Only the dimensions, mips and earlier byte
    // count are used from here on.
    services.recycle_texture_staging(std::move(texture.pixels));
    if (outcome != TextureUploadOutcome::Uploaded) {
      services.finish_texture_requests(item.content_hash, key.semantic, item.content_key, false);
      ++result.failed;
      continue;
    }
    ++result.uploaded;
    result.pixel_bytes += bytes;
    services.finish_texture_requests(item.content_hash, key.semantic, item.content_key, true);

    const uint32_t larger_side = std::max(texture.width, texture.height);
    auto& [native_hash, native] = tables.native_maximum[key];
    // A size learnt for other content says nothing about this one, so a changed hash resets it to
    // 0. Both names refer to the table entry, so assigning them updates the table.
    if (native_hash != item.content_hash) {
      native_hash = item.content_hash;
      native = 0;
    }
    const uint32_t desired = value_or(tables.desired_dimension, key, larger_side);
    native = update_texture_native_maximum_dimension(native, desired, larger_side, item.final_tier);
    const uint32_t demand = value_or(tables.recorded_demand, key, kDefaultDemand);
    const auto cached = textures.cache.find(TextureCacheKey{item.content_hash, key.semantic});
    const uint32_t cached_side = cached == textures.cache.end() ? 0 : cached->second.larger_side();
    const bool desired_ready = item.final_tier && texture_artifact_satisfies_demand(demand, cached_side, native);
    if (desired_ready) {
      tables.retries.erase(key);
    } else {
      TextureRetryState& retry = tables.retries[key];
      // The delay uses the count before it is raised, so the first unsatisfied upload waits 75 ms
      // and the second 150 ms.
      retry.due = now + texture_retry_delay(retry.attempts);
      retry.attempts = std::min(retry.attempts + 1, kMaxRetryAttempts);
    }
    if (tables.drop_cpu_payload_after_upload) services.clear_asset_payload(key.asset, item.content_hash);
    if (runtime_logs_enabled()) {
      std::fprintf(stderr, "[gpu-texture] uploaded asset=%llu hash=%llu size=%ux%u mips=%zu bytes=%llu final=%d desired-ready=%d\n",
                   static_cast<unsigned long long>(key.asset), static_cast<unsigned long long>(item.content_hash),
                   texture.width, texture.height, texture.mips.size(), static_cast<unsigned long long>(bytes),
                   item.final_tier ? 1 : 0, desired_ready ? 1 : 0);
    }
  }
  return result;
}

}  // namespace nalvo::render
