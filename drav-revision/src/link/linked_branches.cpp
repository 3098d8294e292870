// A new branch carried into the linked repositories: a branch of the same id on each linked
// server, and the links pinned to a branch of their own moved onto it in a new revision.
#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/link/pin.h"
#include "drav_transport/connection.h"

namespace drav_revision::link {

using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using state::State;

namespace {

template <class E>
LinkError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LinkError>(std::forward<E>(error), text, where);
}

// The branch on the linked server, named as the new branch where the name is free.
LinkTask<void> create_link_branch(repository::RepositoryRef linked, repository::ConnectionRef connection,
                                  std::string name, std::string category, Context new_branch, Context parent_branch,
                                  Hash pinned) {
  using Out = LinkResult<void>;
  DRAV_LOG_DEBUG("drav_revision::link", "Creating link branch " + name + " for link id " + linked->id().to_string() +
                                            " at revision " + pinned.to_string());
  const std::string identity(interface::string_view(interface::execution_context()->options().identity));
  auto opening = connection->revision(linked->id());
  auto service = co_await std::move(opening);
  if (!service) co_return Out(Err(fwd(std::move(service).error(), "Not connected")));
  // Any id found under the name makes it taken, without comparing it to `new_branch`. A failed
  // lookup leaves the name unsuffixed.
  auto looking = branch::load_name_to_id(linked, name);
  if (auto taken = co_await std::move(looking); taken) {
    DRAV_LOG_DEBUG("drav_revision::link", "Link branch with name " + name + " already exists, appending branch ID");
    name += "-" + new_branch.to_string();
  }
  // The new branch starts at the revision the link is pinned to, not at the latest one of the
  // parent branch, so the linked content stays as the link already shows it.
  auto creating = service.value()->branch_create(new_branch, name, category, identity,
                                                 {drav_transport::types::BranchPoint{parent_branch, pinned}});
  auto created = co_await std::move(creating);
  if (!created) co_return Out(Err(fwd(std::move(created).error(), "Failed to create branch in linked repository")));
  co_return Out();
}

}  // namespace

