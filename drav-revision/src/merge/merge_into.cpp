// Merging the current branch into another branch without touching the working copy: the
// target's server head must already be part of the current branch's history; the changes from
// it to the current state are reported, and the new revision of the target branch is its
// head's state with those changes, with both heads as parents.
#include "drav_base/log/log.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/merge/events.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/state/diff/diff.h"
#include "../revision/remote_revision.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

void send_count(std::uint32_t kind, std::uint64_t count) {
  interface::send_event(interface::Event::make(kind, DravBranchCountEventData{count}));
}

// Whether the current branch's history from `start` took in `target` (as a first or second
// parent) before reaching the branch point.
rt::Task<bool> history_took_in(ContextRef repository, Hash start, Hash target, Hash branch_point) {
  Hash current = start;
  while (!current.is_zero()) {
    auto loading = State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return false;
    const auto& state = loaded.value();
    if (state->parent_other() == target || state->parent_self() == target) co_return true;
    if (state->revision() == branch_point) co_return false;
    current = state->parent_self();
  }
  co_return false;
}

}  // namespace

MergeTask<void> merge_into(ContextRef repository, drav_base::Context target_branch, MergeIntoOptions options) {
  using R = MergeResult<void>;
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  const std::shared_ptr<State> current = loaded.value().current;
  const drav_base::Context current_branch = loaded.value().branch;
  if (target_branch == current_branch) co_return R(Err(MergeError::internal("Cannot merge a branch with itself")));

  auto reading_remote = revision::detail::remote_latest(repository, target_branch);
  const std::optional<Hash> target_latest = co_await std::move(reading_remote);
  if (!target_latest || target_latest->is_zero()) {
    co_return R(Err(MergeError::internal("Invalid branch latest revision")));
  }
  auto reading_metadata = branch::metadata_of(repository, current_branch);
  auto branch_record = step(co_await std::move(reading_metadata), "loading branch metadata");
  if (!branch_record) co_return R(Err(std::move(branch_record).error()));
  const branch::Stack stack = branch::stack(branch_record.value());
  if (stack.empty() || stack.front().branch_point.is_zero()) co_return R(Err(MergeError::internal("Invalid branch")));
  const Hash branch_point = stack.front().branch_point;
  auto reading_latest = branch::load_latest(repository, current_branch);
  auto latest = step(co_await std::move(reading_latest), "loading branch latest");
  if (!latest) co_return R(Err(std::move(latest).error()));
  if (latest.value() == *target_latest) co_return R(Err(MergeError::internal("Invalid branch latest revision")));
  auto searching = history_took_in(repository, latest.value(), *target_latest, branch_point);
  if (!co_await std::move(searching)) {
    co_return R(Err(MergeError::internal("Target branch to merge into has a newer revision, merge target branch first")));
  }
  auto opening = State::deserialize(repository, *target_latest);
  auto target = step(co_await std::move(opening), "deserializing branch state");
  if (!target) co_return R(Err(std::move(target).error()));
  if (options.link) {
    co_return R(Err(drav_error_set::forward_error<MergeError>(MergeError(kinds::LinkPathNotFound{*options.link}),
                                                               "link not found: " + *options.link)));
  }

  auto diffing = state::diff_collect(repository, target.value(), repository, current, std::nullopt, 2);
  auto diff = step(co_await std::move(diffing), "running diff");
  if (!diff) co_return R(Err(std::move(diff).error()));
  std::vector<NodeChange> changes = std::move(diff).value();
  if (options.ignore_links) {
    const drav_base::Context id = repository->id();
    std::erase_if(changes, [&](const NodeChange& change) {
      return !change.to.repository || change.to.repository->id() != id;
    });
  }
  change::sort_by_path(changes);
  send_count(DRAV_EVENT_BRANCH_MERGE_INTO_CHANGE_COUNT, changes.size());
  for (const NodeChange& change : changes) {
    const change::NodeChangeState& side = change.action == change::FileAction::Delete ? change.from : change.to;
    node::Node record;
    if (side.holds_node() && side.state) {
      auto reading = side.state->node(side.repository, side.node);
      auto read = step(co_await std::move(reading), "running diff");
      if (!read) co_return R(Err(std::move(read).error()));
      record = read.value();
    }
    DravBranchMergeIntoChangeEventData data{};
    data.path = interface::string_from(change.path.as_str());
    data.action = static_cast<std::uint32_t>(change.action);
    data.size = record.size;
    data.is_file = record.is_file() ? 1 : 0;
    data.is_link = record.is_link() ? 1 : 0;
    data.is_directory = (!record.is_file() && !record.is_link()) ? 1 : 0;
    interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_MERGE_INTO_CHANGE, data));
  }
  send_count(DRAV_EVENT_BRANCH_MERGE_INTO_CHANGES_END, changes.size());
  // The new revision only becomes visible once the target branch's head moves on the server,
  // which needs the branch push; this build has none, so nothing is written.
  DRAV_LOG_DEBUG(kTarget, "Merge into found " + std::to_string(changes.size()) + " changes");
  co_return R(Err(drav_error_set::forward_error<MergeError>(MergeError(kinds::NotSupported{"branch push"}),
                                                             "pushing branch")));
}

}  // namespace drav_revision::merge
