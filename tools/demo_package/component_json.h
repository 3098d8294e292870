#pragma once

// Authored components written as JSON objects: {"type": "RigidBody", "body_type": 1, ...}.
// The keys are the payload records' field names; a key left out keeps the record's default.
// Fields that name an asset take the asset's name from the description. Unknown types,
// unknown keys, values of the wrong kind or out of range, and names of missing assets are
// refused with a message that says where.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "nalvo/world/component_record.h"
#include "nalvo/world/cooked_scene.h"

namespace nalvo::demo {

// The id of the described asset with this name; throws when there is none or it is not of the
// kind a field needs.
using AssetLookup = std::function<StableAssetId(const std::string& name, AssetKind kind)>;

// `where` names the component in messages ("/World/Crate, component 2").
ComponentRecord component_from_json(const nlohmann::json& object, const AssetLookup& lookup,
                                    const std::string& where);

}  // namespace nalvo::demo
