// The repository dump call: a diagnostic listing of one revision state (a given revision, else
// the staged state, else the current one): its identity, its header figures and its node tree,
// or the subtree under a path, as events. It writes nothing to the repository; only the
// state's own blocks are fetched into the local store when they are missing.
#include <algorithm>

#include "call/repository_binding.h"
#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/repository/events.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/dump/dump.h"
#include "drav_revision/state/state.h"

namespace drav::repository {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_revision::repository::RepositoryError;
using drav_revision::repository::RepositoryRef;
using drav_revision::state::State;
using drav_revision::util::path::RelativePath;

namespace {

using DumpOut = Result<void, RepositoryError>;
template <class T>
using DumpResult = Result<T, RepositoryError>;

template <class E>
RepositoryError dump_forward(E error, const char *text,
                             std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<RepositoryError>(std::move(error), drav_error_set::Location::at(where, text));
}

// The state the call dumps when no revision is given: the staged one when it is recorded,
// else the current one, else (neither readable) the empty state of the all-zero address.
rt::Task<Hash> working_copy_state(RepositoryRef repository) {
  auto *working_copy = repository->working_copy();
  if (!working_copy) co_return Hash();
  auto staging = drav_revision::anchor::load_staged_revision(*working_copy);
  if (auto staged = co_await std::move(staging); staged && staged.value()) co_return *staged.value();
  auto anchoring = drav_revision::anchor::load_current_anchor(*working_copy);
  if (auto anchored = co_await std::move(anchoring); anchored) co_return anchored.value().state;
  co_return Hash();
}

// The node events of the dumped tree: the subtree of the path's node, or every top-level node
// in sibling order.
drav_revision::state::StateTask<void> dump_nodes(RepositoryRef repository, std::shared_ptr<State> state,
                                                 std::optional<RelativePath> path, std::size_t max_depth) {
  using Out = drav_revision::state::StateResult<void>;
  namespace node = drav_revision::node;
  namespace dump = drav_revision::state::dump;
  if (path) {
    auto finding = state->find_node_link(repository, std::string(path->as_str()));
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(std::move(found).error()));
    if (found.value().is_invalid()) {
      co_return Out(Err(drav_revision::state::StateErrors(drav_base::error::NodeNotFound{})));
    }
    auto resolving = drav_revision::state::resolve_link(found.value(), repository, state);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(std::move(resolved).error()));
    auto [owner, owner_state] = std::move(resolved).value();
    auto reading = owner_state->node(owner, found.value().node);
    auto record = co_await std::move(reading);
    if (!record) co_return Out(Err(std::move(record).error()));
    node::NodeWalk walk = node::NodeWalk::start(record.value().parent);
    auto dumping = dump::dump_node(owner_state, owner, found.value().node, record.value().parent, {}, walk, 0,
                                   max_depth);
    auto dumped = co_await std::move(dumping);
    if (!dumped) co_return Out(Err(std::move(dumped).error()));
    co_return Out();
  }
  auto reading = state->node(repository, 0);
  auto root = co_await std::move(reading);
  if (!root) co_return Out(Err(std::move(root).error()));
  node::NodeWalk walk = node::NodeWalk::start(0);
  std::optional<std::uint32_t> next;
  if (node::is_link_to_node(root.value().child)) next = root.value().child;
  while (next) {
    auto dumping = dump::dump_node(state, repository, *next, 0, {}, walk, 0, max_depth);
    auto dumped = co_await std::move(dumping);
    if (!dumped) co_return Out(Err(std::move(dumped).error()));
    next = dumped.value();
  }
  co_return Out();
}

// The header figures (kind 149) and the node events; the end event (kind 141) follows them
// whether they succeeded or not.
drav_revision::state::StateTask<void> dump_state(RepositoryRef repository, std::shared_ptr<State> state,
                                                 std::optional<RelativePath> path, std::size_t max_depth) {
  using Out = drav_revision::state::StateResult<void>;
  // Only a missing block would make the dump fail later; fetching them is best effort.
  auto caching = state->cache_fragments(repository);
  if (auto cached = co_await std::move(caching); !cached) {
    DRAV_LOG_DEBUG("drav::repository", "Caching the dumped state's blocks failed: " + cached.error().message());
  }
  auto reading = state->tree(repository);
  auto tree = co_await std::move(reading);
  if (!tree) co_return Out(Err(std::move(tree).error()));
  DravRepositoryDumpHeaderEventData header{};
  header.revision_number = state->revision_number();
  const Hash revision = state->revision();
  std::copy(revision.bytes.begin(), revision.bytes.end(), header.revision);
  const Hash tree_hash = state->header().tree_hash;
  std::copy(tree_hash.bytes.begin(), tree_hash.bytes.end(), header.tree);
  header.count = tree.value().block_count;
  drav_revision::interface::send_event(
      drav_revision::interface::Event::make(DRAV_EVENT_REPOSITORY_DUMP_HEADER, header));
  auto dumping = dump_nodes(std::move(repository), std::move(state), std::move(path), max_depth);
  co_return co_await std::move(dumping);
}

rt::Task<DumpOut> dump_body(RepositoryRef repository, const DravRepositoryDumpArgs &args) {
  const std::string revision_text(drav_revision::interface::string_view(args.revision));
  std::optional<Hash> revision;
  if (!revision_text.empty()) {
    auto resolving = drav_revision::revision::resolve_for_call(repository, revision_text);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return DumpOut(Err(dump_forward(std::move(resolved).error(), "Invalid revision")));
    revision = resolved.value();
  }
  std::optional<RelativePath> path;
  if (args.path.len != 0) {
    auto root = repository->require_path();
    if (!root) co_return DumpOut(Err(RepositoryError(drav_base::error::InvalidArguments{root.error()})));
    auto converted = RelativePath::new_from_user_path(
        root.value(), std::filesystem::path(std::string(drav_revision::interface::string_view(args.path))));
    if (!converted) co_return DumpOut(Err(dump_forward(std::move(converted).error(), "Invalid repository path")));
    // The working tree's own folder names the whole tree.
    if (!converted.value().is_root()) path = std::move(converted).value();
  }
  Hash address;
  if (revision) {
    address = *revision;
  } else {
    auto choosing = working_copy_state(repository);
    address = co_await std::move(choosing);
  }
  auto loading = State::deserialize(repository, address);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return DumpOut(Err(dump_forward(std::move(loaded).error(), "Failed to deserialize repository state")));
  std::shared_ptr<State> state = std::move(loaded).value();

  DravRepositoryDumpStateEventData identity{};
  const auto id = repository->id();
  std::copy(id.bytes.begin(), id.bytes.end(), identity.repository_id);
  std::copy(address.bytes.begin(), address.bytes.end(), identity.revision);
  drav_revision::interface::send_event(
      drav_revision::interface::Event::make(DRAV_EVENT_REPOSITORY_DUMP_STATE, identity));

  auto dumping = dump_state(repository, std::move(state), std::move(path), static_cast<std::size_t>(args.max_depth));
  auto dumped = co_await std::move(dumping);
  drav_revision::interface::send_event(
      drav_revision::interface::Event::make(DRAV_EVENT_REPOSITORY_DUMP_END, std::uint32_t{0}));
  if (!dumped) {
    co_return DumpOut(Err(dump_forward(std::move(dumped).error(), "Failed to dump repository revision state")));
  }
  co_return DumpOut();
}

}  // namespace

rt::Task<std::uint32_t> dump_local(CallInput<DravRepositoryDumpArgs> input) {
  return call::repository_call_read<calls::RepositoryDumpCall, Repositories>(std::move(input), &dump_body);
}

}  // namespace drav::repository
