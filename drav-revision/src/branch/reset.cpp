// The branch reset. The steps that change something come last and in this order: the working
// copy's files (only when it is on the branch), then its current anchor with the branch head and
// the branch's last-sync record, moved together. A failure during the files is not undone; the
// same reset run again finishes the move, since the sync finds the files already at the target.
// Before its first file is written the reset records itself, durably, in the record a branch
// switch keeps; while the record stands, status tells the files it wrote from the user's edits,
// a stage and a commit are refused, and only the same reset (or a switch back) is let run.
#include "drav_revision/branch/reset.h"

#include <cstring>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/commit/finalize_record.h"
#include "drav_revision/file/dirty.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/merge/last_merged.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/state/state.h"
#include "drav_revision/switch/switch_record.h"

namespace drav_revision::branch::reset {

namespace {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using Out = drav_base::Result<void, ResetError>;

template <class E>
ResetError forwarded(E&& error, std::string_view step) {
  return drav_error_set::forward_error<ResetError>(std::forward<E>(error), step);
}

// Whether the working copy's staged state holds staged changes; a staged anchor that cannot be
// read counts as none.
rt::Task<drav_base::Result<bool, ResetError>> has_staged_changes(const repository::RepositoryRef& repository,
                                                                  instance::WorkingCopy& wc) {
  using Answer = drav_base::Result<bool, ResetError>;
  auto loading = anchor::load_staged_revision(wc);
  auto staged = co_await std::move(loading);
  if (!staged || !staged.value() || staged.value()->is_zero()) co_return Answer(false);
  auto reading = state::State::deserialize(repository, *staged.value());
  auto state = co_await std::move(reading);
  if (!state) co_return Answer(Err(forwarded(std::move(state).error(), "deserializing staged state")));
  auto asking = state.value()->node_has_staged_children(repository, 0);
  auto asked = co_await std::move(asking);
  if (!asked) co_return Answer(Err(forwarded(std::move(asked).error(), "checking staged nodes")));
  co_return Answer(asked.value());
}

void send_reset_event(const Context& branch, const std::string& name, const Hash& revision) {
  DravBranchResetData record{};
  std::memcpy(record.branch, branch.bytes.data(), sizeof(record.branch));
  record.branch_name = interface::string_from(name);
  std::memcpy(record.revision, revision.bytes.data(), sizeof(record.revision));
  interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_RESET, record));
}

}  // namespace

