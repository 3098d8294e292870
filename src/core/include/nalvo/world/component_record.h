#pragma once

// One authored component as cooked data and live edits carry it: the type id of its type
// name and the payload bytes, opaque outside the type's codec.

#include <cstdint>
#include <vector>

#include "nalvo/world/stable_id.h"

namespace nalvo {

struct ComponentRecord {
  StableComponentTypeId type_id;
  std::vector<std::uint8_t> payload;

  friend bool operator==(const ComponentRecord&, const ComponentRecord&) = default;
};

}  // namespace nalvo
