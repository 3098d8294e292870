#include "drav_revision/merge/branch_diff3.h"

#include "drav_base/log/log.h"
#include "drav_revision/merge/auto_resolve.h"

namespace drav_revision::merge {

namespace {

namespace rt = drav_base::runtime;
using branch::BranchError;
using drav_base::Err;

constexpr const char* kTarget = "drav_revision::branch";
constexpr const char* kDiffFailed = "Failed to calculate branch diff";

}  // namespace

BranchDiffTask diff3_branches(RepositoryRef repository, BranchRevision source, BranchRevision target,
                              Diff3Options options, bool auto_resolve, StackLoader stacks,
                              HistoryBatchLoader batches) {
  using Out = drav_base::Result<DiffResult, BranchError>;
  DRAV_LOG_INFO(kTarget, "Branch diff branch " + source.branch.to_string() + " revision " +
                             source.revision.to_string() + " -> branch " + target.branch.to_string() +
                             " revision " + target.revision.to_string());
  // The same branch on both sides needs only its own stack, and only the local one.
  const bool same_branch = source.branch == target.branch;
  BranchTip source_tip{source.branch, source.revision, {}};
  BranchTip target_tip{target.branch, target.revision, {}};
  if (stacks) {
    auto loading_source = stacks(source.branch, same_branch);
    source_tip.stack = co_await std::move(loading_source);
    if (same_branch) {
      target_tip.stack = source_tip.stack;
    } else {
      auto loading_target = stacks(target.branch, false);
      target_tip.stack = co_await std::move(loading_target);
    }
  }
  auto resolving = resolve_diff3_base(repository, source_tip, target_tip, batches);
  auto base = co_await std::move(resolving);
  if (!base) co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(base).error(), kDiffFailed)));
  DRAV_LOG_INFO(kTarget, "Revision diff base " + base.value().to_string() + " source " +
                             source.revision.to_string() + " target " + target.revision.to_string());

  auto comparing = diff3_collect(repository, base.value(), source.revision, target.revision, std::move(options));
  auto compared = co_await std::move(comparing);
  if (!compared) co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(compared).error(), kDiffFailed)));
  DiffResult result = std::move(compared).value();
  if (auto_resolve && !result.conflicts.empty()) {
    auto resolving_conflicts = auto_resolve_conflicts(result);
    auto resolved = co_await std::move(resolving_conflicts);
    if (!resolved)
      co_return Out(Err(drav_error_set::forward_error<BranchError>(std::move(resolved).error(), kDiffFailed)));
  }
  co_return Out(std::move(result));
}

StackLoader stacks_from_branch_metadata(repository::RepositoryRef repository) {
  return [repository](drav_base::Context branch_id, bool local_only) -> rt::Task<branch::Stack> {
    if (local_only) {
      auto reading = branch::metadata_local_or_remote(repository, branch_id);
      auto record = co_await std::move(reading);
      if (!record) co_return branch::Stack{};
      const branch::Stack stack = branch::stack(record.value());
      DRAV_LOG_DEBUG(kTarget, "Loaded local metadata for source branch " + branch_id.to_string() + ", found stack of " +
                                  std::to_string(stack.size()));
      co_return stack;
    }
    auto reading = branch::metadata_of(repository, branch_id);
    auto record = co_await std::move(reading);
    if (!record) {
      DRAV_LOG_DEBUG(kTarget, "No local or remote branch metadata available for " + branch_id.to_string());
      co_return branch::Stack{};
    }
    co_return branch::stack(record.value());
  };
}

}  // namespace drav_revision::merge
