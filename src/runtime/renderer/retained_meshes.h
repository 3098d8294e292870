// Decoded meshes on the GPU. Meshes waiting for upload are packed many at a time into one
// immutable arena buffer (identical geometry, animation and content keys stored once); each
// mesh keeps a record of its ranges in the arena, found by its key. The arena buffer lives as
// long as a record refers to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gfx.h"

namespace nalvo::render {

// The key of a retained mesh: one part is significant, the content key when there is one,
// else the generation when it is not 0, else the asset id.
struct RetainedMeshKey {
  uint64_t asset = 0;
  uint64_t generation = 0;
  std::string content_key;
  static RetainedMeshKey make(uint64_t asset, uint64_t generation, const std::string& content_key);
  friend bool operator==(const RetainedMeshKey&, const RetainedMeshKey&) = default;
};
struct RetainedMeshKeyHash {
  size_t operator()(const RetainedMeshKey& key) const noexcept;
};

// One arena buffer, destroyed with its last record.
struct RetainedMeshArena {
  sg_buffer buffer{};
  uint64_t size = 0;
  RetainedMeshArena() = default;
  RetainedMeshArena(const RetainedMeshArena&) = delete;
  RetainedMeshArena& operator=(const RetainedMeshArena&) = delete;
  ~RetainedMeshArena();
};

struct RetainedMeshBuffer {
  std::shared_ptr<RetainedMeshArena> arena;
  uint64_t generation = 0;
  sg_buffer vertex_buffer{}, skin_buffer{}, index_buffer{}, animation_buffer{};
  sg_view animation_view{};  // storage view at the animation offset; 0 when unskinned
  uint64_t vertex_offset = 0, skin_offset = 0, index_offset = 0;
  uint32_t vertex_count = 0, index_count = 0;
  uint32_t joint_count = 0, frame_count = 0;
  uint64_t uploaded_bytes = 0;
  uint64_t last_used_frame = 0;
};

// The CPU streams of one decoded mesh in the GPU layouts: 32-byte vertices, 16-byte skin
// records, 32-bit indices and 64-byte joint matrices (joint count × frame count of them).
struct RetainedMeshStreams {
  std::shared_ptr<const std::vector<uint8_t>> vertices;
  std::shared_ptr<const std::vector<uint8_t>> skin;
  std::shared_ptr<const std::vector<uint32_t>> indices;
  std::shared_ptr<const std::vector<uint8_t>> animation;
  uint32_t vertex_count = 0;
  uint32_t index_count = 0;
  uint32_t joint_count = 0;
  uint32_t frame_count = 0;
  bool skinned = false;
};

// FNV-1a 64 over each span's length (8 bytes, little-endian) and bytes; 0 and 1 become 1.
uint64_t mesh_upload_geometry_hash(const std::vector<std::pair<const uint8_t*, size_t>>& spans);

// The pending uploads as the frame sees them, front first. The owner of the mesh caches
// implements it under the runtime state lock.
class MeshUploadQueue {
 public:
  struct Entry {
    uint64_t asset = 0;
    uint64_t generation = 0;
    std::string content_key;
    const RetainedMeshStreams* streams = nullptr;  // null when the cache entry is gone
  };
  virtual ~MeshUploadQueue() = default;
  virtual size_t size() const = 0;
  virtual Entry at(size_t index) const = 0;
  // The front entry is on the GPU: mark it uploaded, release its CPU geometry, promote a
  // staged replacement, forget its id and pop it.
  virtual void pop_front_uploaded() = 0;
  // The front entry has nothing to upload: forget its id and pop it.
  virtual void pop_front_dropped() = 0;
  // The entry at `index` cannot be uploaded (invalid data or too large): record it failed.
  virtual void record_failed(size_t index) = 0;
  // Release the front entry's CPU geometry, forget its id and pop it (after record_failed).
  virtual void pop_front_failed() = 0;
};

struct RetainedMeshUploadResult {
  bool changed = false;         // a mesh became drawable; the view needs a refresh
  size_t arena_entries = 0;     // entries of the arena made this frame (aliases included)
  uint64_t arena_bytes = 0;
  std::vector<uint64_t> uploaded_assets;
};

// The retained meshes and the per-frame arena upload: the front entries already on the GPU are
// popped, then one arena of at most 2048 entries and 8 MiB (one larger mesh alone) is packed,
// uploaded and recorded.
class RetainedMeshes {
 public:
  RetainedMeshUploadResult process_uploads(MeshUploadQueue& queue, uint64_t frame);
  // The record of a key when it has vertices; stamps its last use.
  RetainedMeshBuffer* find(const RetainedMeshKey& key, uint64_t frame);
  std::unordered_map<RetainedMeshKey, RetainedMeshBuffer, RetainedMeshKeyHash>& records() { return records_; }
  void erase(const RetainedMeshKey& key);
  void clear();
  uint64_t gpu_bytes() const;

 private:
  std::unordered_map<RetainedMeshKey, RetainedMeshBuffer, RetainedMeshKeyHash> records_;
};

RetainedMeshes& retained_meshes();

}  // namespace nalvo::render
