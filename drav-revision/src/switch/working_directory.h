#pragma once
// The branch switch's side of the working directory: bringing it from the state it stands on
// to the target state.
#include <memory>
#include <vector>

#include "drav_revision/realize/realize.h"
#include "drav_revision/realize/written_files.h"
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

// What a move did: the files it wrote whole from the store with the modification times the
// writes left, for the caller to record once the target state is the working copy's (see
// `fs::record_written_times`), and every path of the change list, which now holds the target's
// content unless its local changes were kept.
struct MovedWorkingDirectory {
    std::vector<fs::WrittenFile> written;
    std::vector<util::path::RelativePath> changed;
};

using ChangeList = std::shared_ptr<const std::vector<fs::NodeChange>>;

// The changes that bring the working directory from `current` to `target`, as the states say
// (nothing on disk is read): empty when both states hold the same tree.
fs::SyncTask<ChangeList> working_directory_changes(RepositoryRef repository, std::shared_ptr<state::State> current,
                                                   std::shared_ptr<state::State> target);

// The changes of `changes` (from `working_directory_changes` for the same states) still to
// apply once checked against the disk: local changes kept or refused as `how` says. A move
// that overwrites takes all of them, and also gives back what the user changed in tracked
// entries they leave alone. Reads the disk only: a refused move has written nothing.
fs::SyncTask<ChangeList> check_working_directory(RepositoryRef repository, std::shared_ptr<state::State> current,
                                                 ChangeList changes, WorkingDirectoryMove how);

// The changes of `changes` (between the two revisions an interrupted move was bringing the tree
// between) whose paths hold that move's own leftovers; the paths of the others, which the user
// changed since, are kept as they are and named in a warning each.
fs::SyncTask<ChangeList> check_leftovers_of_interrupted_move(RepositoryRef repository, ChangeList changes);

// The changes of `changes` (between the two revisions an interrupted move was bringing the tree
// between) still to apply when its way out overwrites the user's work: what
// `check_working_directory` gives for an overwriting move from `current`, less what the
// interrupted move had put in place already (a folder of the target's standing where it deletes
// a file, with the target's files in it), which applied again would fail on the entries found.
fs::SyncTask<ChangeList> check_overwriting_way_out(RepositoryRef repository, std::shared_ptr<state::State> current,
                                                   ChangeList changes, WorkingDirectoryMove how);

// Applies `checked` (from `check_working_directory`); `changes` is the list it was checked from.
fs::SyncTask<MovedWorkingDirectory> move_working_directory(RepositoryRef repository, ChangeList changes,
                                                           ChangeList checked, WorkingDirectoryMove how);

}  // namespace drav_revision::repository::switching
