// Applying the merge in progress again to some paths: the comparison between the merge's two
// parents is made anew and what falls exactly on the given paths is written and staged once
// more, conflicted paths first returned to the local side. Other paths keep what the user did.
#include <algorithm>
#include <set>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/file/unstage.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/branch_diff3.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/merge/realization_record.h"
#include "node_flags_rewrite.h"
#include "staged_spelling.h"
#include "whole_path.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/realize/realize.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

// The folders above a conflicted path that a side taken since the merge staged as deleted get
// back the marks the merge gave them: a folder of this side's revision is there again as it
// was, one only the merge laid out is its addition again, and no conflict or settling marks
// stay on either. Left deleted, the path laid out again below them would be staged under a
// deleted folder, where no way of settling it finds it, and the commit refused for good; marked
// anew by the staging alone, the folder would keep the settling's conflict mark and stand in
// conflict itself.
MergeTask<void> revive_deleted_folders(ContextRef repository, const std::shared_ptr<State>& staged,
                                       const std::shared_ptr<State>& local, const RelativePath& path) {
  using R = MergeResult<void>;
  auto parent = path.parent();
  if (!parent || parent->empty()) co_return R();
  auto ancestors = util::path::expand_path_ancestors({RelativePath::parse(*parent)});
  while (auto folder = ancestors.next()) {
    auto finding = staged->find_relative_node_link(repository, std::string(folder->as_str()), 0);
    auto found = co_await std::move(finding);
    if (!found || !node::is_link_to_node(found.value().node)) co_return R();
    if (found.value().repository.bytes != repository->id().bytes) co_return R();
    const std::uint32_t index = found.value().node;
    auto reading = staged->node(repository, index);
    auto read = step(co_await std::move(reading), "deserializing block");
    if (!read) co_return R(Err(std::move(read).error()));
    if (!read.value().is_directory()) co_return R();
    const NodeFlags flags = NodeFlags::from_bits(read.value().flags);
    if (!flags.contains(NodeFlags::StagedDelete)) continue;
    auto looking = local->find_relative_node_link(repository, std::string(folder->as_str()), 0);
    auto looked = co_await std::move(looking);
    const bool held = looked && node::is_link_to_node(looked.value().node);
    const NodeFlags marks = held ? NodeFlags::Staged : NodeFlags::StagedMerge | NodeFlags::StagedAdd;
    auto marking = rewrite_flags(repository, staged, index, marks.bits(), NodeFlags::StagedBits.bits() & ~marks.bits());
    if (auto marked = co_await std::move(marking); !marked) co_return marked;
    DRAV_LOG_DEBUG(kTarget, "Folder " + std::string(folder->as_str()) + " staged deleted by a side taken is " +
                                (held ? "this side's folder" : "the merge's addition") + " again");
  }
  co_return R();
}

