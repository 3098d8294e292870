#include "nalvo/host/runtime_app_state.h"

#include <cstdlib>
#include <iostream>

#include "nalvo/script/lua_script_system.h"

namespace nalvo::runtime {
namespace {

std::shared_ptr<RuntimeAppState> make_state() { return std::make_shared<RuntimeAppState>(); }

// Built by static initialisation, before main runs.
std::shared_ptr<RuntimeAppState> state = make_state();

}  // namespace

RuntimeAppState::RuntimeAppState() : connection_status("Waiting for authoring server") {
  world.set_script_system(std::make_unique<LuaScriptSystem>());
}

RuntimeAppState& app_state() { return *state; }

std::shared_ptr<RuntimeAppState> app_state_handle() { return state; }

void recreate_app_state() {
  state.reset();
  state = make_state();
}

bool runtime_logs_enabled() {
  static const bool enabled = nalvo::render::environment_switch_enabled(std::getenv("NALVO_RUNTIME_LOGS"));
  return enabled;
}

void runtime_log(const std::string& client_id, const std::string& text) {
  if (!runtime_logs_enabled()) return;
  std::cout << "Sokol renderer [" << client_id << "]" << text << "\n" << std::flush;
}

RuntimeResourceTransition RuntimeResourceBroker::apply_asset_table(const std::vector<CookedAssetBlob>& assets) {
  std::unordered_map<StableAssetId, Identity> next;
  next.reserve(assets.size());
  for (const CookedAssetBlob& blob : assets) {
    next[blob.asset_id] = Identity{blob.kind, blob.content_hash, blob.content_hash == 0 ? blob.source_uri : ""};
  }
  RuntimeResourceTransition transition;
  for (const auto& [id, identity] : next) {
    auto old = table_.find(id);
    if (old != table_.end() && old->second.kind == identity.kind && old->second.content_hash == identity.content_hash &&
        old->second.source_uri == identity.source_uri) {
      transition.unchanged_assets.insert(id);
    }
  }
  table_ = std::move(next);
  return transition;
}

}  // namespace nalvo::runtime
