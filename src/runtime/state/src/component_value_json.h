#pragma once

// JSON values of single components and of the small value forms the capsule view uses.
// None of these throws for any input (memory exhaustion aside): a component value that
// cannot be decoded is written as {"binaryBytes":N}.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nalvo/state/runtime_capsule.h"

namespace nalvo::component_value_json {

// Six significant digits; null when not finite.
std::string scalar_json(double value);
std::string numeric_array_json(const std::array<float, 2>& values);
std::string numeric_array_json(const std::array<float, 3>& values);
std::string numeric_array_json(const std::array<float, 4>& values);
std::string numeric_array_json(const std::array<bool, 3>& values);
std::string transform_json(const RuntimeTransform& transform);
std::string string_values_json(const std::vector<std::string>& texts);
std::string lua_value_json(const LuaValue& value);

// The authored type name of a type id, or "Unknown".
std::string_view authored_component_name(StableComponentTypeId type_id);
std::string authored_component_value_json(const ComponentRecord& record, std::string_view type_name);
std::string runtime_component_value_json(const RuntimeComponentState& state);

}  // namespace nalvo::component_value_json
