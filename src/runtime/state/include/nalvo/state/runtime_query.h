#pragma once

// The filter of a runtime entity query and the test of one entity against it.

#include <cstdint>
#include <string>
#include <vector>

#include "nalvo/world/runtime_registry.h"

namespace nalvo {

struct RuntimeQuery {
  std::vector<StableEntityId> entity_ids;       // empty: any id
  std::string path_prefix;                      // empty: any path
  std::vector<std::string> require_components;  // component type names the entity must all have
  bool include_disabled = false;                // false: only entities enabled in the hierarchy
  std::uint64_t max_entities = 0;               // the world's result limit (0 and 1 both mean 1)
  friend bool operator==(const RuntimeQuery&, const RuntimeQuery&) = default;
};

// True when the entity passes the id, path prefix, enable and component filters in turn.
// Path prefixes compare bytes, not segments. Required names outside the accepted set
// (which includes "Entity", met by every existing entity) never match.
bool runtime_entity_matches_query(const RuntimeRegistry& registry, StableEntityId entity, const RuntimeQuery& query);

}  // namespace nalvo
