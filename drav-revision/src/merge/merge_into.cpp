// Merging the current branch into another branch without touching the working copy: the
// target's server head must already be part of the current branch's history; the changes from
// it to the current state are reported, and the new revision of the target branch is its
// head's state with those changes, with both heads as parents, committed and pushed: the
// target's head moves on the server only.
#include "drav_base/log/log.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/events.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/push/head_upload.h"
#include "drav_revision/state/collect_fragments.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/fragment_services.h"
#include "drav_storage/write/write_tracker.h"
#include "drav_transport/connection.h"
#include "../revision/remote_revision.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

// Turns another layer's error into a MergeError that carries the text of the step it arose in, so
// the coroutine below can test a result and return its error directly. The result is moved in, so
// a named one is spent after the call.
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
  // Follows first parents only; a second parent is compared but not entered. With a branch made at
  // P and one commit C1 on it, a target head still at P is found as C1's first parent; after a
  // merge commit M that took in T, T is found as M's second parent. If the target has moved to T2
  // unmerged, the walk goes C1, P and ends false at the branch point.
  Hash current = start;
  while (!current.is_zero()) {
    auto loading = State::deserialize(repository, current);
    auto loaded = co_await std::move(loading);
    // A state that cannot be loaded counts as not taken in, so the caller refuses the merge
    // instead of reporting the load error.
    if (!loaded) co_return false;
    const auto& state = loaded.value();
    if (state->parent_other() == target || state->parent_self() == target) co_return true;
    if (state->revision() == branch_point) co_return false;
    current = state->parent_self();
  }
  co_return false;
}

}  // namespace