// A conflict of the whole path whose local side is a folder, where a side taken since the merge
// put its file (or link) in the folder's place: the staged state holds this side's folder node
// there as deleted, its subtree with it, and the taken entry as an addition beside it under the
// same name. The path goes back to the local side: the addition leaves the staged state, and the
// folder and everything below it that this side's revision holds lose the marks the taking gave
// them (the dirty and kind bits kept), so that the conflict is staged again on the folder with
// its children, as the merge staged it. Staged over the taken entry, the conflict would replace
// it by a new empty folder, the children left below the deleted one: the commit would then leave
// this side's files out, and they would stand on disk as files nobody staged.
MergeTask<void> give_back_local_folder(ContextRef repository, const std::shared_ptr<State>& staged,
                                       const std::shared_ptr<State>& local, const RelativePath& path) {
  using R = MergeResult<void>;
  if (path.is_root()) co_return R();
  const auto own = [&repository](const state::NodeLink& link) {
    return node::is_link_to_node(link.node) && link.repository.bytes == repository->id().bytes;
  };
  auto looking = local->find_relative_node_link(repository, std::string(path.as_str()), 0);
  auto looked = co_await std::move(looking);
  if (!looked || !own(looked.value())) co_return R();
  const std::uint32_t folder = looked.value().node;
  auto reading_local = local->node(repository, folder);
  auto local_folder = step(co_await std::move(reading_local), "deserializing block");
  if (!local_folder) co_return R(Err(std::move(local_folder).error()));
  if (!local_folder.value().is_directory()) co_return R();

  auto finding = staged->find_relative_node_link(repository, std::string(path.as_str()), 0);
  auto found = co_await std::move(finding);
  if (!found || !own(found.value()) || found.value().node == folder) co_return R();
  const std::uint32_t taken = found.value().node;
  auto reading_taken = staged->node(repository, taken);
  auto taken_entry = step(co_await std::move(reading_taken), "deserializing block");
  if (!taken_entry) co_return R(Err(std::move(taken_entry).error()));
  auto reading_staged = staged->node(repository, folder);
  auto staged_folder = step(co_await std::move(reading_staged), "deserializing block");
  if (!staged_folder) co_return R(Err(std::move(staged_folder).error()));
  // Only the shape a taking leaves: the other kind of entry named as the folder, beside it in
  // the same parent, the folder itself staged as deleted.
  const node::Node& entry = taken_entry.value();
  const node::Node& deleted = staged_folder.value();
  const node::Node& held = local_folder.value();
  if (entry.is_directory() || entry.parent != held.parent || entry.name_hash != held.name_hash) co_return R();
  if (!deleted.is_directory() || deleted.is_discarded() || deleted.parent != held.parent ||
      deleted.name_hash != held.name_hash || !deleted.node_flags().contains(NodeFlags::StagedDelete))
    co_return R();

  // This side's nodes at and below the folder, each still the same node in the staged state.
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> folders{folder};
  while (!folders.empty()) {
    const std::uint32_t at = folders.back();
    folders.pop_back();
    nodes.push_back(at);
    auto listing = local->node_children(repository, at);
    auto listed = step(co_await std::move(listing), "deserializing block");
    if (!listed) co_return R(Err(std::move(listed).error()));
    for (const std::uint32_t child : listed.value()) {
      auto reading = local->node(repository, child);
      auto read = step(co_await std::move(reading), "deserializing block");
      if (!read) co_return R(Err(std::move(read).error()));
      auto reading_there = staged->node(repository, child);
      auto there = step(co_await std::move(reading_there), "deserializing block");
      if (!there) co_return R(Err(std::move(there).error()));
      const std::uint16_t kind = NodeFlags::File.bits() | NodeFlags::Link.bits() | NodeFlags::Discarded.bits();
      if (there.value().parent != at || there.value().name_hash != read.value().name_hash ||
          (there.value().flags & kind) != (read.value().flags & kind))
        co_return R();
      if (read.value().is_directory()) folders.push_back(child);
      else nodes.push_back(child);
    }
  }

  auto discarding = file::unstage::discard_nodes_for_repository(repository, staged, {taken});
  if (auto discarded = co_await std::move(discarding); !discarded)
    co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(discarded).error(), "discarding staged node")));
  for (const std::uint32_t index : nodes) {
    auto clearing = rewrite_flags(repository, staged, index, 0, NodeFlags::StagedBits.bits());
    if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
  }
  DRAV_LOG_DEBUG(kTarget,
                 "Folder " + std::string(path.as_str()) + " replaced by a side taken is this side's folder again");
  co_return R();
}

}  // namespace

