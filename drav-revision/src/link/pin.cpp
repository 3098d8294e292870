/*
 * Resolves, records and realizes links, which are nodes whose address names another repository and
 * a revision pinned in it. A pin string is turned into a revision and branch, the link edits
 * change a State in memory and mark it dirty, and store_staged serializes such a state before it
 * stores the anchor that names it. Files are handled apart from that: the changes between two
 * revisions of the linked repository are moved under the link's path and applied to the outer
 * working copy. Errors travel back as result values, so a step that fails ends the call before the
 * later ones run.
 */
#include "drav_revision/link/pin.h"

#include <set>

#include "drav.h"
#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/switch/find.h"

// An explicit specialization has to be declared before the first use that would instantiate it, so
// it stays above send_link_change, which hands this type to the event code.
template <>
struct drav_revision::interface::RecordFields<DravLinkChangeEventData> {
  static constexpr std::string_view name = "DravLinkChangeEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravLinkChangeEventData::path),
                                                 field("change", &DravLinkChangeEventData::change));
};

namespace drav_revision::link {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using state::LinkReference;
using state::State;
using state::StateErrors;
using util::path::RelativePath;

namespace {

constexpr std::string_view kTarget = "drav_revision::link";

// The default argument is evaluated where fwd is called, so the recorded location is the failing
// step and not this helper. Calling std::source_location::current() in the body would give the
// same line for each error.
template <class E>
LinkError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LinkError>(std::forward<E>(error), text, where);
}

}  // namespace

// The coroutine holds `repository` by reference, so the caller's RepositoryRef has to stay alive
// until the task has finished.
rt::Task<repository::RepositoryRef> open_linked(const repository::RepositoryRef &repository, Context id) {
  auto opening = repository->to_context_for(id, true);
  co_return co_await std::move(opening);
}

