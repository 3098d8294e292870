#pragma once
// The branch switch's side of the working directory: bringing it from the state it stands on
// to the target state.
#include <memory>

#include "drav_revision/realize/realize.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::repository::switching {

struct WorkingDirectoryMove {
    // Local changes to files the move touches are kept (else they stop the move).
    bool keep_local_changes = false;
    // Local changes to files the move touches are overwritten.
    bool overwrite = false;
    // Compute and report the move but leave the disk alone.
    bool state_only = false;
};

fs::SyncTask<void> move_working_directory(RepositoryRef repository, std::shared_ptr<state::State> current,
                                          std::shared_ptr<state::State> target, WorkingDirectoryMove how);

}  // namespace drav_revision::repository::switching
