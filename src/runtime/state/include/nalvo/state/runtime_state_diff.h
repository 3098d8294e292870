#pragma once

// Entity-by-entity, component-by-component comparison of two captured world states.

#include <cstdint>
#include <string>
#include <vector>

#include "nalvo/state/runtime_capsule.h"

namespace nalvo {

struct RuntimeStateDifference {
  StableEntityId entity;
  std::string path;       // from the frame the entity was taken from (the after frame when in both)
  std::string component;  // runtime component type name, or "Entity" for the whole entity
  std::string change;     // "added", "removed" or "changed"
  friend bool operator==(const RuntimeStateDifference&, const RuntimeStateDifference&) = default;
};

// At most `limit` differences, by entity id ascending, then by component name ascending.
// Runtime components compare by their bytes only; authored components and parents are not
// compared.
std::vector<RuntimeStateDifference> diff_runtime_states(const RuntimeStateFrame& before, const RuntimeStateFrame& after,
                                                        std::uint64_t limit);

}  // namespace nalvo
