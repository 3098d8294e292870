#pragma once

// Live worlds running Lua modules: script assets compressed the way cooked snapshots carry
// them, a world with the Lua script system installed, and small readers of what the
// scripts left behind.

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nalvo/script/lua_script_system.h"
#include "world_fixture.h"

namespace nalvo::test {

inline Bytes deflate_text(const std::string& text) {
  Bytes out(compressBound(text.size()));
  uLongf length = out.size();
  if (compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  out.resize(length);
  return out;
}

// A script asset named `module` (its module name) holding `source`; the content hash
// follows the source, so a changed source reloads.
inline CookedAssetBlob script_asset(const std::string& module, const std::string& source) {
  CookedAssetBlob blob;
  blob.asset_id = make_stable_asset_id("script:" + module);
  blob.kind = AssetKind::Script;
  blob.name = module;
  blob.source_uri = "scripts/" + module + ".lua";
  blob.content_hash = stable_hash(source);
  blob.uncompressed_size = source.size();
  blob.compressed_payload = deflate_text(source);
  blob.compressed_size = blob.compressed_payload.size();
  return blob;
}

inline ComponentRecord script_record(const std::string& module, std::vector<ScriptProperty> properties = {}) {
  return record("Script", encode_script_payload(Script{module, std::move(properties)}));
}

inline ComponentRecord name_record(const std::string& name) { return record("Name", encode_name_payload(Name{name})); }

// The limits of the tests: a call's and a tick's time limit far beyond what any test script takes, so
// that only the instruction budget stops them, however loaded the machine is. Tests of the
// time limit set their own clock.
inline LuaScriptLimits test_limits() {
  LuaScriptLimits limits;
  limits.call_time_limit = std::chrono::minutes(10);
  limits.tick_time_limit = std::chrono::minutes(10);
  return limits;
}

// A world whose script system is the Lua one.
class ScriptWorld {
 public:
  explicit ScriptWorld(LuaScriptLimits limits = test_limits()) {
    auto scripts = std::make_unique<LuaScriptSystem>(limits);
    scripts_ = scripts.get();
    world.set_script_system(std::move(scripts));
  }

  void load(const CookedSceneSnapshot& snapshot) { world.load_snapshot(snapshot); }
  void tick(int count = 1, float dt = 1.0f / 60.0f) {
    for (int i = 0; i < count; ++i) world.tick(dt);
  }

  LuaScriptSystem& scripts() { return *scripts_; }
  RuntimeRegistry& registry() { return world.registry(); }

  template <typename T>
  T* component(const std::string& entity) {
    return world.registry().try_get<T>(id_of(entity));
  }

  // A value the scripts stored with world:state_set.
  std::optional<LuaValue> state(const std::string& key) const {
    const LuaNativeState native = scripts_->capture_native_state();
    const auto found = native.world_values.find("global:" + key);
    if (found == native.world_values.end()) return std::nullopt;
    return found->second;
  }
  double number(const std::string& key) const {
    const std::optional<LuaValue> value = state(key);
    return value && std::holds_alternative<double>(*value) ? std::get<double>(*value) : -1.0;
  }
  std::string text(const std::string& key) const {
    const std::optional<LuaValue> value = state(key);
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : std::string("<none>");
  }
  bool flag(const std::string& key) const {
    const std::optional<LuaValue> value = state(key);
    return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
  }

  // Every diagnostic as "module: message" lines, for failure output and matching.
  std::string diagnostics() const {
    std::string out;
    for (const LuaScriptDiagnostic& d : scripts_->diagnostics()) out += d.module + ": " + d.message + "\n";
    return out;
  }
  bool has_diagnostic(const std::string& module, const std::string& fragment) const {
    const auto& all = scripts_->diagnostics();
    return std::any_of(all.begin(), all.end(), [&](const LuaScriptDiagnostic& d) {
      return d.module == module && d.message.find(fragment) != std::string::npos;
    });
  }

  RuntimeWorld world;

 private:
  LuaScriptSystem* scripts_ = nullptr;
};

}  // namespace nalvo::test
