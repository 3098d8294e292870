#pragma once
// Taking a branch out of use and changing its protection.
#include "drav_revision/branch/records.h"

namespace drav_revision::branch {

// Removes the branch's name entry, keeping its records; refuses the current branch, a
// protected one, the default branch and a branch without a stack. Sends the deleted event.
BranchTask<void> delete_branch(repository::RepositoryRef repository, drav_base::Context branch);

// Sets "protect": through the server's metadata when the repository has a remote, locally
// when it has none; a remote that cannot be reached fails with Disconnected. Sends the
// protected or unprotected event with the branch's name.
BranchTask<void> set_protect(repository::RepositoryRef repository, drav_base::Context branch, bool protect);

}  // namespace drav_revision::branch
