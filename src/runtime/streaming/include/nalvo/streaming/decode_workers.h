#pragma once

// The decode worker pool: one to eight threads that decode meshes and prepare textures off the
// main thread, with four queues (mesh work waiting and done, texture work waiting and done),
// the set of texture decode identities that keeps one content from being decoded twice at
// once, and a small pool of reusable staging buffers for downloaded texture artifacts.
//
// Lock order: the runtime state mutex may be held when the pool's mutex is taken, never the
// reverse; the workers take only the pool's mutex and decode with no lock held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "nalvo/streaming/mesh_decode.h"
#include "nalvo/streaming/prepared_texture.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo::runtime {

struct MeshDecodeWorkItem {
  CookedAssetBlob blob;
};

struct CompletedMeshDecodeWorkItem {
  CookedAssetBlob blob;
  MeshDecodeResult result;
};

struct TextureDecodeWorkItem {
  CookedAssetBlob asset;  // content_hash is the content being decoded
  std::uint32_t semantic = 0;
  std::string recipe_key;           // empty for an inline or blob payload
  bool has_artifact_bytes = false;  // artifact_bytes holds a downloaded artifact; else the payload is decoded
  bool final = false;               // the best texture the request will get
  std::vector<std::uint8_t> artifact_bytes;
};

struct CompletedTextureDecodeWorkItem {
  std::uint64_t content_hash = 0;
  std::uint32_t semantic = 0;
  std::string recipe_key;
  bool final = false;
  std::optional<PreparedTextureArtifact> texture;  // absent when preparation failed
  std::string error;                               // then why
};

struct TextureDecodeIdentity {
  std::uint64_t content_hash = 0;
  std::uint32_t semantic = 0;
  std::string recipe_key;
  friend bool operator==(const TextureDecodeIdentity&, const TextureDecodeIdentity&) = default;
};

struct TextureDecodeIdentityHash {
  std::size_t operator()(const TextureDecodeIdentity& identity) const noexcept;
};

enum class TextureEnqueueOutcome { Queued = 0, AlreadyQueued = 1, Refused = 2 };

// Limits of the downloaded-artifact path.
inline constexpr std::size_t kPendingTextureMaxItems = 2048;
inline constexpr std::uint64_t kPendingTextureMaxBytes = 64u << 20;

inline constexpr std::size_t kTextureStagingPoolSize = 4;
inline constexpr std::size_t kTextureStagingMaxBytes = 64u << 20;
inline constexpr std::size_t kCompletedTextureMaxItems = 32;
inline constexpr std::size_t kCompletedTextureMaxBytes = 64u << 20;

// How many workers a machine with this many hardware threads runs: one or two processors
// are left for the main and other threads, and at most eight decode.
unsigned decode_worker_count(unsigned hardware_concurrency);

class DecodeWorkerPool {
 public:
  // Prepares the texture of one item, or throws. The default reads downloaded artifacts and
  // legacy cooked textures; tests may give their own.
  using TexturePreparer = std::function<PreparedTextureArtifact(TextureDecodeWorkItem&)>;

  DecodeWorkerPool();
  ~DecodeWorkerPool();
  DecodeWorkerPool(const DecodeWorkerPool&) = delete;
  DecodeWorkerPool& operator=(const DecodeWorkerPool&) = delete;

  // Starts the workers once; a later start without a stop does nothing.
  void start(unsigned hardware_concurrency = std::thread::hardware_concurrency());
  // Closes the queues, drops every queued item, wakes and joins the workers. Afterwards both
  // enqueue operations drop or refuse what they are given.
  void stop();
  void set_texture_preparer(TexturePreparer preparer);

  unsigned worker_count() const;

