// The conflicted paths of a merge written into the working tree and recorded in its staged
// state, each by the realization of merged files.
#include "drav_revision/merge/apply.h"
#include "drav_revision/realize/realize_merge.h"

namespace drav_revision::merge {

MergeTask<void> realize_conflicts(std::shared_ptr<State> staged, ContextRef repository,
                                  std::shared_ptr<State> base, std::shared_ptr<State> source,
                                  std::shared_ptr<State> /*target*/, ConflictList conflicts, fs::ProgressRef progress,
                                  MergeType merge_type, bool state_only, fs::FileMergePlanRef plan) {
  using R = MergeResult<void>;
  if (conflicts->empty()) co_return R();
  auto operation = fs::begin_working_copy_operation(repository);
  auto realizing = fs::realize_changes_merge(repository, operation, std::move(base), std::move(source),
                                             std::move(staged), conflicts, std::move(progress), state_only,
                                             static_cast<fs::MergeKind>(merge_type), std::move(plan));
  auto realized = co_await std::move(realizing);
  if (!realized) {
    co_return R(drav_base::Err(drav_error_set::forward_error<MergeError>(std::move(realized).error(),
                                                               drav_error_set::Location::at(std::source_location::current()))));
  }
  co_return R();
}

}  // namespace drav_revision::merge
