// Link pins as merges see them: finding the link at a path, moving a link to the revision a
// merge produced (on disk and in the staged state), and the two tests that leave a link out of
// a branch merge.
#include "drav_revision/link/merge_pins.h"

#include <filesystem>
#include <map>
#include <utility>

#include "drav_base/log/log.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/merge/branch_diff3.h"
#include "drav_revision/stage/stage.h"
#include "drav_revision/state/diff/diff.h"

namespace drav_revision::link {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;
using state::State;
using util::path::RelativePath;

namespace {

constexpr std::string_view kTarget = "drav_revision::link";

template <class E>
LinkError fwd(E &&error, std::string_view text, std::source_location where = std::source_location::current()) {
  return drav_error_set::forward_error<LinkError>(std::forward<E>(error), text, where);
}

bool names_node(std::uint32_t index) { return index != 0 && index != node::INVALID; }

}  // namespace

LinkMergeSides link_merge_sides(const state::State& merged, const std::optional<drav_base::Hash>& started_from) {
  LinkMergeSides sides{merged.parent_self(), merged.parent_other()};
  if (started_from && sides.mine != *started_from && sides.theirs == *started_from) std::swap(sides.mine, sides.theirs);
  return sides;
}

LinkTask<ResolvedLink> resolve_link_at_path(repository::RepositoryRef repository, std::shared_ptr<State> state,
                                            std::string path) {
  using Out = LinkResult<ResolvedLink>;
  auto finding = state->find_relative_node_link(repository, path, 0);
  auto found = co_await std::move(finding);
  if (!found) {
    if (found.error().get<kinds::NodeNotFound>()) co_return Out(Err(LinkError(kinds::InvalidPath{path})));
    co_return Out(Err(fwd(std::move(found).error(), "Invalid path")));
  }
  // A node reached through another link lies in that link's state, whose links this state
  // does not list.
  const state::NodeLink at = found.value();
  if (!names_node(at.node) || at.repository.bytes != repository->id().bytes || at.revision != state->revision()) {
    co_return Out(Err(LinkError(kinds::InvalidPath{path})));
  }
  auto reading = state->node(repository, at.node);
  auto read = co_await std::move(reading);
  if (!read) co_return Out(Err(fwd(std::move(read).error(), "Failed deserializing state")));
  const Node record = read.value();
  if (!record.is_link()) co_return Out(Err(LinkError(kinds::NotALink{path})));
  auto opening = open_linked(repository, record.address.context);
  repository::RepositoryRef linked = co_await std::move(opening);
  auto listing = state->link_list(repository);
  auto listed = co_await std::move(listing);
  if (!listed) co_return Out(Err(fwd(LinkError::internal(listed.error().message()), "Failed to read state data")));
  for (const state::LinkReference &entry : listed.value()) {
    if (entry.id == linked->id() && entry.node == at.node) co_return Out(ResolvedLink{linked, at.node, record, entry});
  }
  co_return Out(Err(fwd(LinkError(kinds::LinkNotFound{}), "Failed to find link")));
}

LinkTask<std::uint32_t> stage_link_pin(repository::RepositoryRef linked, repository::RepositoryRef repository,
                                       std::shared_ptr<State> staged, Node link, RelativePath link_path,
                                       Hash old_revision, Hash new_revision, Context new_branch,
                                       fs::ProgressRef progress, bool move_directory) {
  using Out = LinkResult<std::uint32_t>;
  auto old_loading = State::deserialize(linked, old_revision);
  auto old_state = co_await std::move(old_loading);
  if (!old_state) co_return Out(Err(fwd(std::move(old_state).error(), "Failed deserializing state")));
  auto pathing = old_state.value()->node_path(linked, link.child);
  auto target = co_await std::move(pathing);
  if (!target) co_return Out(Err(fwd(std::move(target).error(), "Failed resolving link node")));
  auto new_loading = State::deserialize(linked, new_revision);
  auto new_state = co_await std::move(new_loading);
  if (!new_state) co_return Out(Err(fwd(std::move(new_state).error(), "Failed deserializing state")));

  // The link's directory must still be there in the new revision before anything is written.
  std::uint32_t new_target = 0;
  if (!target.value().empty()) {
    auto finding = new_state.value()->find_relative_node_link(linked, target.value(), 0);
    auto found = co_await std::move(finding);
    if (!found) {
      if (found.error().get<kinds::NodeNotFound>()) co_return Out(Err(LinkError(kinds::InvalidPath{target.value()})));
      co_return Out(Err(fwd(std::move(found).error(), "Invalid path")));
    }
    if (found.value().node == node::INVALID || found.value().repository.bytes != linked->id().bytes) {
      co_return Out(Err(LinkError(kinds::InvalidPath{target.value()})));
    }
    new_target = found.value().node;
    auto reading = new_state.value()->node(linked, new_target);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(fwd(std::move(read).error(), "Failed deserializing state")));
    if (!read.value().is_directory()) co_return Out(Err(LinkError(kinds::InvalidPath{target.value()})));
  }

