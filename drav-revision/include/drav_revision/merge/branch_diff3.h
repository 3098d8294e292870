#pragma once
// The three-way comparison of two branch revisions: their merge base is searched from the
// branch stacks and histories, the base is compared with both revisions, and conflicts a text
// merge settles can be carried over as changes.
#include <functional>

#include "drav_revision/branch/errors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/merge/common_ancestor.h"
#include "drav_revision/merge/diff3.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::merge {

struct BranchRevision {
  drav_base::Context branch;
  drav_base::Hash revision;
};

// A branch's stack; `local_only` when the server must not be asked. Empty when none is known.
using StackLoader = std::function<drav_base::runtime::Task<branch::Stack>(drav_base::Context branch, bool local_only)>;

using BranchDiffTask = drav_base::runtime::Task<drav_base::Result<DiffResult, branch::BranchError>>;

BranchDiffTask diff3_branches(RepositoryRef repository, BranchRevision source, BranchRevision target,
                              Diff3Options options, bool auto_resolve, StackLoader stacks,
                              HistoryBatchLoader batches = {});

// Stacks from the branches' metadata records (the server's when the local one is missing and
// the server may be asked).
StackLoader stacks_from_branch_metadata(repository::RepositoryRef repository);

}  // namespace drav_revision::merge