// Works in three steps that each need the one before: the pin text gives a revision, the
// revision's state gives a metadata hash, and the metadata gives the branch. A revision whose
// metadata can't be read is refused, since the link entry needs both values.
LinkTask<std::pair<Hash, Context>> resolve_pin(repository::RepositoryRef linked, std::string pin) {
  using Out = LinkResult<std::pair<Hash, Context>>;
  auto resolving = revision::resolve(revision::search_limit_of_call(), linked, std::move(pin), revision::source_of_call());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Out(Err(fwd(std::move(resolved).error(), "Invalid pin specified")));
  const Hash revision = resolved.value();
  auto loading = State::deserialize(linked, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed deserializing state")));
  auto reading = find::load_revision_metadata(linked, loaded.value()->metadata_hash());
  auto read = co_await std::move(reading);
  if (!read) co_return Out(Err(fwd(std::move(read).error(), "Failed getting revision metadata")));
  auto branch = read.value().get_branch();
  if (!branch) co_return Out(Err(fwd(std::move(branch).error(), "Failed getting revision metadata")));
  DRAV_LOG_DEBUG(kTarget, "Resolved link pin with revision " + revision.to_string() + " on branch " +
                              branch.value().to_string());
  co_return Out(std::make_pair(revision, branch.value()));
}

// Keeps two records of the same pin in step: the hash in the link node's address and the entry in
// the state's link list. Both change in memory only, and the state has to be serialized afterwards
// to get a new revision.
rt::Task<drav_base::Result<void, StateErrors>> update_link_pin_by_node(std::shared_ptr<State> state,
                                                                      state::RepositoryRef repository,
                                                                      std::uint32_t node, Context id, Hash revision,
                                                                      Context branch) {
  using Out = drav_base::Result<void, StateErrors>;
  auto loading = state->block(repository, node::block_of(node));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(Err(std::move(loaded).error()));
  bool newly = false;
  {
    // The inner scope destroys the writer before block_modified is given the same block.
    auto writer = loaded.value()->write();
    writer.node(node::slot_of(node)).address.hash = revision;
    // set_modified tells whether the block already carried the mark, so the state is told about a
    // block once, at its first change, and later pins in that block skip the call.
    newly = !writer.set_modified();
  }
  if (newly) state->block_modified(loaded.value(), node::block_of(node));
  state->mark_dirty();
  auto updating = state->link_update(repository, id, node, revision, branch);
  co_return co_await std::move(updating);
}

// Adds the entry unless the same repository is already listed at the same node, in which case the
// state is left untouched and not marked dirty. One repository may be linked at several nodes, but
// these entries have to share one signature: with X listed at node 5, adding X at node 9 appends a
// second entry if the signatures match and fails otherwise.
rt::Task<drav_base::Result<void, StateErrors>> link_add(std::shared_ptr<State> state,
                                                       repository::RepositoryRef repository, LinkReference entry) {
  using Out = drav_base::Result<void, StateErrors>;
  auto listing = state->link_list(repository);
  auto listed = co_await std::move(listing);
  if (!listed) co_return Out(Err(std::move(listed).error()));
  std::vector<LinkReference> links = std::move(listed).value();
  for (const LinkReference &link : links) {
    if (link.id != entry.id) continue;
    // Tested before the node comparison, so adding an existing link again with another signature
    // is an error and not a silent re-pin.
    if (link.signature != entry.signature) co_return Out(Err(StateErrors::internal("Link divergence")));
    if (link.node == entry.node) co_return Out();
  }
  links.push_back(entry);
  state->set_modified_link_list(std::move(links));
  state->mark_dirty();
  co_return Out();
}

// Takes the entry out of the link list and leaves the node itself alone. Without a match it
// returns LinkNotFound and the state stays unmodified.
rt::Task<drav_base::Result<void, StateErrors>> link_remove(std::shared_ptr<State> state,
                                                          repository::RepositoryRef repository, Context id,
                                                          std::uint32_t node) {
  using Out = drav_base::Result<void, StateErrors>;
  DRAV_LOG_DEBUG("drav_revision::state",
                 "Remove link with ID " + id.to_string() + ", local node " + std::to_string(node));
  auto listing = state->link_list(repository);
  auto listed = co_await std::move(listing);
  if (!listed) co_return Out(Err(std::move(listed).error()));
  std::vector<LinkReference> links = std::move(listed).value();
  // Both id and node must match, because the id alone could pick another link to the same
  // repository.
  const auto it = std::find_if(links.begin(), links.end(),
                               [&](const LinkReference &l) { return l.id == id && l.node == node; });
  if (it == links.end()) co_return Out(Err(StateErrors(kinds::LinkNotFound{})));
  links.erase(it);
  state->set_modified_link_list(std::move(links));
  state->mark_dirty();
  co_return Out();
}

// Moves paths from the linked repository's directory `source` to the link's place `target`. With
// source "lib" and target "ext/dep", "lib/a.txt" becomes "ext/dep/a.txt" and "lib" itself becomes
// "ext/dep". An empty source stands for the whole linked repository, so the full path is appended.
// One path outside the source fails the whole list, which keeps foreign paths out of the working
// copy.
LinkResult<std::vector<change::NodeChange>> remap_changes(std::vector<change::NodeChange> changes,
                                                          std::string_view source, const RelativePath &target) {
  using Out = LinkResult<std::vector<change::NodeChange>>;
  auto remap = [&](const RelativePath &path) -> std::optional<RelativePath> {
    std::string_view text = path.as_str();
    if (!source.empty()) {
      if (text == source) {
        text = std::string_view();
      } else if (text.size() > source.size() && text.substr(0, source.size()) == source && text[source.size()] == '/') {
        text.remove_prefix(source.size() + 1);
      } else {
        return std::nullopt;
      }
    }
    if (text.empty()) return target;
    return RelativePath::new_from_clean_parts(target.as_str(), text);
  };
  for (change::NodeChange &change : changes) {
    auto path = remap(change.path);
    if (!path) return Out(Err(LinkError::internal("change path outside link target")));
    change.path = *path;
    // The origin of a change is held to the same rule as its destination, so one that comes from
    // outside the source directory also fails.
    if (change.from_path) {
      auto from = remap(*change.from_path);
      if (!from) return Out(Err(LinkError::internal("change path outside link target")));
      change.from_path = *from;
    }
  }
  return Out(std::move(changes));
}

// Brings the working copy from one pinned revision to another. The diff is taken inside the linked
// repository, but the changes are realized against the outer one, so the paths have to be remapped
// in between. A zero old revision is how realize_added_link asks for a link that had no pin
// before.
LinkTask<void> realize_link_pin_change(repository::RepositoryRef repository, repository::RepositoryRef linked,
                                       Hash old_revision, Hash new_revision, RelativePath link_path,
                                       std::uint32_t target_node, fs::ProgressRef progress) {
  using Out = LinkResult<void>;
  DRAV_LOG_DEBUG(kTarget, "Load link revision states");
  auto old_loading = State::deserialize(linked, old_revision);
  auto old_state = co_await std::move(old_loading);
  if (!old_state) co_return Out(Err(fwd(std::move(old_state).error(), "Failed deserializing state")));
  auto new_loading = State::deserialize(linked, new_revision);
  auto new_state = co_await std::move(new_loading);
  if (!new_state) co_return Out(Err(fwd(std::move(new_state).error(), "Failed deserializing state")));

  DRAV_LOG_DEBUG(kTarget, "Find link target node");
  // A link that is new has no old revision: its source directory is read in the new one.
  const std::shared_ptr<State> &holder = old_revision.is_zero() ? new_state.value() : old_state.value();
  auto pathing = holder->node_path(linked, target_node);
  auto source = co_await std::move(pathing);
  if (!source) co_return Out(Err(fwd(std::move(source).error(), "Failed resolving link node")));
  const std::string source_text = source.value();
  std::optional<RelativePath> scope;
  // The scope stays unset for an empty source path, and the diff then isn't limited to a
  // directory.
  if (!source_text.empty()) scope = RelativePath::parse(source_text);

  auto diffing = state::diff_collect(linked, old_state.value(), linked, new_state.value(), scope, 2);
  auto diffed = co_await std::move(diffing);
  if (!diffed) co_return Out(Err(fwd(std::move(diffed).error(), "Failed syncing target link")));

  DRAV_LOG_DEBUG(kTarget, "Remap changes to link path " + std::string(link_path.as_str()));
  auto remapped = remap_changes(std::move(diffed).value(), source_text, link_path);
  // The error is already a LinkError, so it is passed on without another wrapping.
  if (!remapped) co_return Out(Err(std::move(remapped).error()));
  auto changes = std::make_shared<const std::vector<change::NodeChange>>(std::move(remapped).value());
  if (!changes->empty()) {
    DRAV_LOG_INFO(kTarget, "Verifying " + std::to_string(changes->size()) + " link changes with local file system");
  }
  auto operation = fs::begin_working_copy_operation(repository);
  DRAV_LOG_DEBUG(kTarget, "Realize link changes");
  auto realizing = fs::realize_changes(nullptr, repository, operation, changes,
                                       progress ? progress : std::make_shared<fs::SyncProgress>(),
                                       false, false);
  auto realized = co_await std::move(realizing);
  if (!realized) co_return Out(Err(fwd(std::move(realized).error(), "Failed synchronizing link changes")));
  co_return Out();
}

// Realizes a link that appears in the outer repository as an added node. The node supplies all
// that is needed: its address gives the repository and revision, and its child gives the node in
// the linked repository that the link shows.
fs::SyncTask<void> realize_added_link(state::RepositoryRef repository, RelativePath path, node::Node node,
                                      fs::ProgressRef progress) {
  using Out = fs::SyncResult<void>;
  const std::string failed = "Failed to sync link " + std::string(path.as_str());
  auto context = std::dynamic_pointer_cast<repository::RepositoryContext>(repository);
  if (!context) co_return Out(Err(fs::SyncError::internal(failed)));
  auto opening = open_linked(context, node.address.context);
  repository::RepositoryRef linked = co_await std::move(opening);
  // Has to finish before anything is realized, so a circular link is refused while the working
  // copy is still unchanged.
  auto guarding = check_no_cycle(context, context->id(), node.address.context, node.address.hash);
  if (auto guarded = co_await std::move(guarding); !guarded) {
    co_return Out(Err(drav_error_set::forward_error<fs::SyncError>(std::move(guarded).error(), failed)));
  }
  auto realizing = realize_link_pin_change(context, linked, Hash(), node.address.hash, path, node.child, progress);
  auto realized = co_await std::move(realizing);
  if (!realized) co_return Out(Err(drav_error_set::forward_error<fs::SyncError>(std::move(realized).error(), failed)));
  co_return Out();
}

LinkTask<void> check_no_cycle(repository::RepositoryRef repository, Context home, Context linked_id, Hash revision) {
  using Out = LinkResult<void>;
  // Depth-first over (repository, revision) pairs; a repository met again on the way down is
  // a circle. Each pair is expanded once, so the walk ends on any data.
  struct Frame {
    Context id;
    Hash revision;
    // Holds the repositories above this frame, starting with the home repository. Revisions are
    // left out, so a link back to the same repository at another revision also counts as a circle.
    std::vector<Context> path;
  };
  std::vector<Frame> stack{Frame{linked_id, revision, {home}}};
  std::set<std::pair<Context, Hash>> expanded;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    // Comes before the `expanded` test, as a repeated pair would otherwise be skipped without an
    // error. If home A links B and B links A, the frame for A has the path {A, B} and fails; a
    // link from A straight to A fails on the first frame, before any state is loaded.
    if (std::find(frame.path.begin(), frame.path.end(), frame.id) != frame.path.end()) {
      co_return Out(Err(LinkError::internal("Invalid link, a link cannot link to itself")));
    }
    if (!expanded.insert({frame.id, frame.revision}).second) continue;
    auto opening = open_linked(repository, frame.id);
    repository::RepositoryRef linked = co_await std::move(opening);
    auto loading = State::deserialize(linked, frame.revision);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(fwd(std::move(loaded).error(), "Failed deserializing state")));
    auto listing = loaded.value()->link_list(linked);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(Err(fwd(std::move(listed).error(), "Failed to list links")));
    std::vector<Context> path = frame.path;
    path.push_back(frame.id);
    // Each child gets its own copy of the path, so siblings don't see each other. If B links C and
    // D, and both link E, the two paths to E are separate and no circle is reported.
    for (const LinkReference &link : listed.value()) stack.push_back(Frame{link.id, link.signature, path});
  }
  co_return Out();
}

