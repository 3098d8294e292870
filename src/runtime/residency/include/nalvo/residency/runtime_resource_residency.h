#pragma once

// Once per frame the renderer tells the residency which resources visible items reference,
// which are pinned (a fetch, decode or upload still pending) and how many CPU and GPU bytes
// each cached one holds; the residency keeps a small record per resource and proposes
// eviction candidates against a byte budget. It holds no resource and frees none. Used only
// with the runtime state lock held; counts and byte sums saturate instead of wrapping.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "nalvo/residency/runtime_resource_key.h"

namespace nalvo::runtime {

struct RuntimeResourceRecord {
  std::uint32_t references = 0;
  std::uint32_t pins = 0;
  std::uint64_t cpu_bytes = 0;
  std::uint64_t gpu_bytes = 0;
  std::uint64_t last_used_frame = 0;   // 0: never
  std::uint64_t idle_since_frame = 0;  // 0 while held
  friend bool operator==(const RuntimeResourceRecord&, const RuntimeResourceRecord&) = default;
};

struct RuntimeResourceTotals {
  std::uint64_t cpu_bytes = 0;
  std::uint64_t gpu_bytes = 0;
  std::uint64_t resident_count = 0;    // entries holding bytes
  std::uint64_t referenced_count = 0;  // entries referenced or pinned
};

struct RuntimeResourceBudget {
  std::uint64_t cpu_bytes = 0;  // 0: no CPU budget
  std::uint64_t gpu_bytes = 0;  // 0: no GPU budget
  std::uint64_t minimum_idle_frames = 0;
};

// The budget the renderer evicts against each frame.
inline constexpr RuntimeResourceBudget kRendererResourceBudget{805306368, 1073741824, 60};

class RuntimeResourceResidency {
 public:
  struct Entry : RuntimeResourceRecord {
    std::uint32_t pending_references = 0;
    std::uint32_t pending_pins = 0;
    bool touched = false;
    bool bytes_reported = false;
  };

  // The entry of a valid key, created if missing; null for an invalid key.
  Entry* entry_for(const RuntimeResourceKey& key);

  void begin_frame(std::uint64_t frame);
  void add_reference(const RuntimeResourceKey& key, std::uint32_t count);
  void add_pin(const RuntimeResourceKey& key, std::uint32_t count);
  // Bytes not reported in a frame are taken as released when it finishes.
  void add_resident_bytes(const RuntimeResourceKey& key, std::uint64_t cpu_bytes, std::uint64_t gpu_bytes);
  void touch(const RuntimeResourceKey& key);
  void finish_frame();

  RuntimeResourceTotals totals() const;
  // Unreferenced, unpinned resources holding bytes, least recently used (then largest) first:
  // above 125 % of a budget any of them, between 100 % and 125 % those idle for the minimum,
  // until the running totals are back within the budget.
  std::vector<RuntimeResourceKey> eviction_candidates(const RuntimeResourceBudget& budget) const;
  std::optional<RuntimeResourceRecord> record(const RuntimeResourceKey& key) const;
  std::vector<RuntimeResourceKey> resident_keys() const;
  void forget(const RuntimeResourceKey& key) { entries_.erase(key); }
  void clear();

  std::uint64_t frame() const { return frame_; }
  bool frame_open() const { return frame_open_; }

 private:
  Entry* open_entry(const RuntimeResourceKey& key);

  std::unordered_map<RuntimeResourceKey, Entry, RuntimeResourceKeyHash> entries_;
  std::uint64_t frame_ = 0;
  bool frame_open_ = false;
};

}  // namespace nalvo::runtime
