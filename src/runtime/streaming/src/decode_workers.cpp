#include "nalvo/streaming/decode_workers.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/streaming/ktx2_container.h"
#include "nalvo/payloads/texture_image_payload.h"
#include "nalvo/streaming/streaming_log.h"
#include "nalvo/streaming/texture_artifact.h"
#include "nalvo/trace/performance_trace.h"

namespace nalvo::runtime {

std::size_t TextureDecodeIdentityHash::operator()(const TextureDecodeIdentity& identity) const noexcept {
  std::uint64_t h = identity.content_hash;
  h ^= (h << 6) + (h >> 2) + identity.semantic + 0x9e3779b97f4a7c15ull;
  const std::uint64_t s = std::hash<std::string>{}(identity.recipe_key);
  h ^= s + (h << 6) + (h >> 2) + 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(h);
}

unsigned decode_worker_count(unsigned hardware_concurrency) {
  const unsigned n = std::max(1u, hardware_concurrency);
  const unsigned reserve = n > 2 ? 2 : 1;
  if (n <= reserve) return 1;
  return std::min(n - reserve, 8u);
}

namespace {

std::uint64_t item_payload_bytes(const TextureDecodeWorkItem& item) {
  return item.has_artifact_bytes ? item.artifact_bytes.size() : item.asset.compressed_payload.size();
}

// The most a texture carried in the scene may say it inflates to. No texture the workers can
// hand over (kCompletedTextureMaxBytes) comes from more: a cooked image is its pixels and a
// header, and a KTX2 file's levels at least halve when they are prepared (UASTC to BC4), with
// room besides for the file's headers and key-value data. A few hundred kilobytes of zeros
// can say gigabytes, all of which a worker would take and inflate before finding no texture.
constexpr std::uint64_t kCarriedTextureMaxBytes = 2 * std::uint64_t{kCompletedTextureMaxBytes} + (1u << 20);

PreparedTextureArtifact prepare_default(TextureDecodeWorkItem& item) {
  if (item.has_artifact_bytes) {
    TextureArtifactMetadata metadata;
    metadata.color_space = 1;
    metadata.semantic = item.semantic;
    return prepare_texture_artifact(item.artifact_bytes, metadata, runtime_texture_capabilities());
  }
  if (item.asset.uncompressed_size > kCarriedTextureMaxBytes) {
    throw std::runtime_error("it says it is " + std::to_string(item.asset.uncompressed_size) + " bytes, more than the " +
                             std::to_string(kCarriedTextureMaxBytes) + " a texture carried in the scene may be");
  }
  const std::vector<std::uint8_t> payload = decompress_cooked_asset_payload(item.asset);
  // A package may store a texture as a KTX2 container (UASTC among them) rather than a cooked
  // image: it is prepared as a downloaded one is.
  if (payload.size() >= sizeof kKtx2Identifier && std::memcmp(payload.data(), kKtx2Identifier, sizeof kKtx2Identifier) == 0) {
    TextureArtifactMetadata metadata;
    metadata.semantic = item.semantic;
    return prepare_texture_artifact(payload, metadata, runtime_texture_capabilities());
  }
  return prepare_legacy_texture_artifact(decode_texture_image_payload(payload));
}

}  // namespace

DecodeWorkerPool::DecodeWorkerPool() : preparer_(prepare_default) {}

DecodeWorkerPool::~DecodeWorkerPool() { stop(); }

void DecodeWorkerPool::set_texture_preparer(TexturePreparer preparer) {
  std::lock_guard guard(mutex_);
  preparer_ = preparer ? std::move(preparer) : TexturePreparer(prepare_default);
}

void DecodeWorkerPool::start(unsigned hardware_concurrency) {
  std::lock_guard guard(mutex_);
  if (started_) return;
  closed_ = false;
  started_ = true;
  prefer_texture_work_ = false;
  const unsigned count = decode_worker_count(hardware_concurrency);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { run_worker(); });
}

void DecodeWorkerPool::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(mutex_);
    if (!started_) return;
    closed_ = true;
    jobs_.clear();
    pending_mesh_.clear();
    completed_mesh_.clear();
    pending_texture_.clear();
    completed_texture_.clear();
    completed_texture_bytes_ = 0;
    texture_identities_.clear();
    workers.swap(workers_);
  }
  work_available_.notify_all();
  completed_room_.notify_all();
  for (std::thread& worker : workers) worker.join();
  std::lock_guard guard(mutex_);
  started_ = false;
}

unsigned DecodeWorkerPool::worker_count() const {
  std::lock_guard guard(mutex_);
  return static_cast<unsigned>(workers_.size());
}

void DecodeWorkerPool::enqueue_mesh_decode_work(CookedAssetBlob blob) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    for (const MeshDecodeWorkItem& item : pending_mesh_) {
      if (item.blob.asset_id == blob.asset_id && item.blob.content_hash == blob.content_hash) return;
    }
    pending_mesh_.push_back({std::move(blob)});
  }
  work_available_.notify_one();
}

