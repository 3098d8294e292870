/*
 * Takes a mesh from a draw lookup to a cache entry queued for upload. A lookup answers from the
 * cache or starts a request; the bytes come from the asset's own payload, a ready representation
 * or the mesh fetcher. The decoded result lands in mesh_cache, or in pending_mesh_replacements
 * while an older mesh is still shown. The requested, in-flight and failed maps hold a content hash
 * for each asset, so late answers for other content can be told apart and dropped. Assets with the
 * same representation key share one request: the first becomes its owner, the others wait and are
 * served by its result.
 */
#include "mesh_requests.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <iostream>

#include "nalvo/cooked/gpu_mesh_artifact.h"
#include "nalvo/streaming/decode_workers.h"
#include "nalvo/trace/performance_trace.h"
#include "renderer_state.h"
#include "representation_requests.h"
#include "retained_meshes.h"

namespace nalvo::runtime {
namespace {

constexpr std::size_t kLargeSceneMeshAssets = 64;
// The log prints whole milliseconds, rounded down: 300,999,999 ns prints as 300ms and passes,
// 301,000,000 ns prints as 301ms and misses.
constexpr std::int64_t kFirstVisualBudgetNs = 301'000'000;

std::uint64_t frame_counter() { return nalvo::render::renderer_state().renderer_frame_index; }

nalvo::render::RetainedMeshKey retained_key(StableAssetId asset, const MeshCacheEntry& entry) {
  return nalvo::render::RetainedMeshKey::make(asset.value, entry.content_hash, entry.representation_key);
}

// Whether the renderer holds a drawable GPU buffer for the entry.
bool retained_buffer_valid(StableAssetId asset, const MeshCacheEntry& entry, bool need_elements) {
  // The key is made of asset id, content hash and representation key, so all three must match what
  // the renderer stored. need_elements also asks for a non-zero index count.
  const auto& records = nalvo::render::retained_meshes().records();
  auto found = records.find(retained_key(asset, entry));
  if (found == records.end() || found->second.vertex_buffer.id == 0) return false;
  return !need_elements || found->second.index_count > 0;
}

MeshGeometryLookup entry_lookup(StableAssetId asset, const MeshCacheEntry& entry) {
  MeshGeometryLookup lookup;
  lookup.content_hash = entry.content_hash;
  lookup.geometry = entry.geometry;
  lookup.draw_metadata = entry.draw_metadata;
  // The entry's own flag is not enough: if the renderer no longer holds the buffer, the lookup
  // goes back to loading although the entry is still marked ready.
  lookup.ready = entry.ready && retained_buffer_valid(asset, entry, true);
  lookup.loading = !lookup.ready;
  return lookup;
}

MeshGeometryLookup loading_lookup() {
  MeshGeometryLookup lookup;
  lookup.loading = true;
  return lookup;
}

// The failure is kept with its hash, so only that content is held back: a failure for hash 7 does
// not stop a request for hash 8. The in-flight entry is left alone; callers that have one erase it
// themselves.
void mark_mesh_failed_locked(RuntimeAppState& s, StableAssetId asset, std::uint64_t hash) {
  s.assets.requested_mesh_hashes.erase(asset);
  s.assets.failed_mesh_hashes[asset] = hash;
  s.view_state_dirty = true;
}

void forget_mesh_request_locked(RuntimeAppState& s, StableAssetId asset) {
  s.assets.requested_mesh_hashes.erase(asset);
  s.assets.mesh_fetches_in_flight.erase(asset);
}

// Walks the whole cache, so an asset can reuse content that came in under another id. Callers pass
// a non-zero hash, since zero stands for unknown content and would match unrelated entries.
const MeshCacheEntry* resident_by_content_hash(const AssetCaches& a, std::uint64_t hash) {
  for (const auto& [id, entry] : a.mesh_cache) {
    if (entry.content_hash == hash && entry.draw_metadata && entry.ready) return &entry;
  }
  return nullptr;
}

void record_first_visual_request_locked(RuntimeAppState& s) {
  // The time is set once and even with logs off; later calls return here.
  if (s.first_visual_request_at) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  s.first_visual_request_at = now;
  const std::int64_t elapsed = elapsed_since_stream_start_ns(s, now);
  if (runtime_logs_enabled() && elapsed >= 0) {
    std::cerr << "[startup-budget] first-visual-request=" << elapsed / 1000000 << "ms"
              << (elapsed < kFirstVisualBudgetNs ? " budget=pass" : " budget=miss") << "\n";
  }
}

void queue_mesh_upload_locked(RuntimeAppState& s, StableAssetId asset, std::uint64_t hash) {
  AssetCaches& a = s.assets;
  // The id set mirrors the queue so that an asset is queued once. The two have to change together,
  // as they do in clear_mesh_decode_requests_locked; an id left behind would block every later
  // upload of that asset.
  if (a.pending_mesh_upload_ids.count(asset)) return;
  // The start time and the scene size are taken when the queue goes from empty to filled, and then
  // hold for the whole batch. With the limit of 64, a world of 64 meshes is not large and one of
  // 65 is.
  if (a.pending_mesh_uploads.empty()) {
    a.mesh_upload_queue_oldest_at = std::chrono::steady_clock::now();
    a.mesh_upload_large_scene = s.world.asset_ids(AssetKind::Mesh).size() > kLargeSceneMeshAssets;
  }
  // The meshes the snapshot loader started early go first while start-up lasts.
  const bool priority = !s.first_visible_geometry_at && a.early_mesh_decode_ids.count(asset);
  if (priority) {
    // Pushing to the front turns the order of the early meshes round: 1 queued before 2 gives 2,
    // 1.
    a.pending_mesh_uploads.push_front({asset, hash});
  } else {
    a.pending_mesh_uploads.push_back({asset, hash});
  }
  a.pending_mesh_upload_ids.insert(asset);
}

void begin_mesh_fetch_trace(StableAssetId asset) {
  performance_trace_recorder().flow_begin("assets", "Mesh fetch", asset.value);
}

}  // namespace

// The prefixes keep a key and a URL with the same text apart.
std::string mesh_representation_identity(const std::string& content_key, const std::string& content_url) {
  if (!content_key.empty()) return "content:" + content_key;
  if (!content_url.empty()) return "url:" + content_url;
  return {};
}

// Empty while the asset has no ready render representation; start_mesh_decode_locked then starts
// the asset by itself, without sharing.
std::string immutable_mesh_representation_key_locked(RuntimeAppState& s, const CookedAssetBlob& blob) {
  auto ready = ready_runtime_representation_locked(s, blob, "render");
  if (!ready) return {};
  return mesh_representation_identity(ready->content_key, ready->content_url);
}

std::string mesh_request_path(const CookedAssetBlob& blob, std::string_view graphics_api, const std::string& workspace) {
  std::string path =
      "/api/asset-representations?assetKind=mesh&meshFeatureProfile=portable-world-lit-v2-named-animation&assetId=";
  // The literal above ends in "assetId=", so the id must be appended before anything else.
  path += std::to_string(blob.asset_id.value);
  path += "&meshIndexU32=1&meshNormalizedVertexFormats=1&meshHalfFloatVertexFormats=1&meshShaders=0";
  path += "&maximumVertexAttributes=6&maximumVertexStride=80&graphicsApi=";
  path += graphics_api;
  // Hashes and generations that are zero are left out of the path. A blob with content hash 9 and
  // the other two at zero adds only "&contentHash=9" here.
  if (blob.content_hash != 0) path += "&contentHash=" + std::to_string(blob.content_hash);
  if (blob.source_recipe_hash != 0) path += "&sourceRecipeHash=" + std::to_string(blob.source_recipe_hash);
  if (blob.dependency_generation != 0) path += "&dependencyGeneration=" + std::to_string(blob.dependency_generation);
  if (!workspace.empty()) path += "&workspace=" + workspace;
  return path;
}

const CookedAssetBlob* mesh_asset_metadata_locked(RuntimeAppState& s, StableAssetId asset) {
  // The world's asset wins over a detached one. An id that the world uses for another kind of
  // asset still falls through to the detached list. The pointer leads into shared state, so it
  // must not outlive the lock or a change to those assets.
  if (const CookedAssetBlob* blob = s.world.asset(asset); blob != nullptr && blob->kind == AssetKind::Mesh) return blob;
  for (const CookedAssetBlob& blob : s.assets.extra_mesh_assets) {
    if (blob.asset_id == asset) return &blob;
  }
  return nullptr;
}

// Takes the blob by value because its payload may be emptied or moved to the worker pool. Lookups
// call this again and again, so the checks below end the call if this very content is already
// decoded and waiting, has failed or is on its way. Other content passes: an asset that failed
// with hash 7 starts afresh with hash 8.
void start_mesh_decode_locked(RuntimeAppState& s, CookedAssetBlob blob) {
  AssetCaches& a = s.assets;
  const StableAssetId asset = blob.asset_id;
  const std::uint64_t hash = blob.content_hash;
  if (auto p = a.pending_mesh_replacements.find(asset); p != a.pending_mesh_replacements.end() && p->second.content_hash == hash) {
    return;
  }
  if (auto f = a.failed_mesh_hashes.find(asset); f != a.failed_mesh_hashes.end() && f->second == hash) return;
  if (auto r = a.requested_mesh_hashes.find(asset); r != a.requested_mesh_hashes.end() && r->second == hash) return;

  const std::string key = immutable_mesh_representation_key_locked(s, blob);
  if (!key.empty()) {
    // The binding leads from the asset back to its key; completing and clearing a request both
    // need it to find the owner and the waiters.
    a.mesh_representation_bindings[asset] = MeshRepresentationBinding{hash, key};
    for (const auto& [other, entry] : a.mesh_cache) {
      if (entry.representation_key != key || !entry.ready || !entry.draw_metadata) continue;
      if (!retained_buffer_valid(other, entry, false)) continue;
      // The copy brings the decoded data and the ready flag along, but carries this asset's own
      // hash, so the next lookup by hash finds it current.
      MeshCacheEntry copy = entry;
      copy.content_hash = hash;
      copy.project_id = s.project_id;
      copy.source_uri = blob.source_uri;
      copy.last_used_frame = frame_counter();
      // This inserts into the map the loop is walking; the function returns before the loop moves
      // on.
      a.mesh_cache[asset] = std::move(copy);
      a.pending_mesh_replacements.erase(asset);
      a.requested_mesh_hashes.erase(asset);
      a.mesh_fetches_in_flight.erase(asset);
      a.failed_mesh_hashes.erase(asset);
      s.view_state_dirty = true;
      return;
    }
    // One asset per key does the work. If asset 5 owns the key and asset 6 asks for the same one,
    // 6 joins the waiters and starts no fetch; the result for 5 then fills both. An owner that
    // asks again with the same hash passes both branches and starts its work again.
    const MeshGenerationIdentity self{asset, hash};
    auto owner = a.mesh_generation_owners.find(key);
    if (owner == a.mesh_generation_owners.end()) {
      a.mesh_generation_owners.emplace(key, self);
    } else if (!(owner->second == self)) {
      std::vector<MeshGenerationIdentity>& waiters = a.mesh_generation_waiters[key];
      if (std::find(waiters.begin(), waiters.end(), self) == waiters.end()) waiters.push_back(self);
      // A waiter counts as requested, which stops its next lookups at the check above, but not as
      // in flight, since the bytes arrive under the owner's id.
      a.requested_mesh_hashes[asset] = hash;
      a.mesh_fetches_in_flight.erase(asset);
      a.failed_mesh_hashes.erase(asset);
      return;
    }
  }

  // Recorded before any work starts, because complete_mesh_decode_locked drops a result whose hash
  // is not the requested one.
  a.requested_mesh_hashes[asset] = hash;
  a.failed_mesh_hashes.erase(asset);
  record_first_visual_request_locked(s);

  // An embedded payload in another format is dropped only if it can be fetched instead, which
  // takes both a known hash and a mesh fetcher. Without these it stays and is decoded below.
  if (!is_gpu_mesh_artifact(ByteSpan(blob.compressed_payload.data(), blob.compressed_payload.size())) && hash != 0 &&
      a.fetchers.mesh) {
    // Such meshes are always fetched as a representation.
    blob.compressed_payload.clear();
    blob.compressed_size = 0;
  }
  if (!blob.compressed_payload.empty()) {
    decode_worker_pool().enqueue_mesh_decode_work(std::move(blob));
    return;
  }
  if (auto ready = ready_runtime_representation_locked(s, blob, "render")) {
    a.mesh_fetches_in_flight[asset] = hash;
    begin_mesh_fetch_trace(asset);
    const std::uint64_t size = blob.uncompressed_size;
    // The completion takes decimal text and locks the state mutex itself. It therefore has to run
    // after this call: the caller already holds that mutex, and std::mutex cannot be locked twice
    // by one thread.
    const bool started = fetch_runtime_representation_bytes_locked(
        s, *ready, [id = asset.value, hash, size](std::vector<std::uint8_t> bytes) {
          const std::string id_text = std::to_string(id), hash_text = std::to_string(hash);
          sokol_renderer_complete_mesh_blob_fetch(id_text.c_str(), hash_text.c_str(), size, bytes.data(), bytes.size());
        });
    if (started) return;
    // Nothing was started, so the mark is taken back before the mesh fetcher gets its turn.
    a.mesh_fetches_in_flight.erase(asset);
  }
  if (!a.fetchers.mesh) {
    mark_mesh_failed_locked(s, asset, hash);
    return;
  }
  const std::string path = mesh_request_path(blob, graphics_api_name(a.representation_context.graphics_api), s.workspace);
  // Marked before the fetcher is called, since a blob answer that finds no in-flight entry is
  // ignored.
  a.mesh_fetches_in_flight[asset] = hash;
  begin_mesh_fetch_trace(asset);
  a.fetchers.mesh(asset.value, hash, path);
}

MeshGeometryLookup mesh_geometry_for_asset_locked(RuntimeAppState& s, StableAssetId asset, bool request) {
  AssetCaches& a = s.assets;
  const CookedAssetBlob* blob = mesh_asset_metadata_locked(s, asset);
  if (blob == nullptr) {
    a.mesh_cache.erase(asset);
    return loading_lookup();
  }
  const std::uint64_t hash = blob->content_hash;
  std::optional<MeshCacheEntry> stale;
  if (auto cached = a.mesh_cache.find(asset); cached != a.mesh_cache.end()) {
    if (hash != 0 && cached->second.content_hash == hash) {
      cached->second.last_used_frame = frame_counter();
      return entry_lookup(asset, cached->second);
    }
    // Without a hash there is no telling whether the entry is current, so it is drawn but stays
    // marked as loading.
    if (hash == 0) {
      if (request) start_mesh_decode_locked(s, *blob);
      // The start may have replaced the entry; look again.
      auto current = a.mesh_cache.find(asset);
      if (current == a.mesh_cache.end()) return loading_lookup();
      current->second.last_used_frame = frame_counter();
      MeshGeometryLookup lookup = entry_lookup(asset, current->second);
      lookup.loading = true;
      return lookup;
    }
    // A copy, since the start below may change or replace the cache entry.
    stale = cached->second;
  }
  if (hash != 0) {
    if (const MeshCacheEntry* resident = resident_by_content_hash(a, hash)) {
      // Copied before the insert because resident points into the same map.
      MeshCacheEntry copy = *resident;
      copy.last_used_frame = frame_counter();
      MeshGeometryLookup lookup = entry_lookup(asset, copy);
      a.mesh_cache[asset] = std::move(copy);
      return lookup;
    }
  }
  if (stale) {
    if (request) start_mesh_decode_locked(s, *blob);
    auto current = a.mesh_cache.find(asset);
    if (current != a.mesh_cache.end()) current->second.last_used_frame = frame_counter();
    MeshGeometryLookup lookup = entry_lookup(asset, current != a.mesh_cache.end() ? current->second : *stale);
    // Set even if the start has just put the new mesh in place; the next lookup matches the hash
    // and reports it ready.
    lookup.loading = true;
    return lookup;
  }
  if (auto f = a.failed_mesh_hashes.find(asset); f != a.failed_mesh_hashes.end() && f->second == hash) {
    MeshGeometryLookup lookup;
    lookup.failed = true;
    return lookup;
  }
  if (request) start_mesh_decode_locked(s, *blob);
  return loading_lookup();
}

// An asset can be the owner of its key's request, one of the waiters, or neither. Clearing an
// owner ends the request for its waiters too, as no result would reach them any more; clearing a
// waiter takes only that one off the list.
void clear_mesh_decode_requests_locked(RuntimeAppState& s, StableAssetId asset) {
  AssetCaches& a = s.assets;
  if (auto binding = a.mesh_representation_bindings.find(asset); binding != a.mesh_representation_bindings.end()) {
    // Copied, since erasing the binding destroys the string it holds.
    const std::string key = binding->second.representation_key;
    a.mesh_representation_bindings.erase(binding);
    if (!key.empty()) {
      auto owner = a.mesh_generation_owners.find(key);
      // Compares the asset alone, not the hash, so ownership taken for older content is given up
      // as well.
      if (owner != a.mesh_generation_owners.end() && owner->second.asset_id == asset) {
        a.mesh_generation_owners.erase(owner);
        if (auto waiters = a.mesh_generation_waiters.find(key); waiters != a.mesh_generation_waiters.end()) {
          // The waiters' requests end with the owner's; their next lookup starts them afresh.
          for (const MeshGenerationIdentity& waiter : waiters->second) forget_mesh_request_locked(s, waiter.asset_id);
          a.mesh_generation_waiters.erase(waiters);
        }
      } else if (auto waiters = a.mesh_generation_waiters.find(key); waiters != a.mesh_generation_waiters.end()) {
        std::erase_if(waiters->second, [&](const MeshGenerationIdentity& w) { return w.asset_id == asset; });
        if (waiters->second.empty()) a.mesh_generation_waiters.erase(waiters);
      }
    }
  }
  a.requested_mesh_hashes.erase(asset);
  a.failed_mesh_hashes.erase(asset);
  a.mesh_fetches_in_flight.erase(asset);
  // A result that still gets through finds no requested hash and is ignored by
  // complete_mesh_decode_locked.
  decode_worker_pool().drop_mesh_work_for_asset(asset);
  if (a.pending_mesh_upload_ids.erase(asset) > 0) {
    std::erase_if(a.pending_mesh_uploads, [&](const PendingMeshUpload& u) { return u.asset_id == asset; });
  }
  a.pending_mesh_replacements.erase(asset);
}

// Ends a request, with success or failure, for the decoded asset and for the waiters on its key.
// Each served asset gets its own entry under its own hash, or its own failure mark.
void complete_mesh_decode_locked(RuntimeAppState& s, const CookedAssetBlob& blob, const MeshDecodeResult& result) {
  AssetCaches& a = s.assets;
  const StableAssetId asset = blob.asset_id;
  const std::uint64_t hash = blob.content_hash;
  // Drops results that came too late: if hash 7 finishes after the asset was requested again with
  // hash 8, nothing changes.
  if (auto r = a.requested_mesh_hashes.find(asset); r == a.requested_mesh_hashes.end() || r->second != hash) return;

  std::string key;
  // A binding made for another hash belongs to other content, and its key must not label this
  // result.
  if (auto b = a.mesh_representation_bindings.find(asset); b != a.mesh_representation_bindings.end() &&
                                                            b->second.content_hash == hash) {
    key = b->second.representation_key;
  }
  // With asset 5 as the owner and 6 and 8 waiting, this becomes 5, 6, 8. An asset that is not the
  // owner serves only itself.
  std::vector<MeshGenerationIdentity> served{{asset, hash}};
  if (!key.empty()) {
    auto owner = a.mesh_generation_owners.find(key);
    if (owner != a.mesh_generation_owners.end() && owner->second == served.front()) {
      // Released on failure too; otherwise later requests for the key would wait for an owner that
      // is already done.
      a.mesh_generation_owners.erase(owner);
      if (auto waiters = a.mesh_generation_waiters.find(key); waiters != a.mesh_generation_waiters.end()) {
        served.insert(served.end(), waiters->second.begin(), waiters->second.end());
        a.mesh_generation_waiters.erase(waiters);
      }
    }
  }

  // Skin and joint matrix bytes are not asked for here, so a mesh without them passes.
  if (result.ready && result.draw_metadata && result.vertex_bytes && result.index_bytes) {
    MeshCacheEntry entry_template;
    entry_template.representation_key = key;
    entry_template.geometry = result.geometry;
    entry_template.draw_metadata = result.draw_metadata;
    entry_template.vertex_bytes = result.vertex_bytes;
    entry_template.skin_bytes = result.skin_bytes;
    entry_template.index_bytes = result.index_bytes;
    entry_template.joint_matrix_bytes = result.joint_matrix_bytes;
    entry_template.vertex_count = result.vertex_count;
    entry_template.index_count = result.index_count;
    entry_template.joint_count = result.joint_count;
    entry_template.frame_count = result.frame_count;
    // The data is only decoded so far; the entry must not count as drawable before its queued
    // upload.
    entry_template.ready = false;
    entry_template.last_used_frame = frame_counter();
    bool stored = false;
    for (const MeshGenerationIdentity& identity : served) {
      forget_mesh_request_locked(s, identity.asset_id);
      const CookedAssetBlob* current = mesh_asset_metadata_locked(s, identity.asset_id);
      // A waiter's content may have changed meanwhile. One that waited for hash 7 and now has hash
      // 8 is skipped, but its request was forgotten above, so its next lookup can start hash 8. A
      // current hash of zero accepts the result.
      if (current == nullptr || (current->content_hash != 0 && current->content_hash != identity.content_hash)) continue;
      MeshCacheEntry entry = entry_template;
      entry.content_hash = identity.content_hash;
      entry.project_id = s.project_id;
      entry.source_uri = current->source_uri;
      if (!key.empty()) a.mesh_representation_bindings[identity.asset_id] = {identity.content_hash, key};
      auto shown = a.mesh_cache.find(identity.asset_id);
      // Only a ready mesh with another hash is worth keeping. If hash 7 is on screen and 8
      // arrives, 8 waits as a replacement; if 7 was never ready, 8 takes its place at once.
      if (shown != a.mesh_cache.end() && shown->second.content_hash != identity.content_hash && shown->second.ready) {
        // The older mesh stays on screen until the new one is uploaded.
        a.pending_mesh_replacements[identity.asset_id] = std::move(entry);
      } else {
        a.mesh_cache[identity.asset_id] = std::move(entry);
        a.pending_mesh_replacements.erase(identity.asset_id);
      }
      // With a mesh fetcher the bytes can be had again, so the world's copy can go. Without one
      // the payload may be the only source and stays.
      if (a.fetchers.mesh) s.world.clear_asset_payload(identity.asset_id, identity.content_hash);
      queue_mesh_upload_locked(s, identity.asset_id, identity.content_hash);
      stored = true;
    }
    if (stored) s.view_state_dirty = true;
    return;
  }

  for (const MeshGenerationIdentity& identity : served) {
    forget_mesh_request_locked(s, identity.asset_id);
    // The failed content is not asked for again, so this is told once for it.
    const auto failed = a.failed_mesh_hashes.find(identity.asset_id);
    const bool told = failed != a.failed_mesh_hashes.end() && failed->second == identity.content_hash;
    if (const CookedAssetBlob* current = mesh_asset_metadata_locked(s, identity.asset_id);
        current != nullptr && !result.refusal.empty() && !told) {
      const std::string& label = !current->name.empty() ? current->name : current->source_uri;
      std::fprintf(stderr, "The mesh \"%s\" in the scene cannot be shown: %s\n",
                   (label.empty() ? std::to_string(identity.asset_id.value) : label).c_str(), result.refusal.c_str());
    }
    // Only an entry of the failed content goes; an older mesh with another hash stays in the cache
    // and can still be drawn.
    if (auto shown = a.mesh_cache.find(identity.asset_id);
        shown != a.mesh_cache.end() && shown->second.content_hash == identity.content_hash) {
      a.mesh_cache.erase(shown);
    }
    // A failure with hash zero cannot name its content, so it drops whatever replacement is
    // waiting.
    if (auto p = a.pending_mesh_replacements.find(identity.asset_id);
        p != a.pending_mesh_replacements.end() &&
        (identity.content_hash == 0 || identity.content_hash == p->second.content_hash)) {
      a.pending_mesh_replacements.erase(p);
    }
    // Written after told was read; the other way round the message would never appear.
    a.failed_mesh_hashes[identity.asset_id] = identity.content_hash;
  }
  s.view_state_dirty = true;
}

std::size_t apply_completed_mesh_decodes_locked(RuntimeAppState& s) {
  // The rest is left for later calls, which spreads a burst: of 100 finished decodes, 64 are
  // applied now and 36 next time. The returned count includes results that were ignored as
  // outdated.
  std::vector<CompletedMeshDecodeWorkItem> done = decode_worker_pool().take_completed_mesh_work(kMeshDecodesAppliedPerFrame);
  for (const CompletedMeshDecodeWorkItem& item : done) complete_mesh_decode_locked(s, item.blob, item.result);
  return done.size();
}

// Geometry counts by element count, the byte arrays by capacity, which is what a vector really
// holds. Geometry shared by several entries counts in each of them, so a sum over the cache can
// exceed the memory in use. The index in sizeof is not evaluated, so empty vectors are fine.
std::uint64_t mesh_cpu_bytes(const MeshCacheEntry& entry) {
  std::uint64_t bytes = 0;
  if (entry.draw_metadata) bytes += sizeof(MeshDrawMetadata);
  if (entry.geometry) {
    const MeshGeometry& g = *entry.geometry;
    bytes += sizeof(MeshGeometry) + g.vertices.size() * sizeof(g.vertices[0]) + g.indices.size() * sizeof(g.indices[0]);
    for (const auto& frame : g.skinning_frames) bytes += frame.joint_matrices.size() * sizeof(frame.joint_matrices[0]);
  }
  for (const SharedBytes* array : {&entry.vertex_bytes, &entry.skin_bytes, &entry.index_bytes, &entry.joint_matrix_bytes}) {
    if (*array) bytes += (*array)->capacity() + sizeof(std::vector<std::uint8_t>);
  }
  return bytes;
}

void sokol_renderer_complete_mesh_blob_fetch(const char* asset_id, const char* content_hash,
                                             std::uint64_t uncompressed_size, const std::uint8_t* bytes,
                                             std::size_t length) {
  const StableAssetId asset{parse_decimal_id(asset_id)};
  const std::uint64_t hash = parse_decimal_id(content_hash);
  performance_trace_recorder().flow_end("assets", "Mesh fetch", asset.value);
  performance_trace_recorder().counter("assets", "Mesh fetch bytes", static_cast<double>(length));
  // Copied before the lock is taken, so a large payload does not hold up the main thread.
  std::vector<std::uint8_t> payload = copy_fetched_bytes(bytes, length);
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  auto in_flight = a.mesh_fetches_in_flight.find(asset);
  if (in_flight == a.mesh_fetches_in_flight.end()) return;
  // An in-flight hash of zero accepts any answer; a known one accepts only itself. With 7 in
  // flight, an answer for 8 or for zero is dropped and the wait for 7 goes on.
  if ((hash == 0 && in_flight->second != 0) || (hash != 0 && in_flight->second != 0 && in_flight->second != hash)) {
    return;
  }
  a.mesh_fetches_in_flight.erase(in_flight);
  if (hash == 0 || uncompressed_size == 0 || asset.value == 0 || payload.empty()) {
    mark_mesh_failed_locked(s, asset, hash);
    return;
  }
  const CookedAssetBlob* current = mesh_asset_metadata_locked(s, asset);
  if (current == nullptr || (current->content_hash != 0 && current->content_hash != hash)) {
    forget_mesh_request_locked(s, asset);
    return;
  }
  CookedAssetBlob fetched;
  fetched.asset_id = asset;
  fetched.kind = AssetKind::Mesh;
  fetched.content_hash = hash;
  fetched.uncompressed_size = uncompressed_size;
  fetched.compressed_size = payload.size();
  fetched.compressed_payload = std::move(payload);
  fetched.dependency_generation_complete = true;
  if (const CookedAssetBlob* world_asset = s.world.asset(asset); world_asset != nullptr && world_asset->kind == AssetKind::Mesh) {
    // The metadata must carry the reported hash before the decode ends, because
    // complete_mesh_decode_locked skips an asset whose current hash differs from the result's.
    if (!s.world.set_asset_content_metadata(asset, hash, uncompressed_size, fetched.compressed_size)) {
      mark_mesh_failed_locked(s, asset, hash);
      return;
    }
  } else {
    for (CookedAssetBlob& detached : a.extra_mesh_assets) {
      if (detached.asset_id != asset) continue;
      detached.content_hash = hash;
      detached.uncompressed_size = uncompressed_size;
      detached.compressed_size = fetched.compressed_size;
    }
  }
  // A request that began with hash zero now gets the real one; with zero left here the decoded
  // result would be dropped as outdated.
  a.requested_mesh_hashes[asset] = hash;
  // The result comes back through apply_completed_mesh_decodes_locked.
  decode_worker_pool().enqueue_mesh_decode_work(std::move(fetched));
  s.view_state_dirty = true;
}

// Decodes right here with the lock held, instead of through the worker pool, and passes the result
// straight on. The answer must carry exactly the requested hash, zero included, since nothing here
// replaces a zero with a real hash.
void sokol_renderer_complete_mesh_fetch(const char* asset_id, const char* content_hash, const std::uint8_t* bytes,
                                        std::size_t length) {
  const StableAssetId asset{parse_decimal_id(asset_id)};
  const std::uint64_t hash = parse_decimal_id(content_hash);
  std::vector<std::uint8_t> payload = copy_fetched_bytes(bytes, length);
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  auto requested = a.requested_mesh_hashes.find(asset);
  if (requested == a.requested_mesh_hashes.end() || requested->second != hash) return;
  if (auto f = a.mesh_fetches_in_flight.find(asset); f != a.mesh_fetches_in_flight.end() && f->second != hash) return;
  const CookedAssetBlob* current = mesh_asset_metadata_locked(s, asset);
  if (current == nullptr || (current->content_hash != 0 && current->content_hash != hash)) {
    forget_mesh_request_locked(s, asset);
    return;
  }
  // No bytes: the request failed (the service did not answer, or had nothing to give). An
  // empty payload is no mesh: decoding it would tell the user of a damaged payload that never
  // arrived.
  if (payload.empty()) {
    a.mesh_fetches_in_flight.erase(asset);
    mark_mesh_failed_locked(s, asset, hash);
    return;
  }
  // Starts from the current metadata, so the decoder sees the asset's recorded facts along with
  // the new bytes.
  CookedAssetBlob blob = *current;
  blob.compressed_size = payload.size();
  blob.compressed_payload = std::move(payload);
  const MeshDecodeResult result = decode_mesh_asset_payload(blob);
  complete_mesh_decode_locked(s, blob, result);
}

// Settles which content an in-flight fetch is for, before its bytes arrive. True means that a
// resident mesh already filled the entry and the request is over. False means either that the
// answer did not fit the request or that the bytes are still needed.
bool sokol_renderer_resolve_mesh_artifact(const char* asset_id, const char* content_hash,
                                          std::uint64_t uncompressed_size) {
  if (content_hash == nullptr) return false;
  const StableAssetId asset{parse_decimal_id(asset_id)};
  const std::uint64_t hash = parse_decimal_id(content_hash);
  if (asset.value == 0 || hash == 0 || uncompressed_size == 0) return false;
  RuntimeAppState& s = app_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  AssetCaches& a = s.assets;
  auto in_flight = a.mesh_fetches_in_flight.find(asset);
  if (in_flight == a.mesh_fetches_in_flight.end() || (in_flight->second != 0 && in_flight->second != hash)) return false;
  const CookedAssetBlob* current = mesh_asset_metadata_locked(s, asset);
  if (current == nullptr || (current->content_hash != 0 && current->content_hash != hash)) return false;
  if (const CookedAssetBlob* world_asset = s.world.asset(asset); world_asset != nullptr && world_asset->kind == AssetKind::Mesh) {
    // No bytes have arrived, so the compressed size is zero here;
    // sokol_renderer_complete_mesh_blob_fetch sets it later.
    if (!s.world.set_asset_content_metadata(asset, hash, uncompressed_size, 0)) return false;
  } else {
    auto detached = std::find_if(a.extra_mesh_assets.begin(), a.extra_mesh_assets.end(),
                                 [&](const CookedAssetBlob& b) { return b.asset_id == asset; });
    if (detached == a.extra_mesh_assets.end()) return false;
    detached->content_hash = hash;
    detached->uncompressed_size = uncompressed_size;
  }
  // From here on only this content is accepted: if the fetch began with zero and resolves to 9, a
  // later blob for 9 passes and one for 8 is dropped.
  a.requested_mesh_hashes[asset] = hash;
  a.mesh_fetches_in_flight[asset] = hash;
  if (const MeshCacheEntry* resident = resident_by_content_hash(a, hash)) {
    MeshCacheEntry copy = *resident;
    copy.last_used_frame = frame_counter();
    a.mesh_cache[asset] = std::move(copy);
    a.requested_mesh_hashes.erase(asset);
    a.mesh_fetches_in_flight.erase(asset);
    a.failed_mesh_hashes.erase(asset);
    s.view_state_dirty = true;
    // The flow opened at the start of the fetch is closed here with zero bytes, because the
    // request ends without a blob.
    performance_trace_recorder().flow_end("assets", "Mesh fetch", asset.value);
    performance_trace_recorder().counter("assets", "Mesh fetch bytes", 0.0);
    return true;
  }
  s.view_state_dirty = true;
  return false;
}

}  // namespace nalvo::runtime