// Checks the heads, reports the diff, builds the new state, then commits, uploads and pushes it.
// Events go out along the way, so a listener may have seen the whole change list, and even the
// applied event, of a call that then fails.
MergeTask<void> merge_into(ContextRef repository, drav_base::Context target_branch, MergeIntoOptions options) {
  using R = MergeResult<void>;
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  // The staged state loaded beside it is not read, so changes that are staged but not committed do
  // not become part of the merge.
  const std::shared_ptr<State> current = loaded.value().current;
  const drav_base::Context current_branch = loaded.value().branch;
  if (target_branch == current_branch) co_return R(Err(MergeError::internal("Cannot merge a branch with itself")));

  auto reading_remote = revision::detail::remote_latest(repository, target_branch);
  const std::optional<Hash> target_latest = co_await std::move(reading_remote);
  // A zero hash names no revision and is refused like a missing answer; from here on the optional
  // can be dereferenced.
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
  // Equal heads leave nothing to merge. They are caught here because history_took_in compares only
  // parents, not its starting revision, and would report them as a target that has moved on.
  if (latest.value() == *target_latest) co_return R(Err(MergeError::internal("Invalid branch latest revision")));
  auto searching = history_took_in(repository, latest.value(), *target_latest, branch_point);
  if (!co_await std::move(searching)) {
    co_return R(Err(MergeError::internal("Target branch to merge into has a newer revision, merge target branch first")));
  }
  auto opening = State::deserialize(repository, *target_latest);
  auto target = step(co_await std::move(opening), "deserializing branch state");
  if (!target) co_return R(Err(std::move(target).error()));
  // A call that names a link ends here, so the merge below is of the whole repository, not of one
  // link.
  if (options.link) {
    co_return R(Err(drav_error_set::forward_error<MergeError>(MergeError(kinds::LinkPathNotFound{*options.link}),
                                                               "link not found: " + *options.link)));
  }

  // Compared from the target's head, not from the branch point: that head is already in this
  // branch's history, so the difference is what this branch adds to it and needs no three-way
  // merge.
  auto diffing = state::diff_collect(repository, target.value(), repository, current, std::nullopt, 2);
  auto diff = step(co_await std::move(diffing), "running diff");
  if (!diff) co_return R(Err(std::move(diff).error()));
  std::vector<NodeChange> changes = std::move(diff).value();
  // Keeps the changes whose new side lies in this repository; one whose new side names no
  // repository is dropped too. This comes before the count is sent, so the events and the applied
  // changes agree.
  if (options.ignore_links) {
    const drav_base::Context id = repository->id();
    std::erase_if(changes, [&](const NodeChange& change) {
      return !change.to.repository || change.to.repository->id() != id;
    });
  }
  change::sort_by_path(changes);
  send_count(DRAV_EVENT_BRANCH_MERGE_INTO_CHANGE_COUNT, changes.size());
  for (const NodeChange& change : changes) {
    // A deletion is described by the node it removes, every other action by the node it leaves.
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

  // Loaded a second time instead of changing target: the changes go into this one, while target
  // must stay as the server has it to serve as the baseline of the fragment collection.
  auto copying = State::deserialize(repository, target.value()->revision());
  auto copied = step(co_await std::move(copying), "deserializing staged state");
  if (!copied) co_return R(Err(std::move(copied).error()));
  const std::shared_ptr<State> merged = copied.value();
  send_count(DRAV_EVENT_BRANCH_MERGE_INTO_APPLY_START, changes.size());
  {
    // Only the new state receives the changes: the working copy already holds them.
    auto operation = fs::begin_working_copy_operation(repository);
    // The list is copied into the shared vector because the counts and merge_metadata still need
    // it. The enclosing block ends the working copy operation before the commit starts.
    auto realizing = fs::realize_changes(merged, repository, operation,
                                         std::make_shared<const std::vector<NodeChange>>(changes),
                                         std::make_shared<fs::SyncProgress>(), true, true);
    auto realized = step(co_await std::move(realizing), "realizing changes");
    if (!realized) co_return R(Err(std::move(realized).error()));
  }
  DRAV_LOG_DEBUG(kTarget, "Realized changes on state");
  send_count(DRAV_EVENT_BRANCH_MERGE_INTO_APPLIED, changes.size());
  // A dry run reports what the merge would bring and commits, uploads and pushes nothing.
  if (interface::execution_context()->options().realize_flag != 0) co_return R();
  auto merging = merge_metadata(repository, changes, current, merged);
  auto metadata_merged = step(co_await std::move(merging), "merging metadata");
  if (!metadata_merged) co_return R(Err(std::move(metadata_merged).error()));
  DRAV_LOG_DEBUG(kTarget, "Merged metadata on state");

  // merge_metadata has just replaced this hash by the current state's, so zero means the current
  // revision has no metadata to build the commit's from.
  if (merged->metadata_hash().is_zero()) co_return R(Err(MergeError::internal("Failed to deserialize metadata")));
  auto reading_revision_metadata = metadata::Metadata::deserialize(repository, merged->metadata_hash());
  auto revision_metadata = step(co_await std::move(reading_revision_metadata), "deserializing metadata");
  if (!revision_metadata) co_return R(Err(std::move(revision_metadata).error()));
  auto preparing = commit::prepare_commit_metadata(options.message, {}, {}, {}, repository,
                                                   std::move(revision_metadata).value(), target_branch);
  auto prepared = step(co_await std::move(preparing), "preparing commit metadata");
  if (!prepared) co_return R(Err(std::move(prepared).error()));

  auto root = repository->require_path();
  if (!root) co_return R(Err(MergeError(kinds::Conflict{"repository context has no working-tree path"})));
  {
    auto tracker = std::make_shared<drav_storage::WriteTracker>();
    // The commit's outcome is kept rather than returned at once, because the tracker must be
    // awaited after a failure too: an early return would leave background writes running. Only
    // success or the error is kept, not the value.
    std::optional<MergeResult<void>> filed;
    {
      auto filing = commit::commit_files_and_rehash(std::nullopt, repository, merged, root.value(), tracker);
      auto outcome = co_await std::move(filing);
      if (outcome) {
        filed.emplace();
      } else {
        auto failed = step(std::move(outcome), "rehashing commit");
        filed.emplace(Err(std::move(failed).error()));
      }
    }
    // Every background write ends before anything can name the revision.
    auto waiting = drav_storage::WriteTracker::await_all(std::move(tracker));
    auto waited = co_await std::move(waiting);
    // A failed background write is the cause of what the rehash met after it (a read of
    // content it did not store finds nothing).
    if (!waited.ok()) {
      co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(waited).error(), "rehashing commit")));
    }
    if (!*filed) co_return std::move(*filed);
  }
  DRAV_LOG_DEBUG(kTarget, "Rehashed state");
  merged->reset_merge_conflict_flags();
  // The target's old head is the first parent, so that branch's line of first parents runs on
  // through it, and the current revision is the second. Both must be set before the state is
  // serialized, since the resulting hash names the revision.
  merged->set_parent_self(*target_latest);
  merged->set_parent_other(current->revision());
  // The metadata is stored before the state because the state records its hash; set after the
  // state's serialization, the hash would be missing from the stored revision.
  auto writing_metadata = prepared.value()->serialize(repository);
  auto metadata_written = step(co_await std::move(writing_metadata), "serializing metadata");
  if (!metadata_written) co_return R(Err(std::move(metadata_written).error()));
  merged->set_metadata_hash(metadata_written.value());
  auto weaving = commit::weave_history(repository, merged);
  auto woven = step(co_await std::move(weaving), "weaving history");
  if (!woven) co_return R(Err(std::move(woven).error()));
  auto storing = merged->serialize(repository);
  auto stored = step(co_await std::move(storing), "serializing state");
  if (!stored) co_return R(Err(std::move(stored).error()));
  Hash revision = stored.value();
  std::uint64_t number = merged->revision_number();
  auto flushing = repository->flush(true);
  auto flushed = step(co_await std::move(flushing), "serializing state");
  if (!flushed) co_return R(Err(std::move(flushed).error()));
  DRAV_LOG_DEBUG(kTarget, "Calculating new fragments from " + target.value()->revision().to_string() + " to " +
                              revision.to_string());
  // The services outlive the collection, which holds them by reference.
  const auto services = state::repository_fragment_services();
  // The server already holds the target's head, so only the fragments that merged has beyond it
  // need to be uploaded.
  auto collecting = state::collect_new_fragments(repository, target.value(), merged, false, services);
  auto collected = step(co_await std::move(collecting), "collecting new fragments");
  if (!collected) co_return R(Err(std::move(collected).error()));

  // The revision exists only locally until the target's head moves on the server, so a lost
  // connection at this point fails the call rather than reporting a revision nobody names.
  auto connecting = repository->remote_connection();
  auto connection = co_await std::move(connecting);
  if (!connection) {
    co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(connection).error(), "acquiring remote")));
  }
  auto pushing = branch::push::upload_and_push_head(
      repository, connection.value(), target_branch, revision, std::move(collected).value(),
      {DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_START, DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_PROGRESS,
       DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_DONE});
  auto answer = step(co_await std::move(pushing), "pushing branch");
  if (!answer) co_return R(Err(std::move(answer).error()));
  // Such an answer names a revision but is still returned as an error, without the final event. It
  // is tested before the number, so its message wins if the number is zero too.
  if (answer.value().fast_forward_merged) {
    co_return R(Err(MergeError::internal("Branch was fast-forward merged to revision " +
                                         answer.value().revision_signature.to_string())));
  }
  // A zero number means the push did not move the head to this revision; the signature then tells
  // where the head is.
  if (answer.value().revision_number == 0) {
    co_return R(Err(MergeError::internal("Branch on remote has moved to revision " +
                                         answer.value().revision_signature.to_string())));
  }
  // The server's answer replaces the locally computed revision and number, so the event reports
  // what the server accepted. A dry run succeeds without ever sending that event.
  revision = answer.value().revision_signature;
  number = answer.value().revision_number;
  DravBranchMergeIntoEventData done{};
  std::copy(revision.bytes.begin(), revision.bytes.end(), done.revision);
  done.revision_number = number;
  interface::send_event(interface::Event::make(DRAV_EVENT_BRANCH_MERGE_INTO, done));
  co_return R();
}

}  // namespace drav_revision::merge