MergeTask<void> apply_restart_diff(ContextRef repository, std::shared_ptr<State> restarted, DiffResult diff,
                                   std::vector<std::string> paths, MergeType merge_type, drav_base::Context branch) {
  using R = MergeResult<void>;
  const bool dry_run = interface::execution_context()->options().realize_flag != 0;
  // A restart cut short is finished by this one: its paths are restarted too. The record of a
  // merge whose writes were cut short speaks for the whole tree, this restart's paths among
  // them: it stays as it is until the merge is finished or aborted.
  auto recalling = load_merge_realization(repository);
  const std::optional<MergeRealization> interrupted = co_await std::move(recalling);
  // A resolve taking one side cut short is finished by the same resolve (or undone by an
  // abort): laid out again here, its paths would keep part of the side it wrote.
  if (interrupted && interrupted->taking != TakenSide::None)
    co_return R(Err(MergeError(kinds::InvalidArguments{interrupted_merge_text(*interrupted)})));
  // A merge stopped only before its own commit wrote the whole tree: it is restarted as one that
  // ended there.
  const bool merge_cut_short = interrupted && interrupted->restarted.empty() && !interrupted->committing;
  const bool restart_cut_short = interrupted && !interrupted->restarted.empty();
  std::vector<std::string> kept;
  for (const std::string& given : paths) {
    auto root = repository->require_path();
    if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
    auto converted = RelativePath::new_from_user_path(root.value(), std::filesystem::path(given));
    if (!converted) {
      DravPathIgnoredEventData data{};
      data.path = interface::string_from(given);
      interface::send_event(interface::Event::make(DRAV_EVENT_PATH_IGNORED, data));
      DRAV_LOG_DEBUG(kTarget, "Ignoring invalid path: " + given);
      continue;
    }
    // The diff names each path as the working tree holds it, which is as the merge's state
    // spells it; a name typed in another letter case names that same path.
    auto spelling = find_spelled(repository, restarted, converted.value());
    auto spelled = co_await std::move(spelling);
    if (!spelled) co_return R(Err(std::move(spelled).error()));
    kept.emplace_back(spelled.value().path.as_str());
  }
  if (restart_cut_short) {
    for (const std::string& path : interrupted->restarted) {
      if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
    }
    DRAV_LOG_INFO(kTarget, "Finishing the interrupted restart of the merge at its paths as well");
  }
  // The paths are the working tree's: the changes are taken as the merge wrote them there,
  // the folders spelled as this side spells them.
  auto writing = diff_as_written(std::move(diff), repository);
  auto written = co_await std::move(writing);
  if (!written) co_return R(Err(std::move(written).error()));
  diff = std::move(written).value();
  auto selected = [&kept](const NodeChange& change) {
    return std::find(kept.begin(), kept.end(), change.path.as_str()) != kept.end();
  };
  // A move of a file the merge made already: the file stands at its path, and its old path
  // holds what the merge laid there since (a node either side put in the old name), or nothing.
  // Written again in place, staged as moved still: the rename from the old path would take that
  // node instead, over the user's file. A move of case only is no different: the old spelling is
  // gone from the tree, and renaming from it would leave the user's bytes where they stand.
  const auto in_place = [](NodeChange& change) {
    if (change.action == change::FileAction::Move && change.from_path &&
        change.to.flags.contains(node::NodeFlags::File) && !change.to.flags.contains(node::NodeFlags::Link)) {
      change.from_path = change.path;
      change.from = change.from.invalid_like();
    }
  };
  auto changes = std::make_shared<std::vector<NodeChange>>();
  for (NodeChange& change : diff.changes) {
    if (!selected(change)) continue;
    in_place(change);
    changes->push_back(std::move(change));
  }
  // The paths of the conflicts the restart leaves as they are. A conflict restarted at the place
  // the other side moved the file to keeps away from the file's old place where a conflict of
  // its own stands there (the other side's folder in the file's name, this side's file beside
  // it): that one is laid out as the user left it, this side's version already beside it.
  std::set<std::string> left_alone;
  for (const ConflictPair& pair : diff.conflicts) {
    if (selected(pair.first) || selected(pair.second)) continue;
    left_alone.insert(util::path::to_lowercase(pair.first.path.as_str()));
    left_alone.insert(util::path::to_lowercase(pair.second.path.as_str()));
  }
  const auto reaches_old_place = [&left_alone](const ConflictPair& pair) {
    return pair.first.path == pair.second.path ||
           !left_alone.contains(util::path::to_lowercase(pair.second.path.as_str()));
  };
  auto conflicts = std::make_shared<std::vector<ConflictPair>>();
  for (ConflictPair& pair : diff.conflicts) {
    if (selected(pair.first) || selected(pair.second)) conflicts->push_back(std::move(pair));
  }
  DRAV_LOG_INFO(kTarget, "Branch diff found " + std::to_string(changes->size()) + " changes and " +
                             std::to_string(conflicts->size()) + " conflicts");
  if (changes->empty() && conflicts->empty()) {
    // Nothing at the recorded paths is the merge's to write any more.
    if (restart_cut_short && !dry_run) co_return co_await clear_merge_realization(repository);
    co_return R();
  }

  auto loading_source = State::deserialize(repository, diff.summary.source);
  auto source = step(co_await std::move(loading_source), "deserializing diff source state");
  if (!source) co_return R(Err(std::move(source).error()));
  auto loading_target = State::deserialize(repository, diff.summary.target);
  auto target = step(co_await std::move(loading_target), "deserializing diff target state");
  if (!target) co_return R(Err(std::move(target).error()));
  auto loading_base = State::deserialize(repository, diff.summary.base);
  auto base = step(co_await std::move(loading_base), "deserializing diff base state");
  if (!base) co_return R(Err(std::move(base).error()));

  // A conflicted path goes back to the local side first: where that side has a file and the
  // working tree a folder holding files of the user's that neither side has, the reset would take
  // them away with the folder. The restart refuses, naming them, before anything is written, as
  // the abort does: the user moves them away and restarts again.
  if (!conflicts->empty()) {
    auto root = repository->require_path();
    if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
    std::vector<std::string> users;
    for (const ConflictPair& pair : *conflicts) {
      if (!reaches_old_place(pair)) continue;
      auto seeking = users_files_cleared_by_restore(repository, target.value(), restarted,
                                                    {base.value(), source.value(), target.value()}, root.value(),
                                                    std::string(pair.second.path.as_str()));
      auto sought = co_await std::move(seeking);
      if (!sought) co_return R(Err(std::move(sought).error()));
      users.insert(users.end(), sought.value().begin(), sought.value().end());
    }
    if (!users.empty()) {
      for (const std::string& path : users) DRAV_LOG_ERROR(kTarget, "File has local changes: " + path);
      fs::report_local_modifications(users);
      co_return R(Err(MergeError(kinds::LocalModifications{})));
    }
  }

  // The record that the restart's writes are under way (see realization_record.h), made durable
  // before the first of them: the reset of a conflicted path takes away what the merge laid
  // there (the other side's folder, its files with it) before the conflict is laid out again,
  // and a cut between would leave the merge staged over a tree that is neither the one before
  // nor the one after, with nothing told. With the record status names the restart, a stage and
  // a commit wait, and applying the merge to the paths again (a restart, or merging the branch
  // again) finishes the layout; an abort undoes the merge.
  if (!dry_run && !merge_cut_short) {
    auto recording = record_writes_under_way(repository, *restarted, merge_type, branch, kept, "recording merge restart");
    if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  }

  auto operation = fs::begin_working_copy_operation(repository);
  if (!conflicts->empty()) {
    // A conflicted path first returns to the local side, then is written as a conflict again.
    // This side's move of the file is one the merge made already too: the local version goes
    // back where the file stands, and its old name keeps what this side put there.
    auto resets = std::make_shared<std::vector<NodeChange>>();
    for (const ConflictPair& pair : *conflicts) {
      if (!reaches_old_place(pair)) continue;
      resets->push_back(pair.second);
      in_place(resets->back());
    }
    // A path in conflict as a whole where the user left the other kind of entry gets the
    // local side's entry back first: the reset cannot write one kind over the other.
    if (!dry_run) {
      auto root = repository->require_path();
      if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
      for (const ConflictPair& pair : *conflicts) {
        if (!reaches_old_place(pair)) continue;
        auto clearing = clear_respelled_whole_path(repository, target.value(), restarted, operation,
                                                   std::make_shared<fs::SyncProgress>(), root.value(),
                                                   std::string(pair.second.path.as_str()));
        if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
        auto restoring = restore_whole_path(repository, target.value(), operation, std::make_shared<fs::SyncProgress>(),
                                            root.value(), std::string(pair.second.path.as_str()));
        auto restored = step(co_await std::move(restoring), "realizing reset changes");
        if (!restored) co_return R(Err(std::move(restored).error()));
      }
    }
    auto resetting = fs::realize_changes(nullptr, repository, operation, resets, std::make_shared<fs::SyncProgress>(),
                                         dry_run, false);
    auto reset = step(co_await std::move(resetting), "realizing reset changes");
    if (!reset) co_return R(Err(std::move(reset).error()));
  }
  if (!dry_run) {
    for (const ConflictPair& pair : *conflicts) {
      for (const NodeChange* side : {&pair.first, &pair.second}) {
        auto reviving = revive_deleted_folders(repository, restarted, target.value(), side->path);
        if (auto revived = co_await std::move(reviving); !revived) co_return revived;
      }
      if (!reaches_old_place(pair)) continue;
      auto giving = give_back_local_folder(repository, restarted, target.value(), pair.second.path);
      if (auto given = co_await std::move(giving); !given) co_return given;
    }
  }
  auto progress = std::make_shared<fs::SyncProgress>();
  auto realizing = fs::realize_changes(restarted, repository, operation, changes, progress, dry_run, true);
  auto realized = step(co_await std::move(realizing), "realizing non-conflict changes");
  if (!realized) co_return R(Err(std::move(realized).error()));
  DRAV_LOG_DEBUG(kTarget, "Realized non-conflict changes");
  auto realizing_conflicts = realize_conflicts(restarted, repository, base.value(), source.value(), target.value(),
                                               conflicts, progress, merge_type, dry_run);
  auto conflicts_realized = step(co_await std::move(realizing_conflicts), "realizing conflict changes");
  if (!conflicts_realized) co_return R(Err(std::move(conflicts_realized).error()));
  DRAV_LOG_DEBUG(kTarget, "Realized conflict changes");
  if (dry_run) co_return R();
  // What the restart wrote reaches the disk before the staged state names it, as a merge's does:
  // else a cut after the call can give a merged file's name back to the file it replaced, and
  // drop with it what the user wrote into the merged file since.
  auto keeping = fs::make_working_tree_durable(repository);
  if (auto kept = step(co_await std::move(keeping), "recording merge restart"); !kept) co_return R(Err(std::move(kept).error()));

  auto storing = restarted->serialize(repository);
  auto stored = step(co_await std::move(storing), "serializing staged state");
  if (!stored) co_return R(Err(std::move(stored).error()));
  auto* working_copy = repository->working_copy();
  if (!working_copy) co_return R(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
  auto anchored = step(co_await std::move(anchoring), "storing staged anchor");
  if (!anchored) co_return R(Err(std::move(anchored).error()));
  // The record goes only once the staged state that names the new layout is durable: it lies
  // in another file of the store, and gone first it would leave the state before the restart
  // staged over the tree laid out anew, with nothing told.
  if (merge_cut_short) co_return R();
  auto flushing = repository->flush(true);
  if (auto flushed = step(co_await std::move(flushing), "recording merge restart"); !flushed) co_return flushed;
  co_return co_await clear_merge_realization(repository);
}

MergeTask<void> merge_restart(ContextRef repository, std::vector<std::string> paths) {
  using R = MergeResult<void>;
  auto loading = State::deserialize_current_and_staged(repository);
  auto loaded = step(co_await std::move(loading), "deserializing current and staged state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  const std::shared_ptr<State> restarted = loaded.value().staged ? loaded.value().staged : loaded.value().current;
  const drav_base::Context current_branch = loaded.value().branch;
  auto validating = validate_merge_type(repository, restarted, MergeType::Merge);
  if (auto valid = co_await std::move(validating); !valid) co_return valid;

  // The merge is laid out again from the revision the working tree stands on. A merge of the
  // server's head into the working copy's own branch puts the server's head first, so that the
  // branch's history follows the server: the tree then stands on the other parent.
  drav_base::Hash mine = restarted->parent_self(), theirs = restarted->parent_other();
  const drav_base::Hash standing = loaded.value().current->revision();
  if (mine != standing && theirs == standing) std::swap(mine, theirs);
  auto opening = State::deserialize(repository, theirs);
  auto parent = step(co_await std::move(opening), "deserializing merge parent state");
  if (!parent) co_return R(Err(std::move(parent).error()));
  drav_base::Context source_branch;
  if (!parent.value()->metadata_hash().is_zero()) {
    auto reading = metadata::Metadata::deserialize(repository, parent.value()->metadata_hash());
    auto read = step(co_await std::move(reading), "loading merge revision metadata");
    if (!read) co_return R(Err(std::move(read).error()));
    if (auto branch = read.value().get_branch()) source_branch = branch.value();
  }

  Diff3Options options;
  options.include_identical = true;
  auto diffing = diff3_branches(repository, BranchRevision{source_branch, theirs},
                                BranchRevision{current_branch, mine}, std::move(options), false,
                                stacks_from_branch_metadata(repository));
  auto diff = step(co_await std::move(diffing), "running diff3 for merge restart");
  if (!diff) co_return R(Err(std::move(diff).error()));
  auto applying =
      apply_restart_diff(repository, restarted, std::move(diff).value(), std::move(paths), MergeType::Merge, source_branch);
  co_return co_await std::move(applying);
}

}  // namespace drav_revision::merge