bool DecodeWorkerPool::enqueue_job(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    if (!started_ || closed_ || workers_.empty()) return false;
    jobs_.push_back(std::move(job));
  }
  work_available_.notify_one();
  return true;
}

void DecodeWorkerPool::drop_mesh_work_for_asset(StableAssetId asset) {
  std::lock_guard guard(mutex_);
  std::erase_if(pending_mesh_, [&](const MeshDecodeWorkItem& item) { return item.blob.asset_id == asset; });
  std::erase_if(completed_mesh_, [&](const CompletedMeshDecodeWorkItem& item) { return item.blob.asset_id == asset; });
}

TextureEnqueueOutcome DecodeWorkerPool::enqueue_texture_decode_work(CookedAssetBlob asset, std::uint32_t semantic,
                                                                   bool final) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return TextureEnqueueOutcome::Refused;
    const TextureDecodeIdentity identity{asset.content_hash, semantic, {}};
    if (asset.content_hash != 0 && !texture_identities_.insert(identity).second) return TextureEnqueueOutcome::AlreadyQueued;
    TextureDecodeWorkItem item;
    item.asset = std::move(asset);
    item.semantic = semantic;
    item.final = final;
    pending_texture_.push_back(std::move(item));
  }
  work_available_.notify_one();
  return TextureEnqueueOutcome::Queued;
}

std::vector<std::uint8_t> DecodeWorkerPool::stage_texture_artifact_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard guard(mutex_);
    buffer = take_texture_staging_locked(bytes.size());
  }
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

TextureEnqueueOutcome DecodeWorkerPool::enqueue_downloaded_texture_artifact(TextureDecodeWorkItem item) {
  item.has_artifact_bytes = true;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return TextureEnqueueOutcome::Refused;  // the buffer is dropped
    const TextureDecodeIdentity identity{item.asset.content_hash, item.semantic, item.recipe_key};
    const bool tracked = identity.content_hash != 0;
    if (tracked && !texture_identities_.insert(identity).second) {
      recycle_texture_staging_locked(std::move(item.artifact_bytes));
      return TextureEnqueueOutcome::AlreadyQueued;
    }
    const std::uint64_t size = item.artifact_bytes.size();
    if (pending_texture_.size() >= kPendingTextureMaxItems || size > kPendingTextureMaxBytes ||
        pending_texture_bytes_locked() + size > kPendingTextureMaxBytes) {
      if (tracked) texture_identities_.erase(identity);
      recycle_texture_staging_locked(std::move(item.artifact_bytes));
      return TextureEnqueueOutcome::Refused;
    }
    pending_texture_.push_back(std::move(item));
  }
  work_available_.notify_one();
  return TextureEnqueueOutcome::Queued;
}

std::vector<CompletedMeshDecodeWorkItem> DecodeWorkerPool::take_completed_mesh_work(std::size_t max_items) {
  std::vector<CompletedMeshDecodeWorkItem> out;
  std::lock_guard guard(mutex_);
  while (!completed_mesh_.empty() && out.size() < max_items) {
    out.push_back(std::move(completed_mesh_.front()));
    completed_mesh_.pop_front();
  }
  return out;
}

std::vector<CompletedTextureDecodeWorkItem> DecodeWorkerPool::take_completed_texture_work(std::size_t max_items) {
  std::vector<CompletedTextureDecodeWorkItem> out;
  {
    std::lock_guard guard(mutex_);
    while (!completed_texture_.empty() && out.size() < max_items) {
      CompletedTextureDecodeWorkItem& front = completed_texture_.front();
      if (front.texture) completed_texture_bytes_ -= front.texture->bytes.size();
      out.push_back(std::move(front));
      completed_texture_.pop_front();
    }
  }
  // Workers holding a prepared texture may now have room.
  if (!out.empty()) completed_room_.notify_all();
  return out;
}

void DecodeWorkerPool::finish_texture_identity(const TextureDecodeIdentity& identity) {
  std::lock_guard guard(mutex_);
  texture_identities_.erase(identity);
}

bool DecodeWorkerPool::texture_identity_active_locked(const TextureDecodeIdentity& identity) const {
  return texture_identities_.count(identity) != 0;
}

bool DecodeWorkerPool::insert_texture_identity_locked(const TextureDecodeIdentity& identity) {
  return texture_identities_.insert(identity).second;
}

std::uint64_t DecodeWorkerPool::pending_texture_bytes_locked() const {
  std::uint64_t total = 0;
  for (const TextureDecodeWorkItem& item : pending_texture_) total += item_payload_bytes(item);
  return total;
}

void DecodeWorkerPool::recycle_texture_staging(std::vector<std::uint8_t> buffer) {
  std::lock_guard guard(mutex_);
  recycle_texture_staging_locked(std::move(buffer));
}

