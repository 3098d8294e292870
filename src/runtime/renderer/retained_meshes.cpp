#include "retained_meshes.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "frame_timing.h"

namespace nalvo::render {
namespace {

constexpr size_t kMaxArenaEntries = 2048;
constexpr uint64_t kArenaByteBudget = 8ull * 1024 * 1024;
constexpr uint64_t kArenaSizeLimit = 1ull << 31;

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void hash_combine(uint64_t& seed, uint64_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

size_t bytes_of(const std::shared_ptr<const std::vector<uint8_t>>& v) { return v ? v->size() : 0; }
size_t bytes_of(const std::shared_ptr<const std::vector<uint32_t>>& v) { return v ? v->size() * 4 : 0; }
const uint8_t* data_of(const std::shared_ptr<const std::vector<uint8_t>>& v) { return v ? v->data() : nullptr; }
const uint8_t* data_of(const std::shared_ptr<const std::vector<uint32_t>>& v) {
  return v ? reinterpret_cast<const uint8_t*>(v->data()) : nullptr;
}

bool same_bytes(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  return an == bn && (an == 0 || std::memcmp(a, b, an) == 0);
}

struct ArenaEntry {
  MeshUploadQueue::Entry source;
  RetainedMeshKey key;
  uint64_t vertex_offset = 0, skin_offset = 0, index_offset = 0, animation_offset = 0;
  uint64_t geometry_hash = 0, animation_hash = 0;
  uint64_t new_bytes = 0;
  std::optional<size_t> alias_of, geometry_of, animation_of;
  bool skinned = false;
};

// Whether a decoded mesh can go to the GPU: vertices, and for a skinned mesh skin and
// animation streams of the sizes their counts give.
bool valid_streams(const RetainedMeshStreams& s) {
  if (bytes_of(s.vertices) == 0) return false;
  if (!s.skinned) return true;
  if (!s.skin || !s.animation || s.joint_count == 0 || s.frame_count == 0) return false;
  if (bytes_of(s.skin) != static_cast<size_t>(s.vertex_count) * 16) return false;
  return bytes_of(s.animation) == static_cast<size_t>(s.joint_count) * s.frame_count * 64;
}

}  // namespace

RetainedMeshKey RetainedMeshKey::make(uint64_t asset, uint64_t generation, const std::string& content_key) {
  if (!content_key.empty()) return {0, 0, content_key};
  if (generation != 0) return {0, generation, {}};
  return {asset, 0, {}};
}

size_t RetainedMeshKeyHash::operator()(const RetainedMeshKey& key) const noexcept {
  uint64_t seed = key.asset;
  hash_combine(seed, key.generation);
  hash_combine(seed, std::hash<std::string>{}(key.content_key));
  return static_cast<size_t>(seed);
}

RetainedMeshArena::~RetainedMeshArena() { sg_destroy_buffer(buffer); }

uint64_t mesh_upload_geometry_hash(const std::vector<std::pair<const uint8_t*, size_t>>& spans) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto byte = [&](uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (auto [data, size] : spans) {
    uint64_t length = size;
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(length >> (8 * i)));
    for (size_t i = 0; i < size; ++i) byte(data[i]);
  }
  return h <= 1 ? 1 : h;
}

RetainedMeshes& retained_meshes() {
  static RetainedMeshes meshes;
  return meshes;
}

RetainedMeshBuffer* RetainedMeshes::find(const RetainedMeshKey& key, uint64_t frame) {
  auto found = records_.find(key);
  if (found == records_.end() || found->second.vertex_buffer.id == 0 || found->second.vertex_count == 0) return nullptr;
  found->second.last_used_frame = frame;
  return &found->second;
}

void RetainedMeshes::erase(const RetainedMeshKey& key) {
  auto found = records_.find(key);
  if (found == records_.end()) return;
  sg_destroy_view(found->second.animation_view);
  records_.erase(found);
}

void RetainedMeshes::clear() {
  for (auto& [key, record] : records_) sg_destroy_view(record.animation_view);
  records_.clear();
}

uint64_t RetainedMeshes::gpu_bytes() const {
  uint64_t total = 0;
  for (const auto& [key, record] : records_) total += record.uploaded_bytes;
  return total;
}

RetainedMeshUploadResult RetainedMeshes::process_uploads(MeshUploadQueue& queue, uint64_t frame) {
  RetainedMeshUploadResult result;

  // The front entries that are already on the GPU, or have nothing to upload, leave the queue.
  while (queue.size() > 0) {
    MeshUploadQueue::Entry e = queue.at(0);
    if (e.streams == nullptr || !e.streams->vertices || !e.streams->indices) {
      queue.pop_front_dropped();
      continue;
    }
    if (records_.count(RetainedMeshKey::make(e.asset, e.generation, e.content_key)) != 0) {
      queue.pop_front_uploaded();
      result.changed = true;
      continue;
    }
    break;
  }

  // Pack an arena.
  std::vector<ArenaEntry> arena;
  uint64_t total = 0;
  for (size_t i = 0; i < queue.size() && arena.size() < kMaxArenaEntries; ++i) {
    MeshUploadQueue::Entry e = queue.at(i);
    if (e.streams == nullptr || !e.streams->vertices || !e.streams->indices) break;
    const RetainedMeshStreams& s = *e.streams;
    if (!valid_streams(s)) {
      queue.record_failed(i);
      if (i == 0) queue.pop_front_failed();
      return result;
    }
    ArenaEntry entry;
    entry.source = e;
    entry.key = RetainedMeshKey::make(e.asset, e.generation, e.content_key);
    entry.skinned = s.skinned;
    for (size_t k = 0; k < arena.size(); ++k) {
      if (arena[k].key == entry.key) {
        entry.alias_of = k;
        break;
      }
    }
    if (!entry.alias_of) {
      const uint64_t vertex_bytes = bytes_of(s.vertices), skin_bytes = bytes_of(s.skin), index_bytes = bytes_of(s.indices);
      entry.geometry_hash = mesh_upload_geometry_hash(
          {{data_of(s.vertices), vertex_bytes}, {data_of(s.skin), skin_bytes}, {data_of(s.indices), index_bytes}});
      for (size_t k = 0; k < arena.size(); ++k) {
        const RetainedMeshStreams& o = *arena[k].source.streams;
        if (arena[k].alias_of || arena[k].geometry_hash != entry.geometry_hash) continue;
        if (same_bytes(data_of(s.vertices), vertex_bytes, data_of(o.vertices), bytes_of(o.vertices)) &&
            same_bytes(data_of(s.skin), skin_bytes, data_of(o.skin), bytes_of(o.skin)) &&
            same_bytes(data_of(s.indices), index_bytes, data_of(o.indices), bytes_of(o.indices))) {
          entry.geometry_of = k;
          break;
        }
      }
      const uint64_t animation_bytes = bytes_of(s.animation);
      if (animation_bytes > 0) {
        entry.animation_hash = mesh_upload_geometry_hash({{data_of(s.animation), animation_bytes}});
        for (size_t k = 0; k < arena.size(); ++k) {
          const RetainedMeshStreams& o = *arena[k].source.streams;
          if (arena[k].alias_of || arena[k].animation_hash != entry.animation_hash) continue;
          if (same_bytes(data_of(s.animation), animation_bytes, data_of(o.animation), bytes_of(o.animation))) {
            entry.animation_of = k;
            break;
          }
        }
      }
      if (!entry.geometry_of) entry.new_bytes += vertex_bytes + skin_bytes + index_bytes;
      if (!entry.animation_of) entry.new_bytes += animation_bytes;
    }
    if (!arena.empty() && total + entry.new_bytes > kArenaByteBudget) break;
    // Offsets of the new data from the arena's running size.
    if (!entry.alias_of) {
      if (entry.geometry_of) {
        const ArenaEntry& o = arena[*entry.geometry_of];
        entry.vertex_offset = o.vertex_offset;
        entry.skin_offset = o.skin_offset;
        entry.index_offset = o.index_offset;
      } else {
        entry.vertex_offset = total = align_up(total, 16);
        total += bytes_of(s.vertices);
        if (bytes_of(s.skin) > 0) {
          entry.skin_offset = total = align_up(total, 16);
          total += bytes_of(s.skin);
        }
        if (bytes_of(s.indices) > 0) {
          entry.index_offset = total = align_up(total, 4);
          total += bytes_of(s.indices);
        }
      }
      if (bytes_of(s.animation) > 0) {
        if (entry.animation_of) {
          entry.animation_offset = arena[*entry.animation_of].animation_offset;
        } else {
          entry.animation_offset = total = align_up(total, 256);
          total += bytes_of(s.animation);
        }
      }
    }
    arena.push_back(std::move(entry));
  }
  if (arena.empty()) return result;
  if (total >= kArenaSizeLimit) {
    queue.record_failed(0);
    queue.pop_front_failed();
    return result;
  }

  // Upload.
  std::vector<uint8_t> bytes(static_cast<size_t>(total), 0);
  bool any_indices = false, any_animation = false;
  for (const ArenaEntry& e : arena) {
    if (e.alias_of) continue;
    const RetainedMeshStreams& s = *e.source.streams;
    if (!e.geometry_of) {
      if (bytes_of(s.vertices)) std::memcpy(&bytes[e.vertex_offset], data_of(s.vertices), bytes_of(s.vertices));
      if (bytes_of(s.skin)) std::memcpy(&bytes[e.skin_offset], data_of(s.skin), bytes_of(s.skin));
      if (bytes_of(s.indices)) std::memcpy(&bytes[e.index_offset], data_of(s.indices), bytes_of(s.indices));
    }
    if (!e.animation_of && bytes_of(s.animation)) {
      std::memcpy(&bytes[e.animation_offset], data_of(s.animation), bytes_of(s.animation));
    }
    any_indices = any_indices || bytes_of(s.indices) > 0;
    any_animation = any_animation || bytes_of(s.animation) > 0;
  }
  sg_buffer_desc d{};
  d.usage.vertex_buffer = true;
  d.usage.index_buffer = any_indices;
  d.usage.storage_buffer = any_animation;
  d.usage.immutable = true;
  d.data = {bytes.data(), bytes.size()};
  d.label = "vesk-retained-mesh-upload-arena";
  auto shared_arena = std::make_shared<RetainedMeshArena>();
  shared_arena->buffer = sg_make_buffer(d);
  shared_arena->size = total;
  if (shared_arena->buffer.id == 0) return result;
  if (runtime_logs_enabled()) {
    std::fprintf(stderr, "[gpu-mesh] submitted arena meshes=%zu bytes=%llu\n", arena.size(),
                 static_cast<unsigned long long>(total));
  }

  std::vector<RetainedMeshBuffer> built(arena.size());
  bool views_ok = true;
  for (size_t i = 0; i < arena.size(); ++i) {
    const ArenaEntry& e = arena[i];
    if (e.alias_of) {
      built[i] = built[*e.alias_of];
      continue;
    }
    const RetainedMeshStreams& s = *e.source.streams;
    RetainedMeshBuffer& r = built[i];
    r.arena = shared_arena;
    r.generation = e.source.generation;
    r.vertex_buffer = shared_arena->buffer;
    r.vertex_offset = e.vertex_offset;
    r.vertex_count = s.vertex_count;
    if (bytes_of(s.indices) > 0) {
      r.index_buffer = shared_arena->buffer;
      r.index_offset = e.index_offset;
      r.index_count = s.index_count;
    }
    r.uploaded_bytes = e.new_bytes;
    r.last_used_frame = frame;
    if (s.skinned) {
      r.skin_buffer = r.animation_buffer = shared_arena->buffer;
      r.skin_offset = e.skin_offset;
      r.joint_count = s.joint_count;
      r.frame_count = s.frame_count;
      sg_view_desc v{};
      v.storage_buffer = {shared_arena->buffer, static_cast<int>(e.animation_offset)};
      v.label = "vesk-retained-mesh-animation-view";
      r.animation_view = sg_make_view(v);
      if (r.animation_view.id == 0) views_ok = false;
    }
  }
  if (!views_ok) {
    for (size_t i = 0; i < arena.size(); ++i)
      if (!arena[i].alias_of) sg_destroy_view(built[i].animation_view);
    return result;  // the arena goes with its last reference; the same meshes are tried next frame
  }
  for (size_t i = 0; i < arena.size(); ++i) {
    if (arena[i].alias_of) continue;
    if (!records_.emplace(arena[i].key, built[i]).second) sg_destroy_view(built[i].animation_view);
  }
  for (const ArenaEntry& e : arena) {
    if (runtime_logs_enabled() && e.skinned && !e.alias_of) {
      const RetainedMeshStreams& s = *e.source.streams;
      std::fprintf(stderr, "[gpu-skinning] uploaded asset=%llu vertices=%u joints=%u frames=%u gpu-bytes=%llu\n",
                   static_cast<unsigned long long>(e.source.asset), s.vertex_count, s.joint_count, s.frame_count,
                   static_cast<unsigned long long>(e.new_bytes));
    }
    result.uploaded_assets.push_back(e.source.asset);
    queue.pop_front_uploaded();
  }
  result.changed = true;
  result.arena_entries = arena.size();
  result.arena_bytes = total;
  return result;
}

}  // namespace nalvo::render
