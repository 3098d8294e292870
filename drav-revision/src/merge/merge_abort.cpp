// Abandoning a merge, cherry-pick or revert in progress: every path the merge changed returns
// to the current revision in the working tree, including conflicted files whose staged node
// still names the local version while the file holds the merged text, the side files go, and
// nothing stays staged.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/events.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/merge/merge_carry.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/realize/realize_merge.h"
#include "drav_revision/state/diff/diff.h"
#include "named_children.h"
#include "whole_path.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::NodeFlags;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

struct MergedPaths {
  std::vector<std::string> files;      // file nodes the merge wrote (merge marks), depth first
  std::vector<std::string> conflicts;  // nodes in conflict, files and folders alike
};

MergeTask<MergedPaths> merged_files(ContextRef repository, const std::shared_ptr<State>& state) {
  using R = MergeResult<MergedPaths>;
  std::vector<std::pair<std::uint32_t, std::string>> pending{{0u, std::string()}};
  MergedPaths out;
  while (!pending.empty()) {
    auto [index, path] = std::move(pending.back());
    pending.pop_back();
    auto listing = named_children(repository, state, index);
    auto listed = co_await std::move(listing);
    if (!listed) co_return R(Err(std::move(listed).error()));
    for (NamedChild& child : listed.value()) {
      std::string child_path = path.empty() ? child.name : path + "/" + child.name;
      const std::uint16_t flags = child.record.flags;
      const std::uint16_t conflict = NodeFlags::StagedMergeConflict.bits();
      if (!child.record.is_link() && (flags & conflict) == conflict) out.conflicts.push_back(child_path);
      if (child.record.is_directory()) {
        pending.emplace_back(child.index, std::move(child_path));
      } else if (child.record.is_file() && (flags & NodeFlags::StagedMerge.bits()) == NodeFlags::StagedMerge.bits()) {
        out.files.push_back(std::move(child_path));
      }
    }
  }
  co_return R(std::move(out));
}

// Whether `path` is one of `roots` or lies below one.
bool below_any(const std::vector<std::string>& roots, std::string_view path) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
  });
}

bool path_is_safe(const std::string& path) {
  auto checked = util::path::RelativePath::new_from_initial_path(path);
  return checked && std::string(checked.value().as_str()) == path;
}

}  // namespace