void DecodeWorkerPool::recycle_texture_staging_locked(std::vector<std::uint8_t> buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kTextureStagingMaxBytes) return;  // freed
  buffer.clear();
  staging_.push_back(std::move(buffer));
  std::sort(staging_.begin(), staging_.end(), [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
  while (staging_.size() > kTextureStagingPoolSize) staging_.pop_back();
}

std::vector<std::uint8_t> DecodeWorkerPool::take_texture_staging_locked(std::size_t size) {
  for (auto it = staging_.begin(); it != staging_.end(); ++it) {
    if (it->capacity() >= size) {
      std::vector<std::uint8_t> buffer = std::move(*it);
      staging_.erase(it);
      buffer.resize(size);
      return buffer;
    }
  }
  return std::vector<std::uint8_t>(size);
}

std::vector<std::size_t> DecodeWorkerPool::staging_capacities() const {
  std::lock_guard guard(mutex_);
  std::vector<std::size_t> out;
  for (const auto& buffer : staging_) out.push_back(buffer.capacity());
  return out;
}

void DecodeWorkerPool::run_worker() {
  std::unique_lock guard(mutex_);
  for (;;) {
    work_available_.wait(
        guard, [this] { return closed_ || !jobs_.empty() || !pending_mesh_.empty() || !pending_texture_.empty(); });
    if (jobs_.empty() && pending_mesh_.empty() && pending_texture_.empty()) return;  // closed and drained

    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      try {
        job();
      } catch (const std::exception&) {
        // A job reports its own failures; one that escapes must not end the worker.
      }
      job = nullptr;
      guard.lock();
      continue;
    }

    // Both queues busy: alternate, texture first.
    bool take_mesh = pending_texture_.empty() || (!pending_mesh_.empty() && prefer_texture_work_);
    if (take_mesh) {
      if (!pending_texture_.empty()) prefer_texture_work_ = false;
      MeshDecodeWorkItem item = std::move(pending_mesh_.front());
      pending_mesh_.pop_front();
      guard.unlock();
      MeshDecodeResult result = decode_mesh_asset_payload(item.blob);
      guard.lock();
      if (!closed_) completed_mesh_.push_back({std::move(item.blob), std::move(result)});
    } else {
      if (!pending_mesh_.empty()) prefer_texture_work_ = true;
      TextureDecodeWorkItem item = std::move(pending_texture_.front());
      pending_texture_.pop_front();
      run_texture_item(std::move(item), guard);
    }
  }
}

void DecodeWorkerPool::run_texture_item(TextureDecodeWorkItem item, std::unique_lock<std::mutex>& guard) {
  TexturePreparer preparer = preparer_;
  guard.unlock();
  std::optional<PreparedTextureArtifact> prepared;
  std::string error;
  try {
    PerformanceTraceRecorder::Scope trace(performance_trace_recorder(), "assets",
                                          item.has_artifact_bytes ? "Prepare GPU texture upload" : "Decode legacy texture",
                                          item.asset.asset_id.value, item.asset.content_hash);
    prepared = preparer(item);
  } catch (const std::exception& e) {
    error = e.what();
    if (streaming_logs_enabled()) {
      streaming_log_line("[gpu-texture] decode failed asset=" + std::to_string(item.asset.asset_id.value) +
                         " hash=" + std::to_string(item.asset.content_hash) +
                         " derived=" + (item.has_artifact_bytes ? "1" : "0") +
                         " bytes=" + std::to_string(item_payload_bytes(item)) + " error=" + e.what());
    }
  }
  if (item.has_artifact_bytes) recycle_texture_staging(std::move(item.artifact_bytes));
  guard.lock();
  if (prepared && prepared->bytes.size() > kCompletedTextureMaxBytes) {
    error = "the prepared texture of " + std::to_string(prepared->bytes.size()) + " bytes is larger than the " +
            std::to_string(kCompletedTextureMaxBytes) + " bytes a decode may hand over";
    recycle_texture_staging_locked(std::move(prepared->bytes));
    prepared.reset();
  } else if (prepared) {
    const std::uint64_t size = prepared->bytes.size();
    completed_room_.wait(guard, [&] {
      return closed_ ||
             (completed_texture_.size() < kCompletedTextureMaxItems && completed_texture_bytes_ + size <= kCompletedTextureMaxBytes);
    });
  }
  if (closed_) return;
  if (prepared) completed_texture_bytes_ += prepared->bytes.size();
  completed_texture_.push_back(
      {item.asset.content_hash, item.semantic, std::move(item.recipe_key), item.final, std::move(prepared), std::move(error)});
}

DecodeWorkerPool& decode_worker_pool() {
  static DecodeWorkerPool pool;
  return pool;
}

}  // namespace nalvo::runtime
