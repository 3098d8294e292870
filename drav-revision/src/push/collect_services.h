#pragma once
// The metadata services collecting a revision's new fragments uses when a push sends it.
#include "drav_revision/state/collect_fragments.h"

namespace drav_revision::branch::push {

state::NewFragmentServices new_fragment_services();

}  // namespace drav_revision::branch::push