// Runs in two phases. The loop creates the server branches and moves pins in the shared in-memory
// `state`; the rest stores that state as a revision and anchors it. The result is `latest` when no
// pin moved, otherwise the hash of the stored revision, so callers must go on with the returned
// hash. The first failing link ends the call with its error.
LinkTask<Hash> create_linked_branches(repository::RepositoryRef repository, std::shared_ptr<State> state,
                                      std::string name, std::string category, Context new_branch,
                                      Context current_branch, Hash latest) {
  using Out = LinkResult<Hash>;
  auto listing = state->link_list(repository);
  auto links = co_await std::move(listing);
  if (!links) co_return Out(Err(fwd(std::move(links).error(), "Failed to list links")));
  if (links.value().empty()) co_return Out(latest);
  bool repinned = false;
  for (const state::LinkReference &link : links.value()) {
    // A link with this flag is passed over entirely: it gets no server branch and its pin is left
    // alone.
    if (link.flags & kDisableAutoFollow) {
      DRAV_LOG_DEBUG("drav_revision::branch", "Auto follow disabled for link " + link.id.to_string());
      continue;
    }
    auto opening = open_linked(repository, link.id);
    repository::RepositoryRef linked = co_await std::move(opening);
    auto connecting = linked->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection) {
      co_return Out(Err(fwd(std::move(connection).error(), "Failed to connect to link repository " + link.id.to_string())));
    }
    // A zero branch in the reference marks a following link, so its parent is the working copy's
    // current branch. A link pinned to branch B instead starts the new branch from B.
    const Context parent_branch = link.branch.is_zero() ? current_branch : link.branch;
    auto creating = create_link_branch(linked, connection.value(), name, category, new_branch, parent_branch,
                                       link.signature);
    if (auto created = co_await std::move(creating); !created) {
      co_return Out(Err(fwd(std::move(created).error(), "Failed to create branch for link repository " + link.id.to_string())));
    }
    // A following link goes with the working copy's branch by itself.
    if (link.branch.is_zero()) continue;
    // Only the branch half of the pin changes: `link.signature` is handed back as the revision, so
    // the link shows the same content on the new branch. The server branch has to exist by now,
    // which is why this comes after its creation.
    auto updating = update_link_pin_by_node(state, repository, link.node, link.id, link.signature, new_branch);
    if (auto updated = co_await std::move(updating); !updated) {
      co_return Out(Err(fwd(std::move(updated).error(),
                            "Failed to update link reference for link repository " + link.id.to_string())));
    }
    // Set only for links with a branch of their own. With two following links and one pinned link,
    // three server branches are created but one pin moves, and that one is enough to require a new
    // revision.
    repinned = true;
  }
  // With no pin moved, the state has nothing new to store, even if server branches were created
  // above.
  if (!repinned) co_return Out(latest);

  // The re-pinned links are recorded as a revision of the new branch on top of `latest`.
  const Hash metadata_hash = state->metadata_hash();
  // The metadata the state already carries supplies the message for the new revision, so a zero
  // hash leaves nothing to take it from.
  if (metadata_hash.is_zero()) co_return Out(Err(LinkError::internal("Failed to deserialize revision metadata")));
  auto reading = commit::load_revision_metadata(repository, metadata_hash);
  auto read = co_await std::move(reading);
  if (!read) co_return Out(Err(fwd(std::move(read).error(), "Failed to deserialize revision metadata")));
  // The message is reused as it stands; the rest of the metadata is prepared afresh for
  // `new_branch`.
  auto message = read.value().get_string("message");
  if (!message) co_return Out(Err(fwd(std::move(message).error(), "Failed to deserialize revision metadata")));
  auto preparing = commit::prepare_commit_metadata(std::string(message.value()), {}, {}, {}, repository,
                                                   metadata::Metadata(), new_branch);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return Out(Err(fwd(std::move(prepared).error(), "Failed setting revision metadata")));
  // The new revision has a single parent, `latest`. Clearing the other parent keeps a second one
  // held by the state from being recorded, which would make this look like a merge. Both must be
  // set before the state is serialized.
  state->set_parent_other(Hash());
  state->set_parent_self(latest);
  auto tracker = std::make_shared<drav_storage::WriteTracker>();
  auto writing = commit::write_commit_metadata(*prepared.value(), repository, tracker);
  auto written = co_await std::move(writing);
  // The background writes are awaited before either result is examined, so a failed metadata write
  // does not return while they are still running.
  auto waiting = drav_storage::WriteTracker::await_all(std::move(tracker));
  auto waited = co_await std::move(waiting);
  // A failed background write is the cause of what the metadata write met after it.
  if (!waited.ok()) co_return Out(Err(fwd(std::move(waited).error(), "Failed to write revision metadata")));
  if (!written) co_return Out(Err(fwd(std::move(written).error(), "Failed to write revision metadata")));
  // The state must point at the new metadata before it is serialized, or the stored revision would
  // still carry the old hash.
  state->set_metadata_hash(written.value());
  state->mark_dirty();
  auto weaving = commit::weave_history(repository, state);
  if (auto woven = co_await std::move(weaving); !woven) co_return Out(Err(fwd(std::move(woven).error(), "Failed to weave history")));
  // `latest` is loaded only for its revision number. If that is 41, the new revision becomes 42.
  auto current_loading = State::deserialize(repository, latest);
  auto current = co_await std::move(current_loading);
  if (!current) co_return Out(Err(fwd(std::move(current).error(), "Failed to serialize revision state")));
  state->set_revision_number(current.value()->revision_number() + 1);
  auto storing = state->serialize(repository);
  auto stored = co_await std::move(storing);
  if (!stored) co_return Out(Err(fwd(std::move(stored).error(), "Failed to serialize revision state")));
  const auto *working_copy = repository->working_copy();
  // The pointer is dereferenced to store the anchor, so a repository without a working copy ends
  // here with an error.
  if (!working_copy) {
    co_return Out(Err(LinkError(drav_base::error::InvalidArguments{"repository context has no working-tree path"})));
  }
  // The anchor comes last because it needs the hash that serializing produced. An earlier failure
  // returns with the staged anchor as it was.
  auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
  if (auto anchored = co_await std::move(anchoring); !anchored) {
    co_return Out(Err(fwd(std::move(anchored).error(), "Failed to serialize anchor")));
  }
  co_return Out(stored.value());
}

}  // namespace drav_revision::link
