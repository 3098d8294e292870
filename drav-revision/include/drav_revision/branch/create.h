#pragma once
// Making branches: the branch records of a new branch (or a deleted branch brought back by its
// id), the checks of its parent, and the create operation of the branch create call, which
// makes the branch at the working copy's revision and moves the working copy onto it.
#include <optional>
#include <string>

#include "drav_revision/branch/metadata.h"

namespace drav_revision::branch {

// The records of a branch: refuses an invalid name ("Invalid name") and a name that is taken
// (BranchAlreadyExists); an id whose records exist while its name is gone is restored under
// `name`; otherwise checks the parent, then writes metadata, the name entry and the head
// (stack entry 0's revision, unsynced) and sends the created event for a non-zero head. With
// `skip_records` nothing is written. Gives the branch id.
BranchTask<drav_base::Context> create(Stack stack, repository::RepositoryRef repository, std::string name,
                                      std::string category, std::string creator, drav_base::Context id,
                                      std::uint64_t timestamp, bool skip_records, bool create_linked);

// Refuses a zero parent, the branch itself and a "personal" parent ("Invalid parent"); a
// parent nobody knows passes.
BranchTask<void> validate_parent(repository::RepositoryRef repository, drav_base::Context id, Stack stack);
// A stack whose first revision is zero must start at no branch or the default branch.
BranchTask<void> validate_zero_parent(repository::RepositoryRef repository, Stack stack);

// The branch in each layer of the repository.
drav_base::runtime::Task<drav_base::Result<void, CreateError>> layer_branch_create(
    std::string name, std::string category, repository::RepositoryRef repository, drav_base::Context id);

// The branch create call's operation. `force` replaces an existing branch of the name.
drav_base::runtime::Task<drav_base::Result<void, CreateError>> create_at_current(
    repository::RepositoryRef repository, std::string name, std::string category, std::optional<drav_base::Context> id,
    bool force);

// The records of a branch the server reported, in a repository being cloned: metadata and
// name entry unless the branch is already known, then the server's head (synced) and the last
// sync.
BranchTask<void> clone_local_branch(repository::RepositoryRef repository, std::string name, drav_base::Context id,
                                    drav_base::Hash metadata_hash, drav_base::Hash latest);

// A new branch id from a time-ordered UUID.
drav_base::Context new_branch_id();

}  // namespace drav_revision::branch
