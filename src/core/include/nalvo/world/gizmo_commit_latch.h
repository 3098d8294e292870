#pragma once

// What an incoming live-edit patch says about a transform the user just committed with a
// gizmo: which transform the patch sets for the entity, and whether it confirms the one
// that was sent, so that an older patch still in flight does not make the entity jump back.

#include <optional>

#include "nalvo/payloads/component_payloads.h"
#include "nalvo/world/cooked_scene.h"
#include "nalvo/world/stable_id.h"

namespace nalvo::runtime {

// The transform the patch sets for the entity: a component replacement wins over a whole
// entity replacement. A payload that does not decode throws the codec's error.
std::optional<Transform> live_edit_patch_transform(const LiveEditPatch& patch, StableEntityId entity);

// True when the patch sets a transform for the entity whose nine floats each lie within
// 1e-4 of `expected`.
bool live_edit_patch_confirms_transform(const LiveEditPatch& patch, StableEntityId entity, const Transform& expected);

}  // namespace nalvo::runtime
