/*
 * Collects a frame's references and pins in pending fields and commits them when the frame
 * finishes. begin_frame clears the pending marks, the reporting calls take effect only while the
 * frame is open, and finish_frame copies the counts over, dates use and idleness, and erases
 * entries with neither bytes nor holds. Byte figures are written in place instead, so a query made
 * during an open frame mixes the last frame's holds with this frame's bytes.
 */
#include "nalvo/residency/runtime_resource_residency.h"

#include <algorithm>
#include <limits>

namespace nalvo::runtime {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// The comparison comes before the addition because an unsigned sum would already have wrapped;
// kMax64 - b itself cannot underflow.
std::uint64_t add64(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }
std::uint32_t add32(std::uint32_t a, std::uint32_t b) { return a > kMax32 - b ? kMax32 : a + b; }
std::uint64_t sub64(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
bool holds_bytes(const RuntimeResourceRecord& r) { return r.cpu_bytes != 0 || r.gpu_bytes != 0; }
bool held(const RuntimeResourceRecord& r) { return r.references > 0 || r.pins > 0; }

}  // namespace

// Works without an open frame, unlike open_entry. An entry created here that gets neither bytes
// nor a hold is erased by the next finish_frame, which leaves the returned pointer dangling.
RuntimeResourceResidency::Entry* RuntimeResourceResidency::entry_for(const RuntimeResourceKey& key) {
  if (!key.valid()) return nullptr;
  return &entries_[key];
}

RuntimeResourceResidency::Entry* RuntimeResourceResidency::open_entry(const RuntimeResourceKey& key) {
  if (!frame_open_ || !key.valid()) return nullptr;
  return &entries_[key];
}

void RuntimeResourceResidency::begin_frame(std::uint64_t frame) {
  frame_ = frame;
  frame_open_ = true;
  for (auto& [key, e] : entries_) {
    e.pending_references = 0;
    e.pending_pins = 0;
    e.touched = false;
    e.bytes_reported = false;
  }
}

void RuntimeResourceResidency::add_reference(const RuntimeResourceKey& key, std::uint32_t count) {
  if (count == 0) return;
  if (Entry* e = open_entry(key)) {
    e->pending_references = add32(e->pending_references, count);
    e->touched = true;
  }
}

void RuntimeResourceResidency::add_pin(const RuntimeResourceKey& key, std::uint32_t count) {
  if (count == 0) return;
  if (Entry* e = open_entry(key)) {
    e->pending_pins = add32(e->pending_pins, count);
    e->touched = true;
  }
}

void RuntimeResourceResidency::add_resident_bytes(const RuntimeResourceKey& key, std::uint64_t cpu_bytes,
                                                  std::uint64_t gpu_bytes) {
  if (cpu_bytes == 0 && gpu_bytes == 0) return;
  Entry* e = open_entry(key);
  if (e == nullptr) return;
  // The first report of a frame replaces the old figures and later ones add to them: 100 and then
  // 20 CPU bytes give 120.
  if (!e->bytes_reported) {
    e->bytes_reported = true;
    e->cpu_bytes = 0;
    e->gpu_bytes = 0;
  }
  e->cpu_bytes = add64(e->cpu_bytes, cpu_bytes);
  e->gpu_bytes = add64(e->gpu_bytes, gpu_bytes);
  // Dates a new entry that is resident but not otherwise used; left at 0 it would sort as the
  // oldest and seem idle since frame 0.
  if (e->last_used_frame == 0) {
    e->last_used_frame = frame_;
    e->idle_since_frame = frame_;
  }
}

void RuntimeResourceResidency::touch(const RuntimeResourceKey& key) {
  if (Entry* e = open_entry(key)) e->touched = true;
}

void RuntimeResourceResidency::finish_frame() {
  if (!frame_open_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (!e.bytes_reported) {
      e.cpu_bytes = 0;
      e.gpu_bytes = 0;
    }
    // Read before the counts are overwritten, since the change from held to unheld is what starts
    // the idle period.
    const bool was_held = held(e);
    e.references = e.pending_references;
    e.pins = e.pending_pins;
    const bool now_held = held(e);
    if (e.touched || now_held) e.last_used_frame = frame_;
    if (now_held) {
      e.idle_since_frame = 0;
    } else if (was_held || e.idle_since_frame == 0) {
      // Later unheld frames keep this date, even when touched: held in frame 5, unheld in 6 and
      // touched in 9, the entry stays idle since 6.
      e.idle_since_frame = frame_;
    }
    // A held entry survives without bytes, as when a resource is pinned before its data has
    // arrived.
    if (!holds_bytes(e) && !now_held) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  frame_open_ = false;
}

RuntimeResourceTotals RuntimeResourceResidency::totals() const {
  RuntimeResourceTotals t;
  for (const auto& [key, e] : entries_) {
    t.cpu_bytes = add64(t.cpu_bytes, e.cpu_bytes);
    t.gpu_bytes = add64(t.gpu_bytes, e.gpu_bytes);
    if (holds_bytes(e)) ++t.resident_count;
    if (held(e)) ++t.referenced_count;
  }
  return t;
}

std::vector<RuntimeResourceKey> RuntimeResourceResidency::eviction_candidates(const RuntimeResourceBudget& budget) const {
  struct Candidate {
    const RuntimeResourceKey* key;
    const Entry* entry;
  };
  // The candidates point into entries_, which stays unchanged for the whole call. The totals
  // include held entries too, so the selection can run out while a budget is still exceeded.
  std::vector<Candidate> candidates;
  std::uint64_t total_cpu = 0, total_gpu = 0;
  for (const auto& [key, e] : entries_) {
    total_cpu = add64(total_cpu, e.cpu_bytes);
    total_gpu = add64(total_gpu, e.gpu_bytes);
    if (holds_bytes(e) && !held(e)) candidates.push_back({&key, &e});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.entry->last_used_frame != b.entry->last_used_frame) return a.entry->last_used_frame < b.entry->last_used_frame;
    return add64(a.entry->cpu_bytes, a.entry->gpu_bytes) > add64(b.entry->cpu_bytes, b.entry->gpu_bytes);
  });
  std::vector<RuntimeResourceKey> selected;
  for (const Candidate& c : candidates) {
    const Entry& e = *c.entry;
    // Counted from the last use, not from idle_since_frame, so a touch postpones eviction in the
    // lower band.
    const std::uint64_t idle = sub64(frame_, e.last_used_frame);
    // A resource counts against a budget only if it holds bytes of that kind; dropping one with
    // GPU bytes alone would not relieve the CPU side.
    const bool over_cpu = budget.cpu_bytes > 0 && total_cpu > budget.cpu_bytes && e.cpu_bytes > 0;
    const bool over_gpu = budget.gpu_bytes > 0 && total_gpu > budget.gpu_bytes && e.gpu_bytes > 0;
    // With a budget of 100 and a total of 130, a 10-byte candidate goes at any idle time; the
    // total is then 120, under the limit of 125, so the next one must meet the minimum.
    const bool hard_cpu = e.cpu_bytes > 0 && budget.cpu_bytes > 0 && total_cpu > add64(budget.cpu_bytes, budget.cpu_bytes / 4);
    const bool hard_gpu = e.gpu_bytes > 0 && budget.gpu_bytes > 0 && total_gpu > add64(budget.gpu_bytes, budget.gpu_bytes / 4);
    if (hard_cpu || hard_gpu || ((over_cpu || over_gpu) && idle >= budget.minimum_idle_frames)) {
      selected.push_back(*c.key);
      total_cpu = sub64(total_cpu, e.cpu_bytes);
      total_gpu = sub64(total_gpu, e.gpu_bytes);
    }
  }
  return selected;
}

std::optional<RuntimeResourceRecord> RuntimeResourceResidency::record(const RuntimeResourceKey& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The cast drops the pending fields, and the caller gets a copy that later frames do not change.
  return static_cast<const RuntimeResourceRecord&>(it->second);
}

std::vector<RuntimeResourceKey> RuntimeResourceResidency::resident_keys() const {
  std::vector<RuntimeResourceKey> keys;
  for (const auto& [key, e] : entries_) {
    if (holds_bytes(e)) keys.push_back(key);
  }
  return keys;
}

// Also closes an open frame, so reports are ignored until the next begin_frame.
void RuntimeResourceResidency::clear() {
  entries_.clear();
  frame_ = 0;
  frame_open_ = false;
}

}  // namespace nalvo::runtime
