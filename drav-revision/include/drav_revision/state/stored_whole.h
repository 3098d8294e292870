#pragma once
// Whether a stored state can be opened: a process killed, or a flush that failed, in an older
// version could leave an anchor naming a state that was never written, and every call that
// read it failed from then on.
#include "drav_base/types/hash.h"
#include "drav_revision/state/state.h"

namespace drav_revision::state {

// True when the local store has the header of the state `hash` and it reads as a state. The
// records below it are not looked for: those a staged state shares with the current one may be
// held only by the remote (a clone fetches them when read), so missing locally is no fault.
StateTask<bool> is_stored_whole(RepositoryRef repository, drav_base::Hash hash);

}  // namespace drav_revision::state
