#pragma once
// What an opened repository settles before a call works on it: what a process killed part way
// through a write left behind, so that no call finds the repository wedged.
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::recover {

// A commit's finalization cut off is finished (see commit::finish_interrupted_finalize), and
// a staged anchor that names a state not whole in the store is dropped: the working copy then
// has no staged state, and its files show as changes again. A call that may not write settles
// both in memory only.
drav_base::runtime::Task<drav_base::Result<void, repository::RepositoryError>> settle_interrupted_writes(
    repository::RepositoryRef repository);

}  // namespace drav_revision::recover