  // A pin that stays where it is leaves the directory alone: a staged revision compared with
  // itself still shows its staged nodes as changes, which would rewrite what the user has there.
  if (move_directory && old_revision != new_revision) {
    auto realizing = realize_link_pin_change(repository, linked, old_revision, new_revision, link_path, link.child,
                                             std::move(progress));
    if (auto realized = co_await std::move(realizing); !realized) co_return Out(Err(std::move(realized).error()));
  }

  // The staged link names the target directory's node of the new revision: indexes of one
  // directory differ between revisions.
  Node record = link;
  record.address.hash = new_revision;
  record.child = new_target;
  record.flags = static_cast<std::uint16_t>(NodeFlags::Link.bits() | NodeFlags::StagedModify.bits());
  auto staging = stage::stage_single_node(record, repository, staged, link_path,
                                          std::make_shared<stage::StageCounts>(), 3);
  auto staged_node = co_await std::move(staging);
  if (!staged_node) co_return Out(Err(fwd(std::move(staged_node).error(), "Failed staging the link node")));
  const std::uint32_t index = staged_node.value().node;
  auto updating = staged->link_update(repository, linked->id(), index, new_revision, new_branch);
  if (auto updated = co_await std::move(updating); !updated) {
    co_return Out(Err(fwd(std::move(updated).error(), "Failed to update link")));
  }
  co_return Out(index);
}

namespace {

// Which versions of a path of the moved directory count as the move's own.
enum class MoveVersions {
  either,  // the move may be cut short: each path holds the old revision's file, the new one's, or nothing
  merged,  // the move is done: each path holds the new revision's file, or nothing where it has none
};

LinkTask<std::vector<std::string>> paths_not_of_move(repository::RepositoryRef linked,
                                                     repository::RepositoryRef repository, Node link,
                                                     RelativePath link_path, Hash old_revision, Hash new_revision,
                                                     std::set<std::string> settled, MoveVersions counted) {
  using Out = LinkResult<std::vector<std::string>>;
  std::vector<std::string> users;
  if (old_revision == new_revision) co_return Out(std::move(users));
  auto root = repository->require_path();
  if (!root) co_return Out(Err(LinkError(kinds::InvalidArguments{root.error()})));
  auto old_loading = State::deserialize(linked, old_revision);
  auto old_state = co_await std::move(old_loading);
  if (!old_state) co_return Out(Err(fwd(std::move(old_state).error(), "Failed deserializing state")));
  auto new_loading = State::deserialize(linked, new_revision);
  auto new_state = co_await std::move(new_loading);
  if (!new_state) co_return Out(Err(fwd(std::move(new_state).error(), "Failed deserializing state")));
  auto pathing = old_state.value()->node_path(linked, link.child);
  auto source = co_await std::move(pathing);
  if (!source) co_return Out(Err(fwd(std::move(source).error(), "Failed resolving link node")));
  std::optional<RelativePath> scope;
  if (!source.value().empty()) scope = RelativePath::parse(source.value());
  // The same comparison the move realizes, so the paths looked at are the ones it would touch.
  auto diffing = state::diff_collect(linked, old_state.value(), linked, new_state.value(), scope, 2);
  auto diffed = co_await std::move(diffing);
  if (!diffed) co_return Out(Err(fwd(std::move(diffed).error(), "Failed comparing link revisions")));
  std::vector<change::NodeChange> changes = std::move(diffed).value();
  std::erase_if(changes, [&](const change::NodeChange &change) {
    return settled.contains(std::string(change.path.as_str())) ||
           (change.from_path && settled.contains(std::string(change.from_path->as_str())));
  });
  auto remapped = remap_changes(std::move(changes), source.value(), link_path);
  if (!remapped) co_return Out(Err(std::move(remapped).error()));

  // Each path with the files either revision may leave there: a move also reaches the path it
  // leaves and the one it takes, and one path may be both a deletion's and a move's.
  const auto is_file = [](const change::NodeChangeState &side) {
    return side.holds_node() && (side.flags.bits() & NodeFlags::File.bits()) != 0 &&
           (side.flags.bits() & NodeFlags::Link.bits()) == 0;
  };
  std::map<std::string, std::vector<drav_base::Address>> versions;
  for (const change::NodeChange &change : remapped.value()) {
    std::vector<std::string> places{std::string(change.path.as_str())};
    if (change.from_path) places.emplace_back(change.from_path->as_str());
    for (const std::string &place : places) {
      if (counted == MoveVersions::merged) {
        // Where a file moved away, its old path is the new revision's empty place. A file left
        // in conflict holds what the user settles it with, not a version of the move's.
        const std::uint16_t conflict = NodeFlags::StagedMergeConflict.bits();
        if (place == change.path.as_str() && is_file(change.to) && (change.to.flags.bits() & conflict) != conflict)
          versions[place].push_back(change.to.address);
        continue;
      }
      std::vector<drav_base::Address> &known = versions[place];
      if (is_file(change.from)) known.push_back(change.from.address);
      if (is_file(change.to)) known.push_back(change.to.address);
    }
  }
  for (const auto &[place, known] : versions) {
    auto absolute = util::path::to_checked_absolute_path(RelativePath::parse(place), root.value());
    if (!absolute) co_return Out(Err(LinkError(kinds::InvalidPath{place})));
    std::error_code error;
    const std::filesystem::file_status kind = std::filesystem::symlink_status(absolute.value(), error);
    // Only a file's bytes are compared: nothing there has nothing of the user's to lose, and a
    // folder's own files are paths of their own. After a whole move, a file gone or replaced
    // is the user's doing.
    if (error || !std::filesystem::is_regular_file(kind)) {
      if (counted == MoveVersions::merged) users.push_back(place);
      continue;
    }
    bool ours = false;
    for (const drav_base::Address &address : known) {
      auto hashing = immutable::hash_file_against(std::nullopt, linked, absolute.value(), address);
      auto hashed = co_await std::move(hashing);
      if (hashed && hashed.value().hash == address.hash) {
        ours = true;
        break;
      }
    }
    if (!ours) users.push_back(place);
  }
  co_return Out(std::move(users));
}

}  // namespace