// Writes the staged state first and the anchor second, so the anchor isn't moved to a state whose
// serialization failed. The references must outlive the task.
LinkTask<void> store_staged(repository::RepositoryRef repository, const state::CurrentAndStaged &states,
                            const std::shared_ptr<State> &staged) {
  using Out = LinkResult<void>;
  staged->set_parent_self(states.current->revision());
  // Equal revisions mean the staged state still carries the identity of the current one, so the
  // second parent and metadata that belong to that revision are cleared. A state that already
  // differs keeps its own.
  if (staged->revision() == states.current->revision()) {
    staged->set_parent_other(Hash());
    staged->set_metadata_hash(Hash());
  }
  auto storing = staged->serialize(repository);
  auto stored = co_await std::move(storing);
  if (!stored) co_return Out(Err(fwd(std::move(stored).error(), "Failed to serialize state")));
  const auto *working_copy = repository->working_copy();
  if (!working_copy) {
    co_return Out(Err(LinkError(drav_base::error::InvalidArguments{"repository context has no working-tree path"})));
  }
  auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
  auto anchored = co_await std::move(anchoring);
  if (!anchored) co_return Out(Err(fwd(std::move(anchored).error(), "Failed to serialize anchor")));
  co_return Out();
}

void send_link_change(std::string_view path, const Context &repository, const Context &branch, const Hash &revision,
                      std::uint32_t change) {
  DravLinkChangeEventData data{};
  // An empty path means the root and is reported as "/", so receivers don't get an empty string.
  data.path = interface::string_from(path.empty() ? std::string_view("/") : path);
  std::copy(repository.bytes.begin(), repository.bytes.end(), data.repository);
  std::copy(branch.bytes.begin(), branch.bytes.end(), data.branch);
  std::copy(revision.bytes.begin(), revision.bytes.end(), data.revision);
  data.change = change;
  interface::send_event(interface::Event::make(DRAV_EVENT_LINK_CHANGED, data));
}

}  // namespace drav_revision::link
