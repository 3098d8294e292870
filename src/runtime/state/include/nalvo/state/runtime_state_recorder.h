#pragma once

// A rolling history of encoded runtime capsules under a byte budget. The oldest records go
// first when the budget is exceeded; cooked asset payloads are stored once per asset and
// content hash, however many records refer to them. Used only under the runtime state lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nalvo/state/runtime_capsule.h"

namespace nalvo {

class RuntimeStateRecorder {
 public:
  struct Entry {
    std::uint64_t tick = 0;
    Bytes bytes;                            // the capsule with its asset payloads removed
    std::vector<std::string> payload_keys;  // "<asset id>:<content hash>" per asset blob
  };

  explicit RuntimeStateRecorder(std::uint64_t byte_budget) : byte_budget_(byte_budget) {}

  // 0 turns recording off and drops every record.
  void set_byte_budget(std::uint64_t byte_budget);
  std::uint64_t byte_budget() const noexcept { return byte_budget_; }
  std::uint64_t bytes_used() const noexcept { return bytes_used_; }
  std::size_t record_count() const noexcept { return records_.size(); }

  // Drops the oldest records until the bytes used fit the budget.
  void trim();
  void clear();
  // Records the capsule. One whose own cost exceeds the budget empties the recorder instead.
  void record(RuntimeCapsule capsule);
  // The newest record at or before the tick, with its stored asset payloads put back.
  std::optional<RuntimeCapsule> nearest(std::uint64_t tick) const;
  bool has_asset_payload(StableAssetId asset, std::uint64_t content_hash) const;

 private:
  std::uint64_t byte_budget_ = 0;
  std::uint64_t bytes_used_ = 0;
  std::deque<Entry> records_;
  std::unordered_map<std::string, Bytes> asset_payloads_;
  std::unordered_map<std::string, std::uint64_t> payload_references_;
};

}  // namespace nalvo
