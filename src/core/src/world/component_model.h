#pragma once

// How an authored record becomes registry components, and which components belong to a
// type when it is removed. Internal to the runtime registry.

#include "nalvo/binary_stream.h"
#include "nalvo/registry/registry.h"
#include "nalvo/world/stable_id.h"

namespace nalvo::component_model {

// Decodes the payload with the type's codec and sets the component(s), replacing existing
// ones. Unknown type ids set nothing. Codec errors propagate.
void build_components(ecs::Registry& registry, ecs::Entity entity, StableComponentTypeId type_id, ByteSpan payload);

// Removes, where present, every component that belongs to the type.
void remove_components(ecs::Registry& registry, ecs::Entity entity, StableComponentTypeId type_id);

}  // namespace nalvo::component_model
