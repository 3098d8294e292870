#pragma once

// What the runtime components of a world are, as published to tools: a fixed table of the
// 19 runtime component types with their encoding version, flag word and named fields, and
// its compact JSON form. Also the identity texts stamped into capsules and query results,
// and the JSON string escaper every runtime-state JSON writer shares.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

struct RuntimeFieldDescriptor {
  std::string name;
  std::string type;  // "float", "float2", "float3", "quaternion", "uint2", "bool", "string[]", "entity", "asset"
  std::uint32_t flags = 0;
  friend bool operator==(const RuntimeFieldDescriptor&, const RuntimeFieldDescriptor&) = default;
};

struct RuntimeComponentDescriptor {
  std::string name;  // also the type name of a captured RuntimeComponentState
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::vector<RuntimeFieldDescriptor> fields;
  friend bool operator==(const RuntimeComponentDescriptor&, const RuntimeComponentDescriptor&) = default;
};

// The table, built once per process on first use; every call returns the same object.
const std::vector<RuntimeComponentDescriptor>& runtime_state_schema();
// The table as compact JSON: {"formatVersion":3,"components":[...]}.
std::string runtime_state_schema_json();

std::string runtime_build_id();     // "vesk-engine-0.1.1"
std::string runtime_platform_id();  // "linux"
// The current UTC time in whole seconds, as 2026-03-07T09:05:01Z.
std::string runtime_timestamp_utc();

// Escapes a byte string for the inside of a JSON string: quotation mark, backslash, \n, \r
// and \t get their short forms, every other byte below 0x20 becomes \u00XX (lower-case hex);
// well-formed UTF-8 is copied unchanged and every byte that is not part of a well-formed
// sequence becomes U+FFFD, so the result is always valid UTF-8 (the JSON travels in
// protocol text fields, which must be).
std::string json_escape(std::string_view text);

}  // namespace nalvo
