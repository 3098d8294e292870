// Offline validation of a cooked scene's scripts: the contract text rules first, then a
// scratch world built from the snapshot runs every module for the given update steps.

#include <exception>

#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/script/lua_script_contract.h"
#include "nalvo/world/entity_factory.h"
#include "script_system_impl.h"

namespace nalvo {

LuaScriptValidationResult LuaScriptSystem::validate_snapshot(const CookedSceneSnapshot& snapshot,
                                                             const std::vector<float>& update_steps) {
  LuaScriptValidationResult result;
  for (const CookedAssetBlob& asset : snapshot.assets) {
    if (asset.kind != AssetKind::Script) continue;
    try {
      const std::vector<std::uint8_t> source = script_source(asset);
      const std::string_view text(reinterpret_cast<const char*>(source.data()), source.size());
      for (std::string& finding : validate_lua_script_contract(text)) {
        append_error(result.diagnostics, asset.name, finding);
      }
    } catch (const std::exception& error) {
      append_error(result.diagnostics, asset.name, error.what());
    }
  }
  if (!result.diagnostics.empty()) {
    result.accepted = false;
    result.errors.push_back(diagnostics_to_string(result.diagnostics));
    return result;
  }

  RuntimeRegistry registry;
  EntityFactory factory;
  register_default_factories(factory);
  for (const CookedEntity& entity : snapshot.entities) factory.instantiate_entity(entity, registry);
  AssetMap assets;
  for (const CookedAssetBlob& asset : snapshot.assets) assets.insert_or_assign(asset.asset_id, asset);
  {
    Impl scripts(LuaScriptLimits{});
    scripts.clear();
    scripts.refresh(registry, assets);
    for (float step : update_steps) scripts.tick(registry, step, RuntimeInputFrame{}, ScriptPhysicsQueries{});
    result.diagnostics = scripts.shared.diagnostics;
  }
  const bool failed = std::any_of(result.diagnostics.begin(), result.diagnostics.end(),
                                  [](const LuaScriptDiagnostic& d) { return d.severity == 2; });
  result.accepted = !failed;
  if (failed) result.errors.push_back(diagnostics_to_string(result.diagnostics));
  return result;
}

}  // namespace nalvo
