/*
 * Compares each newly loaded asset table with the bindings of the previous one, then puts the new
 * bindings in their place. The resident set is separate state: mark_resident and forget change it
 * key by key, while apply_asset_table only reads it. A released key therefore still counts as
 * resident until it is forgotten.
 */
#include "nalvo/residency/resident_resource_broker.h"

#include <algorithm>

namespace nalvo::runtime {

ResourceTableTransition ResidentResourceBroker::apply_asset_table(std::span<const CookedAssetBlob> assets) {
  std::unordered_map<StableAssetId, LogicalBinding> next;
  std::unordered_set<RuntimeResourceKey, RuntimeResourceKeyHash> wanted;
  for (const CookedAssetBlob& record : assets) {
    LogicalBinding binding{record.kind, whole_asset_resource_key(record.kind, record.content_hash),
                           record.content_hash != 0 ? std::string() : record.source_uri};
    if (record.content_hash == 0 || record.kind == AssetKind::None) {
      // An asset whose new record lacks a hash stays bound to the resource it had.
      const auto old = bindings_.find(record.asset_id);
      // The kind must match because the key carries it: a texture that becomes a material without
      // a hash gets an invalid key, and its old key can be released below.
      if (old != bindings_.end() && old->second.kind == record.kind && old->second.key.valid()) binding = old->second;
    }
    // Runs before a later record of the same id can replace the binding, so a key may be wanted
    // though no binding ends up holding it.
    if (binding.key.valid()) wanted.insert(binding.key);
    next[record.asset_id] = std::move(binding);
  }

  ResourceTableTransition transition;
  for (const auto& [id, binding] : next) {
    const auto old = bindings_.find(id);
    if (old == bindings_.end() || old->second.kind != binding.kind) continue;
    const bool same_key = binding.key.valid() && binding.key == old->second.key;
    // Two empty URIs do not count as equal, since they would not show that the content stayed the
    // same.
    const bool same_uri = !binding.key.valid() && !old->second.key.valid() && !binding.source_uri.empty() &&
                          binding.source_uri == old->second.source_uri;
    if (same_key || same_uri) transition.retained_assets.insert(id);
  }
  for (const RuntimeResourceKey& key : wanted) {
    if (!is_resident(key)) transition.missing_keys.push_back(key);
  }
  std::unordered_set<RuntimeResourceKey, RuntimeResourceKeyHash> released;
  for (const auto& [id, binding] : bindings_) {
    if (binding.key.valid() && !wanted.count(binding.key)) released.insert(binding.key);
  }
  transition.released_keys.assign(released.begin(), released.end());
  std::sort(transition.missing_keys.begin(), transition.missing_keys.end());
  std::sort(transition.released_keys.begin(), transition.released_keys.end());
  // Comes last because the retained and released results are worked out from the old bindings.
  bindings_ = std::move(next);
  return transition;
}

bool ResidentResourceBroker::is_resident(const RuntimeResourceKey& key) const {
  if (!key.valid()) return false;
  if (resident_.count(key)) return true;
  // With only {1, 5, 3} resident, {1, 5, 2} stops here, while {1, 5, 0} goes on to the scan and is
  // found.
  if (key.variant != 0) return false;
  return std::any_of(resident_.begin(), resident_.end(), [&](const RuntimeResourceKey& k) {
    return k.kind == key.kind && k.content_hash == key.content_hash;
  });
}

void ResidentResourceBroker::mark_resident(const RuntimeResourceKey& key) {
  if (key.valid()) resident_.insert(key);
}

void ResidentResourceBroker::clear() {
  bindings_.clear();
  resident_.clear();
}

}  // namespace nalvo::runtime