MergeTask<void> merge_abort(ContextRef repository, MergeType merge_type) {
  using R = MergeResult<void>;
  auto* working_copy = repository->working_copy();
  if (!working_copy) co_return R(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
  auto anchoring = anchor::load_current_anchor(*working_copy);
  auto current_anchor = step(co_await std::move(anchoring), "loading current anchor");
  if (!current_anchor) co_return R(Err(std::move(current_anchor).error()));
  Hash staged_hash = current_anchor.value().state;
  auto staging = anchor::load_staged_revision(*working_copy);
  if (auto staged_anchor = co_await std::move(staging); staged_anchor && staged_anchor.value() &&
                                                         !staged_anchor.value()->is_zero()) {
    staged_hash = *staged_anchor.value();
  }
  auto loading_staged = State::deserialize(repository, staged_hash);
  auto staged = step(co_await std::move(loading_staged), "deserializing staged state");
  if (!staged) co_return R(Err(std::move(staged).error()));
  auto validating = validate_merge_type(repository, staged.value(), merge_type);
  if (auto valid = co_await std::move(validating); !valid) co_return valid;
  auto loading_current = State::deserialize(repository, current_anchor.value().state);
  auto current = step(co_await std::move(loading_current), "deserializing current state");
  if (!current) co_return R(Err(std::move(current).error()));
  if (merge_type == MergeType::None) co_return R(Err(MergeError::internal("No merge is in progress")));

  const std::uint32_t start_kind = merge_type == MergeType::Merge        ? DRAV_EVENT_BRANCH_MERGE_ABORT_START
                                   : merge_type == MergeType::CherryPick ? 48u
                                                                         : DRAV_EVENT_REVERT_ABORT_START;
  const std::uint32_t end_kind = merge_type == MergeType::Merge        ? DRAV_EVENT_BRANCH_MERGE_ABORT
                                 : merge_type == MergeType::CherryPick ? 49u
                                                                       : DRAV_EVENT_REVERT_ABORT;
  DravBranchMergeAbortStartEventData start{};
  const Hash staged_revision = staged.value()->revision();
  const Hash current_revision = current.value()->revision();
  std::copy(staged_revision.bytes.begin(), staged_revision.bytes.end(), start.staged);
  std::copy(current_revision.bytes.begin(), current_revision.bytes.end(), start.current);
  interface::send_event(interface::Event::make(start_kind, start));

  auto diffing = state::diff_collect(repository, staged.value(), repository, current.value(), std::nullopt, 2);
  auto changes = step(co_await std::move(diffing), "running merge abort diff");
  if (!changes) co_return R(Err(std::move(changes).error()));
  DRAV_LOG_DEBUG(kTarget, "Merge abort found " + std::to_string(changes.value().size()) + " changes to revert");
  auto root = repository->require_path();
  if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
  const bool dry_run = interface::execution_context()->options().realize_flag != 0;

  // Files the merge wrote whose staged node did not change (conflicts keep the local node while
  // the file holds the merged text or the user's edit) are written back from the current state.
  auto listing = merged_files(repository, staged.value());
  auto listed = co_await std::move(listing);
  if (!listed) co_return R(Err(std::move(listed).error()));
  std::set<std::string> touched;
  for (const NodeChange& change : changes.value()) touched.emplace(change.path.as_str());
  for (const std::string& path : listed.value().files) touched.insert(path);
  for (const std::string& path : listed.value().conflicts) touched.insert(path);
  // A merge whose writes were cut short may have left any of its paths at either version, empty
  // or written in part: those are its own to take back. What the user changed there since is
  // kept.
  bool cut_short = false;
  if (!dry_run) {
    auto recalling = load_merge_realization(repository);
    if (const std::optional<MergeRealization> interrupted = co_await std::move(recalling)) {
      cut_short = true;
      auto sorting = paths_changed_since_interrupted_merge(repository, *interrupted, touched);
      auto kept = co_await std::move(sorting);
      if (!kept) co_return R(Err(std::move(kept).error()));
      const std::set<std::string>& users = kept.value();
      std::erase_if(changes.value(), [&](const NodeChange& change) { return users.contains(std::string(change.path.as_str())); });
      std::erase_if(listed.value().files, [&](const std::string& path) { return users.contains(path); });
      std::erase_if(listed.value().conflicts, [&](const std::string& path) { return users.contains(path); });
      for (const std::string& path : users) touched.erase(path);
    }
  }
  // A path in conflict that the user made a file where the current revision has a folder, or
  // the reverse, is cleared and written whole from the current state: writing the current
  // version over the other kind fails, and the entries of a folder the merge left unchanged
  // are in no change.
  auto operation = fs::begin_working_copy_operation(repository);
  auto progress = std::make_shared<fs::SyncProgress>();
  // What the user did since the merge began stays theirs: a path the merge left merged, added
  // or deleted that no longer holds what the merge left there refuses the abort before
  // anything is deleted or written, and the merge stays in progress. Conflicted paths go back
  // to the current revision: throwing away a resolution in progress is what the abort is for.
  // A merge cut short left its paths at no one version: the record above has already told its
  // leftovers from the user's work, which the abort keeps.
  if (!cut_short) {
    auto unsettled = std::make_shared<std::vector<NodeChange>>();
    for (const NodeChange& change : changes.value()) {
      if (!below_any(listed.value().conflicts, change.path.as_str())) unsettled->push_back(change);
    }
    if (!unsettled->empty()) {
      auto verifying = fs::verify_filesystem_for_changes(unsettled, repository, operation, staged.value(),
                                                         std::make_shared<const fs::SyncOptions>());
      auto verified = step(co_await std::move(verifying), "verifying filesystem for abort");
      if (!verified) co_return R(Err(std::move(verified).error()));
    }
  }
  if (!dry_run) {
    for (const std::string& path : listed.value().conflicts) {
      if (!path_is_safe(path)) continue;
      auto restoring = restore_whole_path(repository, current.value(), operation, progress, root.value(), path);
      auto restored = step(co_await std::move(restoring), "realizing abort changes");
      if (!restored) co_return R(Err(std::move(restored).error()));
    }
  }
  if (!dry_run) {
    const std::set<std::string> conflicted(listed.value().conflicts.begin(), listed.value().conflicts.end());
    for (const std::string& path : touched) {
      // Paths come from stored states, which a merge may have taken from the server: only
      // paths that stay inside the working tree are touched.
      if (!path_is_safe(path)) continue;
      // Side files are the merge's only beside the paths it merged both ways (it refuses to
      // start while their names are taken); beside any other path such a name is the user's.
      if (conflicted.contains(path)) fs::unlink_merge_mine_theirs_base(root.value() / std::filesystem::path(path));
      // A merge killed while it wrote leaves the temporary of the file it was writing.
      fs::unlink_merge_temporaries(root.value() / std::filesystem::path(path));
    }
  }
  auto realizing = fs::realize_changes(nullptr, repository, operation,
                                       std::make_shared<const std::vector<NodeChange>>(std::move(changes).value()),
                                       progress, dry_run, false);
  auto realized = step(co_await std::move(realizing), "realizing abort changes");
  if (!realized) co_return R(Err(std::move(realized).error()));
  if (!dry_run) {
    for (const std::string& path : listed.value().files) {
      if (!path_is_safe(path)) continue;
      auto finding = current.value()->find_node_link(repository, path);
      auto found = co_await std::move(finding);
      if (!found || found.value().is_invalid() || found.value().node == 0) {
        std::error_code ignored;
        std::filesystem::remove(root.value() / std::filesystem::path(path), ignored);
        continue;
      }
      auto reading = current.value()->node(repository, found.value().node);
      auto read = step(co_await std::move(reading), "realizing abort changes");
      if (!read) co_return R(Err(std::move(read).error()));
      if (!read.value().is_file()) continue;
      // Written under the current revision's spelling of the path, which a merge that renamed
      // it in case does not share.
      auto naming = current.value()->node_path(repository, found.value().node);
      auto named = co_await std::move(naming);
      const std::string spelled = named && path_is_safe(named.value()) ? named.value() : path;
      auto writing = fs::realize_file(operation, repository, util::path::RelativePath::parse(spelled), read.value(), progress);
      auto written = step(co_await std::move(writing), "realizing abort changes");
      if (!written) co_return R(Err(std::move(written).error()));
    }
    // The folders the merge made for what it laid out (the other side's version waiting beside
    // a file whose folder this side had deleted) go too, once empty, where the current
    // revision has none: deepest first, never one that still holds anything.
    std::vector<std::string> laid_out(listed.value().files);
    laid_out.insert(laid_out.end(), listed.value().conflicts.begin(), listed.value().conflicts.end());
    std::sort(laid_out.begin(), laid_out.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& path : laid_out) {
      if (!path_is_safe(path)) continue;
      for (std::string at = path; !at.empty();) {
        auto finding = current.value()->find_node_link(repository, at);
        auto found = co_await std::move(finding);
        if (found && !found.value().is_invalid() && found.value().node != 0) break;
        if (::rmdir((root.value() / std::filesystem::path(at)).c_str()) != 0 && errno != ENOENT) break;
        const std::size_t slash = at.rfind('/');
        at = slash == std::string::npos ? std::string() : at.substr(0, slash);
      }
    }
  }
  // The tree is back before the merge's staged state goes, and durable.
  if (!dry_run) {
    auto keeping = fs::make_working_tree_durable(repository);
    auto kept = step(co_await std::move(keeping), "realizing abort changes");
    if (!kept) co_return R(Err(std::move(kept).error()));
  }
  interface::send_event(interface::Event::make(end_kind, DravBranchZeroEventData{0}));
  if (!dry_run) {
    auto clearing = anchor::store_staged_anchor(*working_copy, Hash());
    (void)co_await std::move(clearing);
    // The paths the merge carried are dirty again on the restored tree.
    co_await merge_carry::restore_after_abort(repository);
  }
  co_return R();
}

}  // namespace drav_revision::merge