rt::Task<Out> reset(repository::RepositoryRef repository, std::string branch_text, std::string revision_text) {
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc) {
    co_return Out(Err(forwarded(ResetError(kinds::InvalidArguments{"repository context has no working-tree path"}),
                                "loading current anchor")));
  }

  // 1.
  auto loading_anchor = anchor::load_current_anchor(*wc);
  auto current = co_await std::move(loading_anchor);
  if (!current) co_return Out(Err(forwarded(std::move(current).error(), "loading current anchor")));

  // 2. Staged changes would be left on a revision the branch no longer has.
  auto checking = has_staged_changes(repository, *wc);
  auto staged = co_await std::move(checking);
  if (!staged) co_return Out(Err(std::move(staged).error()));
  if (staged.value()) co_return Out(Err(ResetError::internal("Unable to reset branch when there is a staged state")));

  // 3-4.
  if (branch_text.empty()) branch_text = current.value().branch.to_string();
  auto resolving = branch::resolve(repository, branch_text);
  auto resolution = co_await std::move(resolving);
  auto resolved = interface::emit_map_err(std::move(resolution), ResetError(kinds::BranchNotFound{branch_text}));
  if (!resolved) co_return Out(Err(std::move(resolved).error()));
  const Context branch_id = resolved.value();

  // 5.
  auto describing = branch::metadata_of(repository, branch_id);
  auto described = co_await std::move(describing);
  if (!described) co_return Out(Err(forwarded(std::move(described).error(), "loading branch metadata")));
  std::string name;
  if (auto named = branch::name(described.value())) name = std::move(named).value();
  const branch::Stack stack = branch::stack(described.value());
  const Hash branch_point = stack.empty() ? Hash() : stack.front().branch_point;

  // 6-7.
  auto finding = revision::resolve_for_call(repository, revision_text);
  auto found = co_await std::move(finding);
  if (!found) co_return Out(Err(forwarded(std::move(found).error(), "resolving revision")));
  const Hash target = found.value();
  auto loading_target = state::State::deserialize(repository, target);
  auto target_state = co_await std::move(loading_target);
  if (!target_state) co_return Out(Err(forwarded(std::move(target_state).error(), "deserializing revision state")));
  auto reading_owner = merge::revision_branch(repository, target_state.value());
  auto owner = co_await std::move(reading_owner);
  const Context state_branch = owner ? owner.value() : Context();

  // 8. Only a revision of the branch, or the branch point it grew from.
  if (state_branch != branch_id && target != branch_point)
    co_return Out(Err(ResetError::internal("Given revision is not on the same branch")));

  // 9-10.
  auto loading_latest = branch::load_latest(repository, branch_id);
  auto latest = co_await std::move(loading_latest);
  if (latest && latest.value() == target) {
    send_reset_event(branch_id, name, target);
    co_return Out();
  }

  // 11-13. The working copy follows a head it stands on. Its current anchor, the head and the
  // last-sync record then lie in different files of the store: the record of where they go is
  // durable before the first of them moves, so that an opening after a kill part way moves the
  // rest, as after a commit. The working copy never stands on the old head beside the new one,
  // a revision the branch's history no longer holds, where the reset run again would find the
  // head already at the target and leave it there.
  if (current.value().branch == branch_id) {
    auto loading_current = state::State::deserialize(repository, current.value().state);
    auto current_state = co_await std::move(loading_current);
    if (!current_state) co_return Out(Err(forwarded(std::move(current_state).error(), "syncing to given revision")));
    // A reset stopped while it wrote the tree is finished by the same reset; another call left
    // unfinished refuses this one, with the way to finish it.
    auto refusing = repository::unfinished_other_than(repository, repository::RecordedCall::BranchReset, target);
    if (const auto refused = co_await std::move(refusing)) {
      co_return Out(Err(ResetError(kinds::InvalidArguments{*refused})));
    }
    fs::SyncOptions writing;
    writing.before_writes = repository::record_before_writes(repository, repository::RecordedCall::BranchReset,
                                                             branch_id, name, current.value().state, target,
                                                             std::make_shared<bool>(false));
    auto operation = fs::begin_working_copy_operation(repository);
    auto syncing = fs::realize_state(repository, operation, current_state.value(), target_state.value(),
                                     std::move(writing));
    auto synced = co_await std::move(syncing);
    // Nothing moved but files: the user learns that the tree may stand between the two
    // revisions, and how to finish (a full disk leaves it so most often).
    if (!synced) {
      co_return Out(Err(forwarded(std::move(synced).error(),
                                  "syncing to given revision (the working tree may hold part of it: run the same reset "
                                  "again to finish it)")));
    }
    commit::FinalizeRecord record;
    record.call = commit::FinalizeRecord::Call::BranchReset;
    record.revision = target;
    record.branch = branch_id;
    auto loading_staged = anchor::load_staged_revision(*wc);
    auto staged_anchor = co_await std::move(loading_staged);
    if (!staged_anchor) co_return Out(Err(forwarded(std::move(staged_anchor).error(), "loading staged anchor")));
    // The staged state holds marks alone (staged changes refuse the reset), made on the old
    // head; a scan of a tree that a killed reset left part written marked files that hold the
    // target's bytes against it. Left beside the target it would have them compared with the old
    // head. Its marks are set again in a staged state made on the target, which takes its place
    // together with the head move; a mark on a path the sync just brought to the target's
    // content (it refuses local work there) no longer says anything and goes.
    std::vector<util::path::RelativePath> marked;
    if (staged_anchor.value() && !staged_anchor.value()->is_zero()) {
        auto loading_marks = state::State::deserialize(repository, *staged_anchor.value());
        auto marks = co_await std::move(loading_marks);
        if (!marks) co_return Out(Err(forwarded(std::move(marks).error(), "deserializing staged state")));
        auto checking_marks = marks.value()->node_has_dirty_children(repository, 0);
        auto any = co_await std::move(checking_marks);
        if (!any) co_return Out(Err(forwarded(std::move(any).error(), "checking dirty nodes")));
        if (any.value()) {
            auto collecting = state::collect_dirty_paths(marks.value(), repository, 0, util::path::RelativePath(), marked);
            auto collected = co_await std::move(collecting);
            if (!collected) co_return Out(Err(forwarded(std::move(collected).error(), "collecting dirty paths")));
        }
    }
    if (!marked.empty()) {
        auto diffing = state::diff_collect(repository, current_state.value(), repository, target_state.value(), std::nullopt,
                                           fs::SyncOptions{}.diff_flags);
        auto diffed = co_await std::move(diffing);
        if (!diffed) co_return Out(Err(forwarded(std::move(diffed).error(), "listing the revisions' differences")));
        std::unordered_set<std::string> settled;
        for (const auto& change : diffed.value()) {
            settled.insert(std::string(change.path.lowercase()));
            if (change.from_path) settled.insert(std::string(change.from_path->lowercase()));
        }
        std::erase_if(marked, [&](const util::path::RelativePath& p) { return settled.contains(std::string(p.lowercase())); });
    }
    record.staged = Hash();
    if (!marked.empty()) {
      auto marking = file::dirty::dirty_relative_paths_on(repository, target, std::move(marked));
      auto remarked = co_await std::move(marking);
      if (!remarked) co_return Out(Err(forwarded(std::move(remarked).error(), "marking dirty paths")));
      record.staged = remarked.value();
    }
    record.last_sync = Hash();
    auto recording = commit::store_finalize_record(repository, record);
    if (auto recorded = co_await std::move(recording); !recorded)
      co_return Out(Err(forwarded(std::move(recorded).error(), "storing current anchor")));
    auto applying = commit::apply_finalize_record(repository, record);
    if (auto applied = co_await std::move(applying); !applied) {
      co_return Out(Err(forwarded(std::move(applied).error(), "storing new latest revision for branch")));
    }
    // The anchor names the target: the record of the reset (or of the one this finished) is out
    // of force, and a writing opening removes it should this removal fail.
    auto clearing = repository::clear_switch_record(repository);
    if (auto cleared = co_await std::move(clearing); !cleared) {
      DRAV_LOG_WARN("drav_revision::branch", "The reset is done, but its record could not be removed: " +
                                                 cleared.error().message());
    }
  } else {
    auto heading = branch::store_latest(repository, branch_id, target, false);
    auto headed = co_await std::move(heading);
    if (!headed) co_return Out(Err(forwarded(std::move(headed).error(), "storing new latest revision for branch")));
    co_await branch::store_last_sync(repository, branch_id, Hash());
  }

  // 14.
  send_reset_event(branch_id, name, target);
  co_return Out();
}

}  // namespace drav_revision::branch::reset
