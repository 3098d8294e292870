#pragma once

// What tools and authors are told about the scripting contract, and the static check of a
// module's source against it. Scripts are often written by tools rather than by hand, so
// these name the exact methods, fields and declarations the runtime expects.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

// Findings of the contract text rules, each "line N: message"; empty when the source passes.
// Never throws for a bad script; identical findings are listed once.
std::vector<std::string> validate_lua_script_contract(std::string_view source);

// The identifier (ASCII letters, digits, "_") that starts at `position` after any white
// space; empty when there is none.
std::string lua_identifier_after(std::string_view text, std::size_t position);

// The machine-readable scripting API contract, a JSON document.
std::string lua_script_api_contract_json();

}  // namespace nalvo
