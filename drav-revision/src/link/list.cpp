/*
 * Reports the links of a repository as a stream of events, one per link, instead of returning
 * them. The staged state is the source, or the current one when nothing is staged. Each link is
 * resolved on two sides: its own path in this repository, and its target's path in the linked
 * repository at the pinned revision. Failing to resolve either side ends the listing with an
 * error, while an unreadable branch name only leaves that field empty. Events are sent as the loop
 * goes, so those for earlier links are already out when a later one fails.
 */
#include "drav_revision/link/list.h"

#include "drav.h"
#include "drav_base/log/log.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/state/state.h"

// Ids and revisions are copied bitwise.
template <>
struct drav_revision::interface::RecordFields<DravLinkEntryEventData> {
  static constexpr std::string_view name = "DravLinkEntryEventData";
  // The members `repository`, `branch` and `revision` are left out of this table; list() fills
  // them with copy_bytes.
  static constexpr auto fields = std::make_tuple(field("node", &DravLinkEntryEventData::node),
                                                 field("path", &DravLinkEntryEventData::path),
                                                 field("target_node", &DravLinkEntryEventData::target_node),
                                                 field("target_path", &DravLinkEntryEventData::target_path),
                                                 field("branch_name", &DravLinkEntryEventData::branch_name),
                                                 field("entry_flags", &DravLinkEntryEventData::entry_flags));
};

namespace drav_revision::link {

namespace {

constexpr std::string_view kTarget = "drav_revision::link::list";
using drav_base::Err;
using Out = drav_base::Result<void, LinkError>;

// N comes from the destination array, so the source must hold at least N bytes. A longer source is
// cut to its first N.
template <std::size_t N, class Bytes>
void copy_bytes(std::uint8_t (&out)[N], const Bytes &bytes) {
  std::copy(bytes.begin(), bytes.begin() + N, out);
}

// The branch's name in the linked repository; empty when its metadata cannot be read.
drav_base::runtime::Task<std::string> branch_name(repository::RepositoryRef linked, drav_base::Context branch) {
  // The caller passes the result of a dynamic cast, which is null when the linked repository is of
  // another type.
  if (!linked) co_return std::string();
  auto reading = branch::metadata_of(linked, branch);
  auto record = co_await std::move(reading);
  if (!record) co_return std::string();
  auto name = branch::name(record.value());
  co_return name ? name.value() : std::string();
}

}  // namespace

drav_base::runtime::Task<Out> list(repository::RepositoryRef repository) {
  auto loading = state::State::deserialize_current_and_staged(repository);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return Out(Err(drav_error_set::forward_error<LinkError>(std::move(loaded).error(), "Failed deserializing state")));
  }
  const auto states = std::move(loaded).value();
  // Everything below reads from this one state, so node indexes from its link list are looked up
  // in the state they belong to.
  const std::shared_ptr<state::State> staged = states.staged ? states.staged : states.current;
  DRAV_LOG_DEBUG(kTarget, "Listing links in repository");
  auto listing = staged->link_list(repository);
  auto links = co_await std::move(listing);
  if (!links) co_return Out(Err(drav_error_set::forward_error<LinkError>(std::move(links).error(), "Failed to list links")));
  for (const state::LinkReference &link : links.value()) {
    auto pathing = staged->node_path(repository, link.node);
    auto path = co_await std::move(pathing);
    if (!path) {
      co_return Out(Err(drav_error_set::forward_error<LinkError>(std::move(path).error(), "Failed resolving link node")));
    }
    auto opening = repository->to_link_context(link.id);
    std::shared_ptr<state::StateRepository> linked = co_await std::move(opening);
    auto reading = staged->node(repository, link.node);
    auto node = co_await std::move(reading);
    if (!node) {
      co_return Out(Err(drav_error_set::forward_error<LinkError>(std::move(node).error(), "Specified node is not a link node")));
    }
    // The target must be looked up at the pinned revision: `child` is a node index of that
    // revision, and the same directory can have another index in a different one.
    auto linked_loading = state::State::deserialize(linked, link.signature);
    auto linked_state = co_await std::move(linked_loading);
    if (!linked_state) {
      co_return Out(Err(drav_error_set::forward_error<LinkError>(std::move(linked_state).error(),
                                                                 "Failed deserializing state node block")));
    }
    auto target_pathing = linked_state.value()->node_path(linked, node.value().child);
    auto target_path = co_await std::move(target_pathing);
    if (!target_path) {
      co_return Out(Err(drav_error_set::forward_error<LinkError>(std::move(target_path).error(),
                                                                 "Failed resolving link node")));
    }
    // A link that follows the working copy's branch shows that branch.
    const drav_base::Context branch = link.branch.is_zero() ? states.branch : link.branch;
    // The name is read from the linked repository's metadata, not this one's, as the branch may be
    // named differently there.
    auto naming = branch_name(std::dynamic_pointer_cast<repository::RepositoryContext>(linked), branch);
    const std::string name = co_await std::move(naming);

    // Value-initialized, so a member not assigned below is zero.
    DravLinkEntryEventData data{};
    copy_bytes(data.repository, link.id.bytes);
    data.node = link.node;
    data.path = interface::string_from(path.value());
    data.target_node = node.value().child;
    // An empty path is the root of the linked repository and is shown as `/`; a link to `docs/api`
    // keeps its path unchanged.
    data.target_path = interface::string_from(target_path.value().empty() ? std::string("/") : target_path.value());
    copy_bytes(data.branch, branch.bytes);
    data.branch_name = interface::string_from(name);
    copy_bytes(data.revision, link.signature.bytes);
    data.entry_flags = link.flags;
    interface::send_event(interface::Event::make(DRAV_EVENT_LINK_ENTRY, data));
  }
  co_return Out();
}

}  // namespace drav_revision::link
