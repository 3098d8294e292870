/*
 * Keeps a history of capsules within a byte budget. Asset payloads are taken out of each capsule
 * and held once, shared between records by reference count, and nearest puts them back.
 * bytes_used_ covers the encoded records plus the shared payloads, and trim drops the oldest
 * records when it exceeds the budget.
 */
#include "nalvo/state/runtime_state_recorder.h"

#include <utility>

namespace nalvo {

namespace {

// The separator keeps different pairs apart: asset 1 with hash 23 gives "1:23", asset 12 with hash
// 3 gives "12:3".
std::string payload_key(StableAssetId asset, std::uint64_t content_hash) {
  return std::to_string(asset.value) + ":" + std::to_string(content_hash);
}

std::string payload_key(const CookedAssetBlob& blob) { return payload_key(blob.asset_id, blob.content_hash); }

}  // namespace

void RuntimeStateRecorder::set_byte_budget(std::uint64_t byte_budget) {
  byte_budget_ = byte_budget;
  trim();
}

void RuntimeStateRecorder::trim() {
  while (!records_.empty() && bytes_used_ > byte_budget_) {
    const Entry& oldest = records_.front();
    bytes_used_ -= oldest.bytes.size();
    for (const std::string& key : oldest.payload_keys) {
      const auto count = payload_references_.find(key);
      if (count == payload_references_.end()) continue;
      // A payload is freed with its last reference. If two records share 100 bytes, dropping the
      // first frees only its encoded bytes (count 2 to 1), and dropping the second frees the 100
      // as well.
      if (--count->second > 0) continue;
      payload_references_.erase(count);
      const auto payload = asset_payloads_.find(key);
      if (payload != asset_payloads_.end()) {
        bytes_used_ -= payload->second.size();
        asset_payloads_.erase(payload);
      }
    }
    records_.pop_front();
  }
}

void RuntimeStateRecorder::clear() {
  records_.clear();
  asset_payloads_.clear();
  payload_references_.clear();
  bytes_used_ = 0;
}

void RuntimeStateRecorder::record(RuntimeCapsule capsule) {
  if (byte_budget_ == 0) return;
  Entry entry;
  entry.tick = capsule.state.tick;
  std::vector<std::pair<std::string, Bytes>> new_payloads;
  for (CookedAssetBlob& blob : capsule.state.asset_blobs) {
    std::string key = payload_key(blob);
    if (!blob.compressed_payload.empty() && !asset_payloads_.contains(key)) {
      bool already_set_aside = false;
      for (const auto& pending : new_payloads) already_set_aside = already_set_aside || pending.first == key;
      if (!already_set_aside) new_payloads.emplace_back(key, std::move(blob.compressed_payload));
    }
    // Cleared before encoding, so the record's bytes do not repeat the payload.
    blob.compressed_payload.clear();
    entry.payload_keys.push_back(std::move(key));
  }
  entry.bytes = encode_runtime_capsule(capsule);

  std::uint64_t cost = entry.bytes.size();
  for (const auto& pending : new_payloads) cost += pending.second.size();
  // A capsule that cannot fit on its own is not stored, and the earlier history goes too.
  if (cost > byte_budget_) {
    clear();
    return;
  }
  for (auto& [key, payload] : new_payloads) {
    bytes_used_ += payload.size();
    asset_payloads_.emplace(std::move(key), std::move(payload));
  }
  // Must precede trim, which could otherwise free a payload this record needs.
  for (const std::string& key : entry.payload_keys) ++payload_references_[key];
  bytes_used_ += entry.bytes.size();
  records_.push_back(std::move(entry));
  trim();
}

// Returns the last record at or before the tick. With ticks 10, 20 and 30, asking for 25 gives 20,
// 99 gives 30 and 5 gives nothing. The scan relies on records being added in ascending tick order.
std::optional<RuntimeCapsule> RuntimeStateRecorder::nearest(std::uint64_t tick) const {
  if (records_.empty()) return std::nullopt;
  const Entry* chosen = &records_.back();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].tick > tick) {
      if (i == 0) return std::nullopt;
      chosen = &records_[i - 1];
      break;
    }
  }
  RuntimeCapsule capsule = decode_runtime_capsule(chosen->bytes);
  for (CookedAssetBlob& blob : capsule.state.asset_blobs) {
    const auto payload = asset_payloads_.find(payload_key(blob));
    if (payload != asset_payloads_.end()) blob.compressed_payload = payload->second;
  }
  return capsule;
}

bool RuntimeStateRecorder::has_asset_payload(StableAssetId asset, std::uint64_t content_hash) const {
  return asset_payloads_.contains(payload_key(asset, content_hash));
}

}  // namespace nalvo
