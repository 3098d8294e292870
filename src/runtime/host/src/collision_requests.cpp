/*
 * Gets physics mesh artifacts for the mesh colliders in the world. Each visit by
 * request_mesh_colliders_locked picks the assets that are due and starts fetches, from a ready
 * representation or through the installed fetcher. The completion entry hands the bytes to the
 * world, records success or a retry time, and starts another visit to use the freed slot.
 * In-flight, resolved and failed records are keyed by asset and carry a content hash, and the
 * state mutex guards them.
 */
#include "collision_requests.h"

#include <algorithm>
#include <iostream>

#include "nalvo/host/asset_fetch_completions.h"
#include "nalvo/trace/performance_trace.h"
#include "representation_requests.h"

namespace nalvo::runtime {
namespace {

// Whether the asset's collider must be fetched now; applies an artifact the world already
// holds on the way.
bool collider_due_locked(RuntimeAppState& s, StableAssetId asset_id, const CookedAssetBlob& asset, SteadyTime now) {
  // Each record counts only for the hash it was made with, so changed content is due at once, even
  // if the old content was resolved or is waiting for a retry.
  AssetCaches& a = s.assets;
  const std::uint64_t hash = asset.content_hash;
  if (auto r = a.resolved_collision_hashes.find(asset_id); r != a.resolved_collision_hashes.end() && r->second == hash) {
    return false;
  }
  if (auto f = a.collision_fetches_in_flight.find(asset_id);
      f != a.collision_fetches_in_flight.end() && f->second == hash) {
    return false;
  }
  if (auto f = a.collision_fetch_failures.find(asset_id);
      f != a.collision_fetch_failures.end() && f->second.content_hash == hash && now < f->second.retry_at) {
    return false;
  }
  if (s.world.has_mesh_collider_artifact(asset_id, hash)) {
    // The physics system keeps the artifact; the bodies are rebuilt from it without a fetch.
    std::string error;
    // Empty bytes ask the world to use the artifact it already holds. If that fails, the asset
    // falls through to a normal fetch.
    if (s.world.set_mesh_collider_artifact(asset_id, hash, {}, &error)) {
      a.resolved_collision_hashes[asset_id] = hash;
      return false;
    }
  }
  return true;
}

// Tries a ready representation first and falls back to the service path when there is none or its
// fetch does not start.
void fetch_collider_locked(RuntimeAppState& s, StableAssetId asset_id, const CookedAssetBlob& asset) {
  AssetCaches& a = s.assets;
  const std::uint64_t hash = asset.content_hash;
  if (auto ready = ready_runtime_representation_locked(s, asset, "collision")) {
    // Entered before the fetch starts, because the completion ignores an answer that has no
    // matching entry.
    a.collision_fetches_in_flight[asset_id] = hash;
    const bool started = fetch_runtime_representation_bytes_locked(
        s, *ready, [asset = asset_id.value, hash](std::vector<std::uint8_t> bytes) {
          const std::string id_text = std::to_string(asset);
          const std::string hash_text = std::to_string(hash);
          sokol_renderer_complete_collision_artifact_fetch(id_text.c_str(), hash_text.c_str(), bytes.data(),
                                                           bytes.size());
        });
    if (started) return;
    a.collision_fetches_in_flight.erase(asset_id);
  }
  const std::string path = collision_request_path(asset, s.workspace);
  a.collision_fetches_in_flight[asset_id] = hash;
  if (a.fetchers.collision) {
    a.fetchers.collision(asset_id.value, hash, path);
  } else {
    // With no fetcher installed the request counts as failed, which makes the next try wait
    // instead of repeating on every visit.
    a.collision_fetches_in_flight.erase(asset_id);
    mark_collision_fetch_failed_locked(s, asset_id, hash);
  }
}

}  // namespace

// Zero hashes and an empty workspace are left out. Asset 7 with content hash 42 and workspace
// "dev" ends in "assetId=7&contentHash=42&workspace=dev".
std::string collision_request_path(const CookedAssetBlob& asset, const std::string& workspace) {
  std::string path = "/api/asset-representations?assetKind=mesh&usage=collision&assetId=";
  path += std::to_string(asset.asset_id.value);
  if (asset.content_hash != 0) path += "&contentHash=" + std::to_string(asset.content_hash);
  if (asset.source_recipe_hash != 0) path += "&sourceRecipeHash=" + std::to_string(asset.source_recipe_hash);
  if (asset.dependency_generation != 0) {
    path += "&dependencyGeneration=" + std::to_string(asset.dependency_generation);
  }
  if (!workspace.empty()) path += "&workspace=" + workspace;
  return path;
}

void request_mesh_colliders_locked(RuntimeAppState& s) {
  if (s.world.all_mesh_colliders_resolved()) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  // Gather first: a fetcher may answer before this visit ends, and the world's view must not
  // change under it.
  std::vector<StableAssetId> colliders;
  const auto& registry = s.world.registry().entt_registry();
  registry.view<MeshCollider, RigidBody>().each([&](const MeshCollider& collider, const RigidBody& body) {
    // Bodies sharing a mesh add it more than once. The repeat is skipped later, since the first
    // turn leaves an in-flight record or a retry time.
    if (collider.asset_id.value != 0 && body.body_type != 1) colliders.push_back(collider.asset_id);
  });
  for (StableAssetId asset_id : colliders) {
    // Checked before each asset, as every started fetch takes a slot; what is left over waits for
    // a later visit.
    if (s.assets.collision_fetches_in_flight.size() >= kMaxCollisionFetchesInFlight) return;
    const CookedAssetBlob* asset = s.world.asset(asset_id);
    if (asset == nullptr || asset->kind != AssetKind::Mesh) continue;
    if (!collider_due_locked(s, asset_id, *asset, now)) continue;
    // The fetch may reach the world's asset table; work from a copy.
    const CookedAssetBlob copy = *asset;
    fetch_collider_locked(s, asset_id, copy);
  }
}

// Sets the next retry time. Failures of the same content wait 250, 500, 1000, 2000 and then 4000
// ms; a different hash starts again at 250 ms.
void mark_collision_fetch_failed_locked(RuntimeAppState& s, StableAssetId asset, std::uint64_t content_hash) {
  CollisionFetchFailure& failure = s.assets.collision_fetch_failures[asset];
  if (failure.content_hash == content_hash && failure.attempts > 0) {
    failure.attempts = std::min<std::uint32_t>(failure.attempts + 1, 8);
  } else {
    failure.content_hash = content_hash;
    failure.attempts = 1;
  }
  const std::uint32_t doublings = std::min<std::uint32_t>(failure.attempts - 1, 4);
  failure.retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(250) * (1u << doublings);
}

void mark_startup_physics_ready_locked(RuntimeAppState& s) {
  // Only the first call records the time, so later completions cannot move it.
  if (s.physics_ready_at) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  s.physics_ready_at = now;
  const std::int64_t elapsed = elapsed_since_stream_start_ns(s, now);
  if (runtime_logs_enabled() && elapsed >= 0) {
    std::cerr << "[startup-budget] physics-ready=" << elapsed / 1000000 << "ms\n";
  }
}

void sokol_renderer_complete_collision_artifact_fetch(const char* asset_id, const char* content_hash,
                                                      const std::uint8_t* bytes, std::size_t length) {
  const StableAssetId asset{parse_decimal_id(asset_id)};
  const std::uint64_t hash = parse_decimal_id(content_hash);
  // The bytes are copied before the lock is taken, which keeps the time under the mutex short.
  const std::vector<std::uint8_t> artifact = copy_fetched_bytes(bytes, length);
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  auto in_flight = a.collision_fetches_in_flight.find(asset);
  // An answer must match the hash being waited for: with 42 in flight, one for 41 is dropped and
  // the entry for 42 stays. An entry of 0 accepts whichever hash arrives.
  if (in_flight == a.collision_fetches_in_flight.end() || (in_flight->second != 0 && in_flight->second != hash)) {
    return;
  }
  // Removed before the visits below, so that they see the free slot.
  a.collision_fetches_in_flight.erase(in_flight);
  // A zero hash or an empty body is how a failed fetch is reported here.
  if (hash == 0 || artifact.empty()) {
    mark_collision_fetch_failed_locked(s, asset, hash);
    request_mesh_colliders_locked(s);
    return;
  }
  bool metadata_recorded = false;
  // An asset without a hash learns it from the answer. Left at 0, it would never equal the
  // resolved record and would be fetched again.
  if (const CookedAssetBlob* blob = s.world.asset(asset); blob != nullptr && blob->content_hash == 0) {
    s.world.set_asset_content_metadata(asset, hash, blob->uncompressed_size, artifact.size());
    metadata_recorded = true;
  }
  std::string error;
  if (s.world.set_mesh_collider_artifact(asset, hash, artifact, &error)) {
    a.resolved_collision_hashes[asset] = hash;
    a.collision_fetch_failures.erase(asset);
    performance_trace_recorder().counter("physics", "Static mesh artifact bytes", static_cast<double>(artifact.size()));
    request_mesh_colliders_locked(s);
    if (s.world.static_mesh_colliders_ready()) mark_startup_physics_ready_locked(s);
    if (metadata_recorded) s.view_state_dirty = true;
    return;
  }
  // An artifact the world rejects waits for its retry just like a failed download.
  mark_collision_fetch_failed_locked(s, asset, hash);
  if (!error.empty()) {
    std::cerr << "[physics-mesh] rejected asset=" << asset.value << " hash=" << hash << ": " << error << "\n";
  }
  request_mesh_colliders_locked(s);
}

}  // namespace nalvo::runtime
