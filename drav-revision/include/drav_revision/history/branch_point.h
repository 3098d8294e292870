#pragma once
// Where two lines of history meet: walking back from both revisions along first parents, ten
// steps a side at a time, until one side reaches a revision the other has passed. A side whose
// states are not stored locally asks the remote's revision list for the rest of its line.
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/revision/errors.h"

namespace drav_revision::history {

using HistoryError = revision::ResolveError;

struct BranchPoint {
    std::vector<drav_base::Hash> a_only;  // newest first, the branch point excluded
    drav_base::Hash point;                // zero when the lines never met
    std::vector<drav_base::Hash> b_only;
};

// Fails with the internal error "failed to find a branch point" when both are zero.
drav_base::runtime::Task<drav_base::Result<BranchPoint, HistoryError>> find_branch_point(
    repository::RepositoryRef repository, drav_base::Hash a, drav_base::Hash b);

}  // namespace drav_revision::history
