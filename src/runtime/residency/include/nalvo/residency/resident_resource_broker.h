#pragma once

// Which resource each asset of the loaded scene is bound to, which resources are resident,
// and what changes when a new asset table is loaded: the assets whose binding stayed, the
// resources the new table needs that are not resident, and those no longer needed. Used only
// with the runtime state lock held.

#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nalvo/residency/runtime_resource_key.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo::runtime {

struct ResourceTableTransition {
  std::unordered_set<StableAssetId> retained_assets;
  std::vector<RuntimeResourceKey> missing_keys;   // ascending
  std::vector<RuntimeResourceKey> released_keys;  // ascending
};

class ResidentResourceBroker {
 public:
  struct LogicalBinding {
    AssetKind kind = AssetKind::None;
    RuntimeResourceKey key;  // invalid while the asset has no content hash
    std::string source_uri;  // kept only without a content hash
  };

  ResourceTableTransition apply_asset_table(std::span<const CookedAssetBlob> assets);
  // A whole-asset question (variant 0) is answered by any resident variant of the content.
  bool is_resident(const RuntimeResourceKey& key) const;
  void mark_resident(const RuntimeResourceKey& key);
  void forget(const RuntimeResourceKey& key) { resident_.erase(key); }
  void clear();

  const std::unordered_map<StableAssetId, LogicalBinding>& bindings() const { return bindings_; }

 private:
  std::unordered_map<StableAssetId, LogicalBinding> bindings_;
  std::unordered_set<RuntimeResourceKey, RuntimeResourceKeyHash> resident_;
};

}  // namespace nalvo::runtime
