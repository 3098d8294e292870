// The conflicted paths of a merge written into the working tree and recorded in its staged
// state, each by the realization of merged files.
#include "drav_revision/merge/apply.h"
#include "drav_revision/realize/realize_merge.h"
#include "whole_path.h"

namespace drav_revision::merge {

MergeTask<void> realize_conflicts(std::shared_ptr<State> staged, ContextRef repository,
                                  std::shared_ptr<State> base, std::shared_ptr<State> source,
                                  std::shared_ptr<State> /*target*/, ConflictList conflicts, fs::ProgressRef progress,
                                  MergeType merge_type, bool state_only, fs::FileMergePlanRef plan) {
  using R = MergeResult<void>;
  if (conflicts->empty()) co_return R();
  auto operation = fs::begin_working_copy_operation(repository);
  auto realizing = fs::realize_changes_merge(repository, operation, std::move(base), std::move(source),
                                             std::move(staged), conflicts, progress, state_only,
                                             static_cast<fs::MergeKind>(merge_type), plan);
  auto realized = co_await std::move(realizing);
  if (!realized) {
    co_return R(drav_base::Err(drav_error_set::forward_error<MergeError>(std::move(realized).error(),
                                                               drav_error_set::Location::at(std::source_location::current()))));
  }
  const bool writes = !state_only && (plan ? plan->pass == fs::FileMergePlan::Pass::Write : true);
  if (!writes) co_return R();
  // A folder of the incoming side against the local file: both go into the working tree, the
  // file beside the path under its side-file name, as the incoming file goes beside a local
  // folder.
  auto root = repository->require_path();
  if (!root) co_return R(drav_base::Err(MergeError(kinds::InvalidArguments{root.error()})));
  for (std::size_t i = 0; i < conflicts->size(); ++i) {
    // A conflict kept as the user has it gets its side files alone.
    if (plan && plan->outcomes[i].sides_only) continue;
    const ConflictPair& pair = (*conflicts)[i];
    const NodeChange& incoming = pair.first;
    const NodeChange& local = pair.second;
    if (incoming.path.as_str() != local.path.as_str() || !incoming.to.holds_node() || !local.to.holds_node()) continue;
    if (incoming.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link)) continue;
    if (!local.to.flags.contains(node::NodeFlags::File) || local.to.flags.contains(node::NodeFlags::Link)) continue;
    auto checked = util::path::RelativePath::new_from_initial_path(std::string(local.path.as_str()));
    if (!checked || checked.value().as_str() != local.path.as_str()) continue;
    auto laying = lay_folder_beside_file(repository, incoming.to.state, operation, progress, root.value(),
                                         std::string(local.path.as_str()), incoming.to.node);
    if (auto laid = co_await std::move(laying); !laid) co_return laid;
  }
  co_return R();
}

}  // namespace drav_revision::merge
