#include "nalvo/world/stable_id.h"

namespace nalvo {

std::string to_string(StableEntityId id) { return std::to_string(id.value); }

}  // namespace nalvo
