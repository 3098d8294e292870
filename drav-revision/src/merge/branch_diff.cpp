#include "drav_revision/merge/branch_diff.h"

#include <optional>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/branch_diff3.h"
#include "drav_revision/switch/find.h"

namespace drav_revision::merge {

namespace {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using branch::BranchError;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;

template <class T>
using Task = rt::Task<drav_base::Result<T, BranchError>>;

constexpr const char* kTarget = "drav_revision::branch";

template <class E>
BranchError forwarded(E&& error, std::string_view text) {
  return drav_error_set::forward_error<BranchError>(std::forward<E>(error), text);
}

// The server's head of one side: read now when the lookup found the branch locally, else the
// head the server gave with the lookup. A failed read is no revision.
rt::Task<Hash> server_head(repository::ConnectionRef connection, Context repository_id,
                           branch::BranchStatus status) {
  if (!status.local) co_return status.latest;
  auto loading = branch::load_remote_latest(std::move(connection), repository_id, status.id);
  auto loaded = co_await std::move(loading);
  co_return loaded ? loaded.value() : Hash();
}

// Both heads of a branch known: the server's when the local one is missing or cannot be read,
// the local one when the server's cannot be read, else the server's only when it is further
// along than a local head that has a revision number.
rt::Task<Hash> choose_head(const repository::RepositoryRef& repository, Hash local, Hash remote) {
  if (local.is_zero()) co_return remote;
  auto loading_local = state::State::deserialize(repository, local);
  auto local_state = co_await std::move(loading_local);
  if (!local_state) co_return remote;
  auto loading_remote = state::State::deserialize(repository, remote);
  auto remote_state = co_await std::move(loading_remote);
  if (!remote_state) co_return local;
  const std::uint64_t local_number = local_state.value()->revision_number();
  if (local_number != 0 && remote_state.value()->revision_number() > local_number) co_return remote;
  co_return local;
}

rt::Task<Hash> local_head(const repository::RepositoryRef& repository, Context branch) {
  auto loading = branch::load_latest(repository, branch);
  auto loaded = co_await std::move(loading);
  co_return loaded ? loaded.value() : Hash();
}

// A joined head task; a task that did not run to completion fails the call.
rt::Task<std::optional<Hash>> joined(rt::JoinHandle<Hash> handle) {
  try {
    co_return co_await std::move(handle);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

DiffNodeRecord diff_node_data(const NodeChange& change) {
  const bool deletion = change.action == change::FileAction::Delete;
  const change::NodeChangeState& side = deletion ? change.from : change.to;
  std::string path(change.path.as_str());
  if (!side.flags.contains(node::NodeFlags::File)) path += '/';
  DiffNodeRecord record{};
  record.action = static_cast<std::uint32_t>(change.action);
  record.path = interface::string_from(path);
  record.automerged = change.flags.contains(change::Flags::ConflictAutomerged) ? 1 : 0;
  return record;
}

void dispatch_diff_events(const DiffResult& result) {
  using interface::Event;
  using interface::send_event;
  const DravBranchZeroEventData zero{0};
  send_event(Event::make(DRAV_EVENT_BRANCH_DIFF_BEGIN, zero));
  send_event(Event::make(DRAV_EVENT_BRANCH_DIFF_CHANGE_COUNT, DravBranchCountEventData{result.changes.size()}));
  for (const NodeChange& change : result.changes)
    send_event(Event::make(DRAV_EVENT_BRANCH_DIFF_CHANGE, diff_node_data(change)));
  send_event(Event::make(DRAV_EVENT_BRANCH_DIFF_CHANGES_END, zero));
  send_event(Event::make(DRAV_EVENT_BRANCH_DIFF_CONFLICT_COUNT, DravBranchCountEventData{result.conflicts.size()}));
  for (const ConflictPair& conflict : result.conflicts) {
    const DiffConflictRecord record{diff_node_data(conflict.first), diff_node_data(conflict.second)};
    send_event(Event::make(DRAV_EVENT_BRANCH_DIFF_CONFLICT, record));
  }
  send_event(Event::make(DRAV_EVENT_BRANCH_DIFF_CONFLICTS_END, zero));
  send_event(Event::make(DRAV_EVENT_BRANCH_DIFF_END, zero));
}

rt::Task<drav_base::Result<void, BranchError>> branch_diff(repository::RepositoryRef repository, std::string source,
                                                           std::string target, std::string path, bool auto_resolve) {
  using Out = drav_base::Result<void, BranchError>;
  const bool local_only = interface::execution_context()->options().local != 0;

  // 1. The working copy's branch stands in for an empty source.
  if (source.empty()) {
    instance::WorkingCopy* wc = repository->working_copy();
    if (!wc) co_return Out(Err(BranchError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    auto loading = anchor::load_current_anchor(*wc);
    auto anchor = co_await std::move(loading);
    if (!anchor) co_return Out(Err(forwarded(std::move(anchor).error(), "loading current anchor")));
    source = anchor.value().branch.to_string();
  }

  // 2. Both branches.
  auto resolving_source = branch::resolve_status(repository, source);
  auto source_status = co_await std::move(resolving_source);
  if (!source_status) co_return Out(Err(std::move(source_status).error()));
  auto resolving_target = branch::resolve_status(repository, target);
  auto target_status = co_await std::move(resolving_target);
  if (!target_status) co_return Out(Err(std::move(target_status).error()));
  const Context source_id = source_status.value().id;
  const Context target_id = target_status.value().id;

  // 3. The subtree asked for.
  Diff3Options options;
  if (!path.empty()) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(BranchError(kinds::Conflict{root.error()})));
    auto relative = util::path::RelativePath::new_from_user_path(root.value(), path);
    if (!relative) co_return Out(Err(forwarded(std::move(relative).error(), "Invalid path")));
    options.path = std::move(relative).value();
  }

  // 4-5. The head of each side.
  Hash source_head = co_await local_head(repository, source_id);
  Hash target_head = co_await local_head(repository, target_id);
  bool connected = false;
  if (!local_only) {
    auto connecting = repository->remote_connection();
    auto connection = co_await std::move(connecting);
    if (connection) {
      connected = true;
      auto context = rt::try_drav_context();
      auto source_task = rt::spawn_with_context(
          context, rt::ObservedTask<Hash>(server_head(connection.value(), repository->id(), source_status.value())));
      auto target_task = rt::spawn_with_context(
          context, rt::ObservedTask<Hash>(server_head(connection.value(), repository->id(), target_status.value())));
      const std::optional<Hash> source_remote = co_await joined(std::move(source_task));
      const std::optional<Hash> target_remote = co_await joined(std::move(target_task));
      if (!source_remote) {
        co_return Out(Err(BranchError::internal_with_context(drav_error_set::StringError{"task failure"},
                                                             "loading source remote latest")));
      }
      if (!target_remote) {
        co_return Out(Err(BranchError::internal_with_context(drav_error_set::StringError{"task failure"},
                                                             "loading target remote latest")));
      }
      source_head = co_await choose_head(repository, source_head, *source_remote);
      target_head = co_await choose_head(repository, target_head, *target_remote);
    } else {
      DRAV_LOG_DEBUG(kTarget, "Remote unavailable, comparing local branch heads: " + connection.error().message());
    }
  }

  // 6.
  if (source_head.is_zero()) co_return Out(Err(BranchError::internal("Unable to find latest revision of source branch")));
  if (target_head.is_zero()) co_return Out(Err(BranchError::internal("Unable to find latest revision of target branch")));

  // 7. The comparison, collected whole before anything is sent.
  HistoryBatchLoader batches;
  if (connected) {
    batches = [repository](Hash start) { return find::batch_load_history(repository, start); };
  }
  auto comparing = diff3_branches(repository, {source_id, source_head}, {target_id, target_head}, std::move(options),
                                  auto_resolve, stacks_from_branch_metadata(repository), std::move(batches));
  auto compared = co_await std::move(comparing);
  if (!compared) co_return Out(Err(std::move(compared).error()));

  // 8.
  dispatch_diff_events(compared.value());
  co_return Out();
}

}  // namespace drav_revision::merge