  // Drops the blob when the workers are closed or the same asset and content are waiting.
  void enqueue_mesh_decode_work(CookedAssetBlob blob);
  // For inline and blob payloads; content already queued or decoding is not queued again.
  TextureEnqueueOutcome enqueue_texture_decode_work(CookedAssetBlob asset, std::uint32_t semantic, bool final);
  // A downloaded artifact copied once into a staging buffer, the smallest pooled one that fits;
  // the copy happens without the lock.
  std::vector<std::uint8_t> stage_texture_artifact_bytes(std::span<const std::uint8_t> bytes);
  // Queues a downloaded artifact (item.artifact_bytes from stage_texture_artifact_bytes) unless
  // the same content, semantic and recipe is already queued or decoding (AlreadyQueued), the
  // workers are closed, the queue holds 2048 items, or the artifact or the waiting payload
  // would pass 64 MiB (Refused). The staging buffer of an item not queued goes back to the
  // pool. The runtime state lock may be held; the pool's lock must not be.
  TextureEnqueueOutcome enqueue_downloaded_texture_artifact(TextureDecodeWorkItem item);

  // Runs a job of the caller's on a worker, before the mesh and texture work waiting: work
  // that would stall a frame (decoding a mesh a scene carries) and hands its result over
  // itself. False, the job dropped, when the workers are not running. Jobs still waiting at
  // stop() are dropped.
  bool enqueue_job(std::function<void()> job);

  // Forgets the asset's mesh work, waiting or finished, keeping the order of the rest.
  void drop_mesh_work_for_asset(StableAssetId asset);

  // The main thread's side: finished work, at most max_items at a time.
  std::vector<CompletedMeshDecodeWorkItem> take_completed_mesh_work(std::size_t max_items);
  std::vector<CompletedTextureDecodeWorkItem> take_completed_texture_work(std::size_t max_items);
  // Ends the life of a texture decode identity after its upload or failure.
  void finish_texture_identity(const TextureDecodeIdentity& identity);

  // The staging pool: at most four buffers of 1 byte to 64 MiB, smallest first.
  void recycle_texture_staging(std::vector<std::uint8_t> buffer);
  void recycle_texture_staging_locked(std::vector<std::uint8_t> buffer);
  std::vector<std::uint8_t> take_texture_staging_locked(std::size_t size);
  std::vector<std::size_t> staging_capacities() const;

  // Texture identities queued or decoding; the caller holds lock().
  bool texture_identity_active_locked(const TextureDecodeIdentity& identity) const;
  bool insert_texture_identity_locked(const TextureDecodeIdentity& identity);
  // Items and payload bytes waiting in the texture queue; the caller holds lock().
  std::size_t pending_texture_items_locked() const { return pending_texture_.size(); }
  std::uint64_t pending_texture_bytes_locked() const;

  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }

 private:
  void run_worker();
  void run_texture_item(TextureDecodeWorkItem item, std::unique_lock<std::mutex>& guard);

  mutable std::mutex mutex_;
  std::condition_variable work_available_;
  // Workers holding a prepared texture wait here for room in the completed texture queue; the
  // main thread signals it whenever it takes completed textures.
  std::condition_variable completed_room_;
  std::deque<std::function<void()>> jobs_;
  std::deque<MeshDecodeWorkItem> pending_mesh_;
  std::deque<CompletedMeshDecodeWorkItem> completed_mesh_;
  std::deque<TextureDecodeWorkItem> pending_texture_;
  std::deque<CompletedTextureDecodeWorkItem> completed_texture_;
  std::uint64_t completed_texture_bytes_ = 0;
  std::unordered_set<TextureDecodeIdentity, TextureDecodeIdentityHash> texture_identities_;
  std::deque<std::vector<std::uint8_t>> staging_;
  std::vector<std::thread> workers_;
  bool started_ = false;
  bool closed_ = false;
  bool prefer_texture_work_ = false;
  TexturePreparer preparer_;
};

// The process-wide pool the renderer starts and stops.
DecodeWorkerPool& decode_worker_pool();

}  // namespace nalvo::runtime
