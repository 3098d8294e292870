#pragma once
// The local records of a branch in the repository's mutable store: its latest revision
// ("branch-head"), whether that revision holds changes the server lacks ("branch-head-status"),
// the chain of its earlier heads ("branch-head-history", 64-byte records in the immutable
// store) and the revision agreed with the server at the last push or sync ("branch-last-sync").
// Keys are BLAKE3 of "zorq", the record name and the repository and branch ids as hex text.
#include <string_view>

#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/instance/instance_id.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::branch {

namespace kinds = drav_base::error;

using BranchRecordError = drav_error_set::ErrorSet<kinds::BranchNotFound, kinds::WriteRequired, kinds::NotFound,
                                                   kinds::SlowDown, kinds::Oversized, kinds::InvalidArguments>;
template <class T>
using BranchRecordTask = drav_base::runtime::Task<drav_base::Result<T, BranchRecordError>>;

// Class byte 1 for "branch-metadata", 2 for "id", 3 for "branch-head", 0 otherwise.
instance::TypedKey branch_key(std::string_view ns, std::string_view name, const drav_base::Context& repository,
                              const drav_base::Context& branch);

// A missing or zero record is BranchNotFound naming the branch.
BranchRecordTask<drav_base::Hash> mutable_load(repository::RepositoryRef repository, std::string_view name,
                                               drav_base::Context branch);
// WriteRequired without the write token.
BranchRecordTask<void> mutable_store(repository::RepositoryRef repository, std::string_view name,
                                     drav_base::Context branch, drav_base::Hash value);

// The branch's latest revision; zero for the all-zero branch id.
BranchRecordTask<drav_base::Hash> load_latest(repository::RepositoryRef repository, drav_base::Context branch);
// Stores the head, its status (zero when `synced`, else the head) and, for a new non-zero
// head, a new record at the front of the head history.
BranchRecordTask<void> store_latest(repository::RepositoryRef repository, drav_base::Context branch,
                                    drav_base::Hash latest, bool synced);
// Never fails; a failed store is dropped.
drav_base::runtime::Task<void> store_last_sync(repository::RepositoryRef repository, drav_base::Context branch,
                                               drav_base::Hash revision);

}  // namespace drav_revision::branch
