#pragma once

// A script system driven directly against a registry, without a world around it, for the
// behaviours a world's own systems would blur (exact queue application, mutation lists,
// schedules and reloads).

#include <string>
#include <vector>

#include "nalvo/world/entity_factory.h"
#include "script_fixture.h"

namespace nalvo::test {

class DirectScripts {
 public:
  DirectScripts() { register_default_factories(factory_); }

  DirectScripts& entity(const std::string& name, std::optional<std::string> parent, std::vector<ComponentRecord> components) {
    CookedEntity entity;
    entity.entity_id = id_of(name);
    if (parent) entity.parent_id = id_of(*parent);
    entity.components = std::move(components);
    entity.entity_path = "/World/" + name;
    factory_.instantiate_entity(entity, registry);
    return *this;
  }

  DirectScripts& script(const std::string& module, const std::string& source) {
    const CookedAssetBlob blob = script_asset(module, source);
    assets.insert_or_assign(blob.asset_id, blob);
    return *this;
  }

  void load() { scripts.load_snapshot(registry, assets); }
  void tick(float dt = 0.1f, int count = 1) {
    for (int i = 0; i < count; ++i) scripts.tick(registry, dt, input, queries);
  }

  std::optional<LuaValue> state(const std::string& key) const {
    const LuaNativeState native = scripts.capture_native_state();
    const auto found = native.world_values.find("global:" + key);
    if (found == native.world_values.end()) return std::nullopt;
    return found->second;
  }
  std::string text(const std::string& key) const {
    const std::optional<LuaValue> value = state(key);
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : "<none>";
  }
  double number(const std::string& key) const {
    const std::optional<LuaValue> value = state(key);
    return value && std::holds_alternative<double>(*value) ? std::get<double>(*value) : -1.0;
  }
  std::vector<std::string> messages(const std::string& module) const {
    std::vector<std::string> out;
    for (const LuaScriptDiagnostic& d : scripts.diagnostics()) {
      if (d.module == module) out.insert(out.end(), d.repeats, d.message);  // one entry per report
    }
    return out;
  }
  std::string diagnostics() const {
    std::string out;
    for (const LuaScriptDiagnostic& d : scripts.diagnostics()) {
      out += std::to_string(d.severity) + " " + d.module + ": " + d.message + "\n";
    }
    return out;
  }

  RuntimeRegistry registry;
  AssetMap assets;
  LuaScriptSystem scripts{test_limits()};
  RuntimeInputFrame input;
  ScriptPhysicsQueries queries;

 private:
  EntityFactory factory_;
};

// A system module whose update runs `body` with world and dt in scope.
inline std::string system_module(const std::string& module, const std::string& options, const std::string& body) {
  return "return nalvo.system('" + module + "', {" + options + "}, function(world, dt)\n" + body + "\nend)\n";
}

}  // namespace nalvo::test
