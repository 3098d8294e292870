#pragma once
// Whether a stored state is whole in the local store: a process killed, or a flush that
// failed, in an older version could leave an anchor naming a state some of whose records were
// never written, and every call that read it failed from then on.
#include "drav_base/types/hash.h"
#include "drav_revision/state/state.h"

namespace drav_revision::state {

// True when the header of the state `hash`, its tree record, both block lists, every node
// block with its name buffer and every file-metadata block are in the local store; false at
// the first one that is not. A record that is there but cannot be read is reported.
StateTask<bool> is_stored_whole(RepositoryRef repository, drav_base::Hash hash);

}  // namespace drav_revision::state
