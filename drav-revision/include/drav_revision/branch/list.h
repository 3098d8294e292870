#pragma once
// The branch listing as events: the local branches, with `archived` the archived ones, then
// the server's (begin 14, entries 15, end 16 per section).
#include "drav_revision/branch/records.h"

namespace drav_revision::branch {

BranchTask<void> list_output(repository::RepositoryRef repository, bool archived);

}  // namespace drav_revision::branch