LinkTask<std::vector<std::string>> users_work_in_link_directory(repository::RepositoryRef linked,
                                                                repository::RepositoryRef repository, Node link,
                                                                RelativePath link_path, Hash old_revision,
                                                                Hash new_revision, std::set<std::string> settled) {
  return paths_not_of_move(std::move(linked), std::move(repository), link, std::move(link_path), old_revision,
                           new_revision, std::move(settled), MoveVersions::either);
}

LinkTask<std::vector<std::string>> changed_since_link_directory_moved(repository::RepositoryRef linked,
                                                                      repository::RepositoryRef repository, Node link,
                                                                      RelativePath link_path, Hash old_revision,
                                                                      Hash new_revision) {
  return paths_not_of_move(std::move(linked), std::move(repository), link, std::move(link_path), old_revision,
                           new_revision, {}, MoveVersions::merged);
}

rt::Task<LinkMergeEligibility> check_link_merge_eligible(repository::RepositoryRef linked, state::LinkReference entry,
                                                        Context branch) {
  if (entry.flags & kDisableAutoFollow) co_return LinkMergeEligibility::AutoFollowDisabled;
  auto connecting = linked->remote_connection();
  auto remote = co_await std::move(connecting);
  if (!remote) co_return LinkMergeEligibility::Inaccessible;
  auto loading = branch::load_remote_latest(remote.value(), linked->id(), branch);
  if (!co_await std::move(loading)) co_return LinkMergeEligibility::Inaccessible;
  co_return LinkMergeEligibility::Eligible;
}

rt::Task<bool> link_has_content_divergence(repository::RepositoryRef linked, LinkPin source, LinkPin current) {
  merge::Diff3Options options;
  auto diffing = merge::diff3_branches(linked, merge::BranchRevision{source.branch, source.revision},
                                       merge::BranchRevision{current.branch, current.revision}, std::move(options),
                                       false, merge::stacks_from_branch_metadata(linked));
  auto diffed = co_await std::move(diffing);
  if (!diffed) {
    DRAV_LOG_WARN(kTarget, "link_has_content_divergence: diff3 failed for repo " + linked->id().to_string() +
                               ", source revision " + source.revision.to_string() + " on branch " +
                               source.branch.to_string() + ", current revision " + current.revision.to_string() +
                               " on branch " + current.branch.to_string() +
                               ". Assuming divergence. Cause: " + diffed.error().message());
    co_return true;
  }
  co_return !diffed.value().changes.empty() || !diffed.value().conflicts.empty();
}

}  // namespace drav_revision::link
