// Abandoning a merge, cherry-pick or revert in progress: every path the merge changed returns
// to the current revision in the working tree, including conflicted files whose staged node
// still names the local version while the file holds the merged text, the side files go, and
// nothing stays staged.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/file/unstage.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/common_ancestor.h"
#include "drav_revision/merge/events.h"
#include "drav_revision/merge/merge.h"
#include "drav_revision/merge/merge3_file.h"
#include "drav_revision/merge/merge_carry.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/merge/side_file_record.h"
#include "drav_revision/util/fs/directory.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_revision/realize/case_renamed_folders.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/realize/leftovers.h"
#include "drav_revision/realize/realize_merge.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_storage/local/file_io.h"
#include "named_children.h"
#include "whole_path.h"
#include "working_entry.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::NodeFlags;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

// The revision a merge brought in: its other parent, but for a merge of the server's head into
// the working copy's own branch, which puts the server's head first (so that the branch's
// history follows the server) and the revision the working copy stands on second.
Hash merged_in(const State& staged, const Hash& standing) {
  if (staged.parent_other() == standing && staged.parent_self() != standing) return staged.parent_self();
  return staged.parent_other();
}

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

struct MergedPaths {
  std::vector<std::string> files;      // file nodes the merge wrote (merge marks), depth first
  std::vector<std::string> conflicts;  // nodes in conflict, files and folders alike
  std::vector<std::string> sided;      // files in conflict settled by taking one side's version
  std::vector<std::string> resolved;   // files merged from both sides, by the merge or the user, still standing
  std::set<std::string> deleted;          // file nodes the merge deleted, where no other node stands
  std::unordered_map<std::string, std::string> standing_files;  // file nodes no deletion marks, by lower-cased path
};

// Calls `visit` with each node below the root of `state` and its path, folders before what
// they hold. `visit` is held by value: the walk runs after the caller's expression has ended.
MergeTask<void> each_node(const ContextRef& repository, const std::shared_ptr<State>& state,
                          std::function<void(NamedChild&, std::string&&)> visit) {
  using R = MergeResult<void>;
  std::vector<std::pair<std::uint32_t, std::string>> pending{{0u, std::string()}};
  while (!pending.empty()) {
    auto [index, path] = std::move(pending.back());
    pending.pop_back();
    auto listing = named_children(repository, state, index);
    auto listed = co_await std::move(listing);
    if (!listed) co_return R(Err(std::move(listed).error()));
    for (NamedChild& child : listed.value()) {
      std::string child_path = path.empty() ? child.name : path + "/" + child.name;
      if (child.record.is_directory()) pending.emplace_back(child.index, child_path);
      visit(child, std::move(child_path));
    }
  }
  co_return R();
}

// A node's flags without what a scan marked on it. A scan's mark takes the place of the action
// bits with one action of its own (modified, added or deleted); on a staged node it keeps a
// staged move or copy there, which stays. A stage after the scan keeps the scan's mark beside
// the action it stages: where the action bits hold more than one action, which no scan leaves
// (a side taken over a file against a folder marks the folder's nodes modified and deleted),
// they are the stage's, and only the mark goes. So they are on a node a side was taken for
// (marked mine or theirs): the side staged its version there over what a scan saw before, and
// that side's action is the one the merge left.
std::uint16_t without_scan_marks(std::uint16_t flags) {
  if (!NodeFlags(flags).contains(NodeFlags::Dirty)) return flags;
  const std::uint16_t actions =
      ((NodeFlags::DirtyModify | NodeFlags::DirtyAdd | NodeFlags::DirtyDelete) & NodeFlags::ActionBits).bits();
  const std::uint16_t sides = ((NodeFlags::StagedMergeMine | NodeFlags::StagedMergeTheirs).bits() &
                               static_cast<std::uint16_t>(~NodeFlags::StagedMergeConflict.bits()));
  const bool staged = NodeFlags(flags).intersects(NodeFlags::Staged);
  if (!staged) return static_cast<std::uint16_t>(flags & ~NodeFlags::DirtyBits.bits());
  const bool staged_after = std::popcount(static_cast<unsigned>(flags & actions)) > 1 || (flags & sides) != 0;
  const std::uint16_t scans = NodeFlags::Dirty.bits() | (staged_after ? 0 : actions);
  return static_cast<std::uint16_t>(flags & ~scans);
}

// The staged merge state as the merge left it, read afresh from `hash` and changed in memory
// only. A status scan during the merge records the working tree in the staged state: the files
// and folders it found untracked as nodes marked added and never staged, and the merge's own
// nodes it found edited or gone as marked so. Neither is what the merge wrote, and the tree may
// have changed again since the scan. Taken out, the abort compares the disk as it is now with
// what the merge left: the user's files, which no state holds, are the user's wherever they
// still stand, and a file of the merge's put back is the merge's again.
MergeTask<std::shared_ptr<State>> as_the_merge_left_it(ContextRef repository, Hash hash) {
  using R = MergeResult<std::shared_ptr<State>>;
  auto loading = State::deserialize(repository, hash);
  auto loaded = step(co_await std::move(loading), "deserializing staged state");
  if (!loaded) co_return R(Err(std::move(loaded).error()));
  std::shared_ptr<State> state = loaded.value();
  std::vector<std::uint32_t> seen_only;  // the outermost nodes only a scan saw
  std::set<std::uint32_t> gone;          // those and every node below them
  std::vector<std::uint32_t> marked;     // nodes carrying a scan's mark
  // The nodes the merge wrote, by their folder and lower-cased name.
  std::set<std::pair<std::uint32_t, std::string>> merged_names;
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::string>> marked_names;
  auto walking = each_node(repository, state, [&](NamedChild& child, std::string&&) {
    if (gone.contains(child.record.parent) || state::scan_only(child.record)) {
      if (!gone.contains(child.record.parent)) seen_only.push_back(child.index);
      gone.insert(child.index);
      return;
    }
    const NodeFlags marks = child.record.node_flags();
    const NodeFlags left(without_scan_marks(child.record.flags));
    if (left.contains(NodeFlags::StagedMerge) && !left.contains(NodeFlags::StagedDelete))
      merged_names.emplace(child.record.parent, util::path::to_lowercase(child.name));
    if (marks.contains(NodeFlags::Dirty)) {
      marked.push_back(child.index);
      marked_names.emplace(child.index, std::make_pair(child.record.parent, util::path::to_lowercase(child.name)));
    }
  });
  if (auto walked = co_await std::move(walking); !walked) co_return R(Err(std::move(walked).error()));
  for (const std::uint32_t index : marked) {
    auto reading = state->block(repository, node::block_of(index));
    auto read = step(co_await std::move(reading), "reading staged state");
    if (!read) co_return R(Err(std::move(read).error()));
    bool newly = false;
    {
      node::NodeBlockWriter writer = read.value()->write();
      node::Node& record = writer.node(node::slot_of(index));
      const bool staged = record.node_flags().intersects(NodeFlags::Staged);
      record.flags = without_scan_marks(record.flags);
      // The mark took the place of a staged deletion too: a node the merge took away, with the
      // node it put in its place under the same name beside it (a file in place of a folder of
      // this side's), is deleted again.
      const auto name = marked_names.find(index);
      if (staged && (record.flags & NodeFlags::ActionBits.bits()) == 0 &&
          !record.node_flags().contains(NodeFlags::StagedMerge) && name != marked_names.end() &&
          merged_names.contains(name->second))
        record.flags = static_cast<std::uint16_t>(record.flags | NodeFlags::StagedDelete.bits());
      newly = !writer.set_modified();
    }
    // Registered, the changed block stays in memory for as long as the state does.
    if (newly) state->block_modified(read.value(), node::block_of(index));
  }
  if (!seen_only.empty()) {
    auto discarding = file::unstage::discard_nodes_for_repository(repository, state, std::move(seen_only));
    auto discarded = co_await std::move(discarding);
    if (!discarded)
      co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(discarded).error(), "reading staged state")));
  }
  co_return R(std::move(state));
}

MergeTask<MergedPaths> merged_files(ContextRef repository, const std::shared_ptr<State>& state) {
  using R = MergeResult<MergedPaths>;
  MergedPaths out;
  std::set<std::string> standing;  // paths of nodes no deletion marks
  auto walking = each_node(repository, state, [&out, &standing](NamedChild& child, std::string&& path) {
    const std::uint16_t flags = child.record.flags;
    const NodeFlags marks(flags);
    if (child.record.is_file() && marks.contains(NodeFlags::StagedDelete) && marks.contains(NodeFlags::StagedMerge))
      out.deleted.insert(path);
    else if (!marks.contains(NodeFlags::StagedDelete))
      standing.insert(path);
    if (child.record.is_file() && !child.record.is_link() && !marks.contains(NodeFlags::StagedDelete))
      out.standing_files.emplace(util::path::to_lowercase(path), path);
    const std::uint16_t conflict = NodeFlags::StagedMergeConflict.bits();
    if (!child.record.is_link() && (flags & conflict) == conflict) {
      out.conflicts.push_back(path);
      const bool side_taken = marks.contains(NodeFlags::StagedMergeMine) || marks.contains(NodeFlags::StagedMergeTheirs);
      if (child.record.is_file() && side_taken) out.sided.push_back(path);
    }
    if (child.record.is_file() && (flags & NodeFlags::StagedMerge.bits()) == NodeFlags::StagedMerge.bits()) {
      // A settled file node staged as deleted was the user's settling, never a merge's text: the
      // path was taken whole for another kind (a folder of the other side's in the file's place)
      // or left empty, and the abort throws that settling away as it does every conflict's.
      const std::uint16_t resolved = NodeFlags::StagedMergeResolved.bits();
      if ((flags & resolved) == resolved && !marks.contains(NodeFlags::StagedDelete)) out.resolved.push_back(path);
      out.files.push_back(std::move(path));
    }
  });
  if (auto walked = co_await std::move(walking); !walked) co_return R(Err(std::move(walked).error()));
  std::erase_if(out.deleted, [&](const std::string& path) { return standing.contains(path); });
  co_return R(std::move(out));
}

// Whether `path` is one of `roots` or lies below one.
bool below_any(const std::vector<std::string>& roots, std::string_view path) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
  });
}

// Whether `path` is one of `roots` or below one, whatever the case of either: names are one node
// whatever their case, and one side may spell a path the other side's way.
bool below_any_spelling(const std::vector<std::string>& roots, std::string_view path) {
  const std::string lower = util::path::to_lowercase(path);
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    const std::string low = util::path::to_lowercase(root);
    return lower == low || (lower.size() > low.size() && lower.starts_with(low) && lower[low.size()] == '/');
  });
}

bool path_is_safe(const std::string& path) {
  auto checked = util::path::RelativePath::new_from_initial_path(path);
  return checked && std::string(checked.value().as_str()) == path;
}

// Two spellings of one folder made one, on a disk that tells letter cases apart: the folder the
// merge brought under the other side's spelling goes back under this side's, where the user has
// since made a folder of that spelling beside it.

// The folder that holds `relative`, empty at the top.
std::string parent_of(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// The folder that holds `relative` and its name in lower case: one name whatever its case.
std::pair<std::string, std::string> lowered_name(const std::string& relative) {
  const std::string parent = parent_of(relative);
  return {parent, util::path::to_lowercase(std::string_view(relative).substr(parent.empty() ? 0 : parent.size() + 1))};
}

std::error_code errno_code(int result) { return std::error_code(-result, std::generic_category()); }

// The entries below the folder `into` that stand where an entry below the folder `from` would
// go once the two are joined: a name both hold unless both hold a folder there (which is joined
// in turn), or a name in another case (two spellings of one name). Paths relative to `into`,
// with '/' between names; none when a folder on the way cannot be listed.
std::optional<std::vector<std::string>> entries_in_the_way(const std::filesystem::path& from,
                                                           const std::filesystem::path& into) {
  const auto brought = entries_below(from);
  const auto standing = entries_below(into);
  if (!brought || !standing) return std::nullopt;
  // What stands in `into`: by its path, and by the folder that holds it and its name in lower
  // case.
  std::map<std::string, std::filesystem::file_status> by_path;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> by_name;
  for (const auto& [relative, kind] : *standing) {
    by_path.emplace(relative, kind);
    by_name[lowered_name(relative)].push_back(relative);
  }
  std::set<std::string> joined;  // the folders both hold, whose entries meet one by one
  std::vector<std::string> in_the_way;
  for (const auto& [relative, kind] : *brought) {
    const std::string parent = parent_of(relative);
    if (!parent.empty() && !joined.contains(parent)) continue;  // goes along with its folder
    if (const auto same = by_path.find(relative); same != by_path.end()) {
      if (std::filesystem::is_directory(kind) && std::filesystem::is_directory(same->second)) joined.insert(relative);
      else in_the_way.push_back(relative);
      continue;
    }
    if (const auto met = by_name.find(lowered_name(relative)); met != by_name.end())
      in_the_way.insert(in_the_way.end(), met->second.begin(), met->second.end());
  }
  return in_the_way;
}

// Moves every entry below `from` into `into` under its own name, a folder both hold joined in
// turn, and then removes what is left of `from`, folders that are empty by then: the folder
// stands under the spelling of `into` with what both held. Never over an entry, nor beside one
// in another case: where entries_in_the_way finds any, nothing moves (file_exists). A failed
// rename or removal stops the join there with its error. Through the file seam, so that the
// moves are made durable with the tree's other writes.
std::error_code join_folders(const std::filesystem::path& from, const std::filesystem::path& into) {
  const auto met = entries_in_the_way(from, into);
  if (!met) return std::make_error_code(std::errc::io_error);
  if (!met->empty()) return std::make_error_code(std::errc::file_exists);
  const auto brought = entries_below(from);
  if (!brought) return std::make_error_code(std::errc::io_error);
  drav_storage::local::FileIo& io = drav_storage::local::file_io();
  std::vector<std::string> joined;  // the folders both hold, outer ones first
  std::set<std::string> joining;
  for (const auto& [relative, kind] : *brought) {
    const std::string parent = parent_of(relative);
    if (!parent.empty() && !joining.contains(parent)) continue;  // moved along with its folder
    const std::filesystem::path there = into / std::filesystem::path(relative);
    const std::filesystem::file_status standing = entry_status(there);
    if (std::filesystem::is_directory(kind) && std::filesystem::is_directory(standing)) {
      joined.push_back(relative);
      joining.insert(relative);
      continue;
    }
    if (const int moved = io.rename_noreplace((from / std::filesystem::path(relative)).c_str(), there.c_str()); moved != 0)
      return errno_code(moved);
  }
  // Emptied by now: the folders joined, deepest first, and `from` itself.
  for (auto it = joined.rbegin(); it != joined.rend(); ++it)
    if (const int removed = io.rmdir((from / std::filesystem::path(*it)).c_str()); removed != 0) return errno_code(removed);
  if (const int removed = io.rmdir(from.c_str()); removed != 0) return errno_code(removed);
  return {};
}

// Removes a file, or a folder once it is empty, as std::filesystem::remove does, but through the
// file seam with the working tree's other writes, so that the removal is made durable in order
// with them. Answers whether something was removed.

bool remove_entry(const std::filesystem::path& at) {
  drav_storage::local::FileIo& io = drav_storage::local::file_io();
  return io.unlink(at.c_str()) == 0 || io.rmdir(at.c_str()) == 0;
}

// The record that the tree is being written, stored for the abort as a merge stores it (see
// realization_record.h) and made durable before the abort writes anything: a cut part way then
// reads as the merge interrupted, whose ways out (merging again, aborting again) each leave one
// whole tree; the record says it was the abort that was cut. Without it a cut leaves the merge
// staged over a tree given back in part, which status lists as changes of the user's. The branch
// merged is the one the other parent was committed on.
MergeTask<void> record_abort_writes(ContextRef repository, const State& staged, MergeType merge_type,
                                    std::vector<std::string> given_back) {
  using R = MergeResult<void>;
  drav_base::Context merged;
  if (merge_type == MergeType::Merge) {
    auto loading = State::deserialize(repository, staged.parent_other());
    auto source = step(co_await std::move(loading), "deserializing merged state");
    if (!source) co_return R(Err(std::move(source).error()));
    auto reading = metadata::Metadata::deserialize(repository, source.value()->metadata_hash());
    auto read = step(co_await std::move(reading), "deserializing merged revision metadata");
    if (!read) co_return R(Err(std::move(read).error()));
    // A revision that names no branch leaves no way to merge it again: the abort goes on
    // without the record, as it would be cut short before it.
    auto branch = read.value().get_branch();
    if (!branch) co_return R();
    merged = branch.value();
  }
  co_return co_await record_writes_under_way(repository, staged, merge_type, merged, {}, "recording merge abort", true,
                                             std::move(given_back));
}

// The file node at `path` in `state`, when there is one there.
MergeTask<std::optional<node::Node>> file_at(const ContextRef& repository, const std::shared_ptr<State>& state,
                                             const std::string& path) {
  using R = MergeResult<std::optional<node::Node>>;
  auto finding = state->find_node_link(repository, path);
  auto found = co_await std::move(finding);
  if (!found || found.value().is_invalid() || found.value().node == 0 ||
      found.value().repository.bytes != repository->id().bytes)
    co_return R(std::optional<node::Node>());
  auto reading = state->node(repository, found.value().node);
  auto read = co_await std::move(reading);
  if (!read) co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(read).error(), "reading merged node")));
  if (!read.value().is_file() || read.value().is_link()) co_return R(std::optional<node::Node>());
  co_return R(std::optional<node::Node>(read.value()));
}

// Where the other side was taken over the conflict at `path` and its folder written there, or
// under that side's own spelling of the name: the folder's path as the staged state names it and
// the disk holds it. Nothing otherwise.
MergeTask<std::optional<std::string>> folder_taken_from_theirs(const ContextRef& repository,
                                                               const std::shared_ptr<State>& staged,
                                                               const std::filesystem::path& root,
                                                               const std::string& path) {
  using R = MergeResult<std::optional<std::string>>;
  const std::filesystem::path at = root / std::filesystem::path(path);
  std::vector<std::string> names = {at.filename().string()};
  for (std::string& other : util::fs::other_spellings_in(at.parent_path(), names.front())) names.push_back(std::move(other));
  const std::string::size_type slash = path.rfind('/');
  const std::string above = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (const std::string& name : names) {
    const std::string spelled = above + name;
    if (!std::filesystem::is_directory(entry_status(root / std::filesystem::path(spelled)))) continue;
    auto finding = staged->find_node_link(repository, spelled);
    auto found = co_await std::move(finding);
    if (!found || found.value().is_invalid() || found.value().node == 0 ||
        found.value().repository.bytes != repository->id().bytes)
      continue;
    auto reading = staged->node(repository, found.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(read).error(), "reading merged node")));
    const NodeFlags marks = read.value().node_flags();
    if (!read.value().is_directory() || marks.contains(NodeFlags::StagedDelete) ||
        !marks.contains(NodeFlags::StagedMergeTheirs))
      continue;
    auto naming = staged->node_path(repository, found.value().node);
    auto named = step(co_await std::move(naming), "reading merged node");
    if (!named) co_return R(Err(std::move(named).error()));
    if (named.value() == spelled) co_return R(std::optional<std::string>(spelled));
  }
  co_return R(std::optional<std::string>());
}

MergeTask<std::string> stored_bytes(const ContextRef& repository, const node::Node& node) {
  using R = MergeResult<std::string>;
  auto reading = immutable::read_whole(repository, node.address, node.size);
  auto read = co_await std::move(reading);
  if (!read) co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(read).error(), "reading merged version")));
  co_return R(std::move(read).value());
}

// A file node of a state and its path there.
struct PlacedFile {
  node::Node node;
  std::string path;
};

// A state's file nodes by the context of their address, which a file keeps through its edits
// and moves: where a file of one revision stands in another.
MergeTask<std::unordered_map<drav_base::Context, PlacedFile>> files_by_context(const ContextRef& repository,
                                                                               const std::shared_ptr<State>& state) {
  using R = MergeResult<std::unordered_map<drav_base::Context, PlacedFile>>;
  std::unordered_map<drav_base::Context, PlacedFile> out;
  auto walking = each_node(repository, state, [&out](NamedChild& child, std::string&& path) {
    if (child.record.is_file() && !child.record.is_link() && !child.record.address.context.is_zero())
      out.emplace(child.record.address.context, PlacedFile{child.record, std::move(path)});
  });
  if (auto walked = co_await std::move(walking); !walked) co_return R(Err(std::move(walked).error()));
  co_return R(std::move(out));
}

// The same, built into `slot` the first time a caller needs it and read from there after.
MergeTask<const std::unordered_map<drav_base::Context, PlacedFile>*> files_by_context_once(
    const ContextRef& repository, const std::shared_ptr<State>& state,
    std::optional<std::unordered_map<drav_base::Context, PlacedFile>>& slot) {
  using R = MergeResult<const std::unordered_map<drav_base::Context, PlacedFile>*>;
  if (!slot) {
    auto indexing = files_by_context(repository, state);
    auto indexed = co_await std::move(indexing);
    if (!indexed) co_return R(Err(std::move(indexed).error()));
    slot = std::move(indexed).value();
  }
  co_return R(&*slot);
}

// Whether the staged state holds a file of the identity `context` at `at`, another than the
// merged file at `path`.
MergeTask<bool> holds_another_of(ContextRef repository, std::shared_ptr<State> staged, drav_base::Context context,
                                 std::string path, std::string at) {
  using R = MergeResult<bool>;
  if (at == path) co_return R(false);
  auto finding = file_at(repository, staged, at);
  auto found = co_await std::move(finding);
  if (!found) co_return R(Err(std::move(found).error()));
  co_return R(found.value() && found.value()->address.context == context);
}

// Which file of `state` is the merged file at `path` (of the staged state), of the identity
// `context`: `first`, the one the index of `state` holds, but where a merge kept both names of
// a file moved two ways, two files share the identity. The merge left the other under its own
// name, where the staged state holds it still: the one sought is not that one.
MergeTask<PlacedFile> own_file_of(ContextRef repository, std::shared_ptr<State> state, std::shared_ptr<State> staged,
                                  drav_base::Context context, std::string path, PlacedFile first) {
  using R = MergeResult<PlacedFile>;
  auto checking = holds_another_of(repository, staged, context, path, first.path);
  auto checked = co_await std::move(checking);
  if (!checked) co_return R(Err(std::move(checked).error()));
  if (!checked.value()) co_return R(std::move(first));
  std::vector<PlacedFile> sharing;
  auto walking = each_node(repository, state, [&sharing, &context](NamedChild& child, std::string&& at) {
    if (child.record.is_file() && !child.record.is_link() && child.record.address.context == context)
      sharing.push_back(PlacedFile{child.record, std::move(at)});
  });
  if (auto walked = co_await std::move(walking); !walked) co_return R(Err(std::move(walked).error()));
  for (PlacedFile& file : sharing) {
    auto looking = holds_another_of(repository, staged, context, path, file.path);
    auto looked = co_await std::move(looking);
    if (!looked) co_return R(Err(std::move(looked).error()));
    if (!looked.value()) co_return R(std::move(file));
  }
  co_return R(std::move(first));
}

// Where a path of the staged state stands in the current revision: the moves of the abort's
// change list (the staged place to the current one) carry it, the deepest that holds it first.
std::string current_place(const std::vector<NodeChange>& changes, const std::string& path) {
  const NodeChange* carrying = nullptr;
  for (const NodeChange& change : changes) {
    if (change.action != change::FileAction::Move || !change.from_path) continue;
    const std::string_view from = change.from_path->as_str();
    if (path != from && !(path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/')) continue;
    if (!carrying || from.size() > carrying->from_path->as_str().size()) carrying = &change;
  }
  if (!carrying) return path;
  return std::string(carrying->path.as_str()) + path.substr(carrying->from_path->as_str().size());
}

// Where `moves` (one side's since the common ancestor) carry `path`, a path of the current
// revision: the move of the deepest folder above it, or of the file itself, whatever the case of
// either spelling (one node whatever its case). Answered in lower case; none where no move
// takes the path elsewhere (a name given back its case keeps its place).
std::optional<std::string> carried_to(const std::vector<NodeChange>& moves, const std::string& path) {
  const std::string lower = util::path::to_lowercase(path);
  const NodeChange* carrying = nullptr;
  std::string carried_from;
  for (const NodeChange& change : moves) {
    if (change.action != change::FileAction::Move || !change.from_path ||
        change.from_path->lowercase() == change.path.lowercase())
      continue;
    const std::string from(change.from_path->lowercase());
    if (lower != from && !(lower.size() > from.size() && lower.starts_with(from) && lower[from.size()] == '/')) continue;
    if (!carrying || from.size() > carried_from.size()) {
      carrying = &change;
      carried_from = from;
    }
  }
  if (!carrying) return std::nullopt;
  return std::string(carrying->path.lowercase()) + lower.substr(carried_from.size());
}

// `path` of the staged state as the disk spells it once the abort has given the folders above
// it their spelling back: the deepest folder above it that the current revision holds, under
// the current revision's spelling, and the rest as the merge left it. The merge may bring the
// other side's spelling of a folder (one node whatever its case) and make folders of its own
// inside it, which the current revision lacks.
MergeTask<std::string> spelled_as_current(const ContextRef& repository, const std::shared_ptr<State>& current,
                                          std::string path) {
  using R = MergeResult<std::string>;
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    const std::string folder = path.substr(0, slash);
    auto finding = current->find_node_link(repository, folder);
    auto found = co_await std::move(finding);
    if (!found || found.value().is_invalid() || found.value().node == 0) continue;
    auto naming = current->node_path(repository, found.value().node);
    auto named = co_await std::move(naming);
    if (!named || named.value().size() != folder.size()) co_return R(std::move(path));
    co_return R(named.value() + path.substr(slash));
  }
  co_return R(std::move(path));
}

// Whether the working file at `path` holds the version `state` has there, bytes and mode: for
// the current revision, what the abort gives back there.
// Whether the working file at `path` holds `node`'s bytes and executable bit.
MergeTask<bool> disk_holds_node(const ContextRef& repository, const std::filesystem::path& root,
                                const std::string& path, const node::Node& node) {
  using R = MergeResult<bool>;
  const std::filesystem::path at = root / std::filesystem::path(path);
  std::uintmax_t size = 0;
  const std::filesystem::file_status kind = entry_status(at, false, &size);
  if (!std::filesystem::is_regular_file(kind) || size != node.size) co_return R(false);
  const bool executable = (kind.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
  if (executable != ((node.mode & 1) != 0)) co_return R(false);
  const std::optional<std::string> on_disk = working_bytes(at);
  if (!on_disk) co_return R(false);
  auto reading = stored_bytes(repository, node);
  auto read = co_await std::move(reading);
  if (!read) co_return R(Err(std::move(read).error()));
  co_return R(read.value() == *on_disk);
}

MergeTask<bool> holds_version_of(const ContextRef& repository, const std::shared_ptr<State>& state,
                                 const std::filesystem::path& root, const std::string& path) {
  using R = MergeResult<bool>;
  auto finding = file_at(repository, state, path);
  auto mine = co_await std::move(finding);
  if (!mine) co_return R(Err(std::move(mine).error()));
  if (!mine.value()) co_return R(false);
  auto comparing = disk_holds_node(repository, root, path, *mine.value());
  co_return co_await std::move(comparing);
}

// Whether either state holds a node at `path`, in any letter case; a lookup that fails counts as
// one that holds it (whatever stands there is then left where it is).
rt::Task<bool> held_by_either(ContextRef repository, std::shared_ptr<State> one, std::shared_ptr<State> other,
                              std::string path) {
  for (const std::shared_ptr<State>* state : {&one, &other}) {
    auto finding = (*state)->find_node_link(repository, path);
    auto found = co_await std::move(finding);
    if (!found) {
      if (found.error().template get<kinds::NodeNotFound>()) continue;
      co_return true;
    }
    if (!found.value().is_invalid() && found.value().node != 0) co_return true;
  }
  co_return false;
}

// Whether the folder at `path` on disk is the one `state` keeps there: a folder in `state`, and
// every file below it on disk one of `state`'s, holding its version. A file no state keeps there
// may be the user's, and so is anything else than a folder or a file.
MergeTask<bool> holds_folder_of(const ContextRef& repository, const std::shared_ptr<State>& state,
                                const std::filesystem::path& root, const std::string& path) {
  using R = MergeResult<bool>;
  if (!path_is_safe(path)) co_return R(false);
  const std::filesystem::path at = root / std::filesystem::path(path);
  if (!std::filesystem::is_directory(entry_status(at))) co_return R(false);
  auto finding = state->find_node_link(repository, path);
  auto found = co_await std::move(finding);
  if (!found || found.value().is_invalid() || found.value().node == 0 ||
      found.value().repository.bytes != repository->id().bytes)
    co_return R(false);
  auto reading = state->node(repository, found.value().node);
  auto read = co_await std::move(reading);
  if (!read) co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(read).error(), "reading merged node")));
  if (!read.value().is_directory()) co_return R(false);
  const auto below = entries_below(at);
  if (!below) co_return R(false);
  for (const auto& [relative, kind] : *below) {
    if (std::filesystem::is_directory(kind)) continue;
    if (!std::filesystem::is_regular_file(kind)) co_return R(false);
    // Named: the comparison keeps a reference to it until it is awaited.
    const std::string file = path + "/" + relative;
    auto comparing = holds_version_of(repository, state, root, file);
    auto compared = co_await std::move(comparing);
    if (!compared) co_return R(Err(std::move(compared).error()));
    if (!compared.value()) co_return R(false);
  }
  co_return R(true);
}

// Whether `path` is a side file ("~mine", "~theirs", "~base") beside one of `conflicts`.
bool is_side_file_of(const std::set<std::string>& conflicts, const std::string& path) {
  for (const std::string_view suffix : {"~mine", "~theirs", "~base"})
    if (path.size() > suffix.size() && path.ends_with(suffix) &&
        conflicts.contains(path.substr(0, path.size() - suffix.size())))
      return true;
  return false;
}

// Whether the folder at `folder` holds, at any depth, only files the merge left: files of the
// staged state under the spelling it gives them, and the side files beside its conflicts. The
// verification meets a side file as a file no state holds; it is the merge's, which the abort
// deletes (the check of side files tells one the user changed since). The files of the staged
// state there that hold no version the merge could have written go to `edited`.
MergeTask<bool> holds_only_the_merges(const ContextRef& repository, const std::shared_ptr<State>& staged,
                                      const std::filesystem::path& root, const std::string& folder,
                                      const std::set<std::string>& conflicts,
                                      const std::vector<std::shared_ptr<State>>& versions,
                                      const std::set<std::string>& merged_both_ways,
                                      std::vector<std::string>& edited) {
  using R = MergeResult<bool>;
  if (!path_is_safe(folder)) co_return R(false);
  const std::filesystem::path at = root / std::filesystem::path(folder);
  if (!std::filesystem::is_directory(entry_status(at))) co_return R(false);
  const auto below = entries_below(at);
  if (!below) co_return R(false);
  std::vector<std::string> files;
  for (const auto& [relative, kind] : *below) {
    if (std::filesystem::is_directory(kind)) continue;
    if (!std::filesystem::is_regular_file(kind)) co_return R(false);
    files.push_back(folder + "/" + relative);
  }
  for (const std::string& path : files) {
    if (is_side_file_of(conflicts, path)) continue;
    auto finding = file_at(repository, staged, path);
    auto found = co_await std::move(finding);
    if (!found) co_return R(Err(std::move(found).error()));
    if (!found.value()) co_return R(false);
    auto looking = staged->find_node_link(repository, path);
    auto looked = co_await std::move(looking);
    if (!looked || looked.value().is_invalid() || looked.value().node == 0) co_return R(false);
    auto naming = staged->node_path(repository, looked.value().node);
    auto named = co_await std::move(naming);
    if (!named || named.value() != path) co_return R(false);
    // A conflicted file's edit goes with the abort, as every conflicted path's does, and a file
    // merged from both sides is compared with what that merge gives elsewhere; any other file
    // must still hold a version the merge could have written there, or it is the user's.
    if (conflicts.contains(path) || merged_both_ways.contains(path)) continue;
    bool as_written = false;
    for (const std::shared_ptr<State>& version : versions) {
      if (!version) continue;
      auto comparing = holds_version_of(repository, version, root, path);
      auto compared = co_await std::move(comparing);
      if (!compared) co_return R(Err(std::move(compared).error()));
      if ((as_written = compared.value())) break;
    }
    if (!as_written) edited.push_back(path);
  }
  co_return R(edited.empty());
}

// Of the files the merge wrote, those whose working file no longer holds what the merge left
// there, which no state keeps for them: a file merged from both sides (`resolved`) held the text
// the three-way merge of the common ancestor's, the current revision's and the merged-in
// revision's versions gives; any other (`taken`) held one side's version, or that merge. A
// resolved path whose versions are not all files there, or whose text merge leaves conflicts (a
// conflict the user settles by hand), is left out, as is a taken one that neither side has:
// nothing tells what the merge wrote, unless the merge's record keeps the hash of the text it
// settled a conflict's file with (the versions met may stand where moves on both sides leave
// nothing to find them by). A file where the merge can only have written the current
// revision's bytes again is as the merge found it: an edit there is the user's to keep, as of any
// file the merge left alone, and goes to `untouched` instead. Not one of `sided`, conflicts a side
// was taken for: the merge met other versions there than the ones found here (the other side's
// own file at the name this side moved its file to), and the side taken since wrote the file.
MergeTask<std::vector<std::string>> edited_merged_files(ContextRef repository, std::shared_ptr<State> current,
                                                        std::shared_ptr<State> staged,
                                                        const std::vector<std::string>& resolved,
                                                        const std::vector<std::string>& taken,
                                                        const std::vector<std::string>& sided,
                                                        const std::vector<NodeChange>& changes,
                                                        std::shared_ptr<std::set<std::string>> untouched) {
  using R = MergeResult<std::vector<std::string>>;
  std::vector<std::string> edited;
  const Hash merged = merged_in(*staged, current->revision());
  if ((resolved.empty() && taken.empty()) || merged.is_zero()) co_return R(std::move(edited));
  auto root = repository->require_path();
  if (!root) co_return R(std::move(edited));
  auto opening = State::deserialize(repository, merged);
  auto theirs = co_await std::move(opening);
  if (!theirs) co_return R(std::move(edited));
  auto searching = find_ancestor_revision(repository, merged, current->revision(), drav_base::Hash());
  const drav_base::Hash base_revision = co_await std::move(searching);
  std::shared_ptr<State> base;
  if (!base_revision.is_zero()) {
    auto loading = State::deserialize(repository, base_revision);
    auto loaded = co_await std::move(loading);
    if (loaded) base = loaded.value();
  }
  auto recalling = load_merge_side_files(repository, *staged);
  const std::optional<SideFileRecord> record = co_await std::move(recalling);
  std::vector<std::pair<std::string, bool>> paths;
  for (const std::string& path : resolved) paths.emplace_back(path, true);
  for (const std::string& path : taken) paths.emplace_back(path, false);
  std::optional<std::unordered_map<drav_base::Context, PlacedFile>> by_context[3];  // built when first needed
  std::optional<std::vector<NodeChange>> from_base;  // the common ancestor to the current revision, when first needed
  for (const auto& [path, both] : paths) {
    // A conflict the merge left to the user (the versions written beside it, its text not
    // settled) holds what the user settled it with, given up with the merge as every conflict
    // is: the versions found here may tell of a merge that never took place there (moves on both
    // sides into its name, each side's file with its own versions elsewhere).
    if (both && record && left_to_the_user(*record, path) && std::find(sided.begin(), sided.end(), path) == sided.end())
      continue;
    // The base's, the current revision's and the merged-in revision's versions.
    const std::shared_ptr<State> states[3] = {base, current, theirs.value()};
    std::optional<std::string> bytes[3];
    // A file that one side moved, or that stands in a folder one side moved, is found at its
    // place in each revision: the current revision's place is where the abort moves it back to,
    // and where the current revision's file stands in the others its address's context tells.
    const std::string there = current_place(changes, path);
    std::optional<drav_base::Context> identity;
    // Where the common ancestor's version stands: the merged-in revision's version of the file is
    // the one at that place when the file's identity does not lead to it (the other side made
    // the file anew there), as the merge met the two there.
    std::optional<std::string> base_place;
    std::optional<std::string> met;  // the other side's file at that place, when another than by identity
    std::optional<std::uint16_t> modes[3], met_mode;
    // The versions of this side's file by its identity, where another file stands at its place
    // in the common ancestor or in the merged-in revision.
    std::optional<std::string> own[3];
    bool others_at_place[3] = {false, false, false};
    bool theirs_here = false;  // the other side's version stands at this place, not moved elsewhere
    // This side's version stands at this place (or where this side moved it from), not reached
    // only by the merged file's identity at another place.
    bool mine_here = false;
    std::optional<Hash> mine_hash;  // the hash of the current revision's version
    for (int side : {1, 0, 2}) {
      if (!states[side]) continue;
      std::optional<node::Node> version;
      std::vector<std::string> places{side == 1 ? there : path};
      if (there != path) places.push_back(side == 1 ? path : there);
      for (const std::string& place : places) {
        auto finding = file_at(repository, states[side], place);
        auto found = co_await std::move(finding);
        if (!found) co_return R(Err(std::move(found).error()));
        version = found.value();
        if (version) {
          if (side == 0) base_place = place;
          if (side == 1) mine_here = true;
          if (side == 2) theirs_here = true;
          break;
        }
      }
      // The change list may give this side's file back by another way than a move (a folder of
      // the file's own name taken away, the file written at its place): the merged file's
      // identity still tells where this side keeps it.
      if (!version && side == 1) {
        auto finding = file_at(repository, staged, path);
        auto found = co_await std::move(finding);
        if (!found) co_return R(Err(std::move(found).error()));
        if (found.value() && !found.value()->address.context.is_zero()) {
          auto indexing = files_by_context_once(repository, current, by_context[1]);
          auto index = co_await std::move(indexing);
          if (!index) co_return R(Err(std::move(index).error()));
          if (const auto found_at = index.value()->find(found.value()->address.context); found_at != index.value()->end()) {
            auto choosing = own_file_of(repository, current, staged, found_at->first, path, found_at->second);
            auto chosen = co_await std::move(choosing);
            if (!chosen) co_return R(Err(std::move(chosen).error()));
            version = chosen.value().node;
            mine_here = chosen.value().path == path || chosen.value().path == there;
          }
        }
      }
      if (!version && side != 1 && identity) {
        auto indexing = files_by_context_once(repository, states[side], by_context[side]);
        auto index = co_await std::move(indexing);
        if (!index) co_return R(Err(std::move(index).error()));
        if (const auto found_at = index.value()->find(*identity); found_at != index.value()->end()) {
          auto choosing = own_file_of(repository, states[side], staged, *identity, path, found_at->second);
          auto chosen = co_await std::move(choosing);
          if (!chosen) co_return R(Err(std::move(chosen).error()));
          const PlacedFile own = std::move(chosen).value();
          version = own.node;
          if (side == 0) base_place = own.path;
          if (side == 2 && (own.path == path || own.path == there)) theirs_here = true;
          // The other side may have moved the file away and made another at the common
          // ancestor's place, which the merge met there: either is what the merge wrote.
          if (side == 2 && base_place && *base_place != own.path) {
            auto finding = file_at(repository, states[side], *base_place);
            auto found = co_await std::move(finding);
            if (!found) co_return R(Err(std::move(found).error()));
            if (found.value()) {
              met_mode = found.value()->mode;
              auto reading = stored_bytes(repository, *found.value());
              auto read = co_await std::move(reading);
              if (!read) co_return R(Err(std::move(read).error()));
              met = std::move(read).value();
            }
          }
        }
      }
      if (!version && side == 2 && base_place) {
        auto finding = file_at(repository, states[side], *base_place);
        auto found = co_await std::move(finding);
        if (!found) co_return R(Err(std::move(found).error()));
        version = found.value();
        if (version) theirs_here = true;
      }
      if (!version) continue;
      if (side == 1) mine_hash = version->address.hash;
      if (side == 1 && !version->address.context.is_zero()) identity = version->address.context;
      // Another file at this place (this side moved that one away with the move call and this
      // file onto its place): the merge met this file's own versions where they stand.
      if (side != 1 && identity && !version->address.context.is_zero() && version->address.context != *identity) {
        others_at_place[side] = true;
        auto indexing = files_by_context_once(repository, states[side], by_context[side]);
        auto index = co_await std::move(indexing);
        if (!index) co_return R(Err(std::move(index).error()));
        if (const auto found_at = index.value()->find(*identity); found_at != index.value()->end()) {
          auto reading = stored_bytes(repository, found_at->second.node);
          auto read = co_await std::move(reading);
          if (!read) co_return R(Err(std::move(read).error()));
          own[side] = std::move(read).value();
        }
      }
      modes[side] = version->mode;
      auto reading = stored_bytes(repository, *version);
      auto read = co_await std::move(reading);
      if (!read) co_return R(Err(std::move(read).error()));
      bytes[side] = std::move(read).value();
    }
    // The merge follows a folder this side moved: the other side's file at the folder's place in
    // the common ancestor meets this side's file in the moved folder, whatever the file's own
    // identity says (both sides may have moved that file away and made another of its name).
    std::vector<std::string> followed;
    {
      std::optional<std::string> place;
      if (base) {
        if (!from_base) {
          auto diffing = state::diff_collect(repository, base, repository, current, std::nullopt, 2);
          auto diffed = co_await std::move(diffing);
          // Without the list the file's identity alone tells where the merge met it.
          from_base = diffed ? std::move(diffed).value() : std::vector<NodeChange>();
        }
        // The move since the common ancestor that carries the file: its own, or that of the
        // deepest folder above it.
        const NodeChange* carrying = nullptr;
        for (const NodeChange& change : *from_base) {
          if (change.action != change::FileAction::Move || !change.from_path) continue;
          const std::string_view to = change.path.as_str();
          if (there != to && !(there.size() > to.size() && there.starts_with(to) && there[to.size()] == '/')) continue;
          if (!carrying || to.size() > carrying->path.as_str().size()) carrying = &change;
        }
        if (carrying) place = std::string(carrying->from_path->as_str()) + there.substr(carrying->path.as_str().size());
      }
      if (place && *place != path && bytes[1]) {
        std::optional<std::string> met_there[3];
        for (int side : {0, 2}) {
          if (!states[side]) continue;
          auto finding = file_at(repository, states[side], *place);
          auto found = co_await std::move(finding);
          if (!found) co_return R(Err(std::move(found).error()));
          if (!found.value()) continue;
          auto reading = stored_bytes(repository, *found.value());
          auto read = co_await std::move(reading);
          if (!read) co_return R(Err(std::move(read).error()));
          met_there[side] = std::move(read).value();
        }
        if (met_there[0] && met_there[2]) {
          const auto merged = merge3_text_if_utf8(*met_there[0], *bytes[1], *met_there[2]);
          if (merged && !merged->conflicted()) followed.push_back(merged->text);
        }
        if (!both && met_there[2]) followed.push_back(*met_there[2]);
      }
    }
    // The merge may have brought another file than this side's into the name (the other side
    // moved its file there, into a folder it renamed in case, while this side's file of that name
    // went elsewhere there): the staged node's identity tells which, and that file's own versions
    // in each revision tell what the merge wrote, this side's edit of it carried along the move.
    std::optional<std::string> brought[3];
    if (identity) {
      auto finding = file_at(repository, staged, path);
      auto found = co_await std::move(finding);
      if (!found) co_return R(Err(std::move(found).error()));
      const std::optional<node::Node>& merged_node = found.value();
      if (merged_node && !merged_node->address.context.is_zero() && merged_node->address.context != *identity) {
        for (int side : {0, 1, 2}) {
          if (!states[side]) continue;
          auto indexing = files_by_context_once(repository, states[side], by_context[side]);
          auto index = co_await std::move(indexing);
          if (!index) co_return R(Err(std::move(index).error()));
          const auto found_at = index.value()->find(merged_node->address.context);
          if (found_at == index.value()->end()) continue;
          auto reading = stored_bytes(repository, found_at->second.node);
          auto read = co_await std::move(reading);
          if (!read) co_return R(Err(std::move(read).error()));
          brought[side] = std::move(read).value();
        }
      }
    }
    std::vector<std::string> left;
    // The other side moved this side's file away from where the common ancestor had it and put
    // a file of its own under that name: the file still standing here (its move held back) met
    // that other file at the name as one both sides added, and its own versions elsewhere tell
    // nothing of what the merge wrote here.
    const bool met_at_name = others_at_place[2] && !others_at_place[0] && base_place == path && there == path;
    // A file both sides added, which the common ancestor lacks, was merged from an empty one.
    if (both && !bytes[0] && !base_place) bytes[0] = std::string();
    const std::optional<std::string> merge_base = met_at_name ? std::optional<std::string>(std::string()) : bytes[0];
    for (const std::optional<std::string>* other : {&bytes[2], &met}) {
      if (!merge_base || !bytes[1] || !*other) continue;
      const auto merged = merge3_text_if_utf8(*merge_base, *bytes[1], **other);
      if (merged && !merged->conflicted()) left.push_back(merged->text);
    }
    if (own[2] && bytes[1] && !met_at_name) {
      const std::optional<std::string>& own_base = others_at_place[0] ? own[0] : bytes[0];
      if (own_base) {
        const auto merged = merge3_text_if_utf8(*own_base, *bytes[1], *own[2]);
        if (merged && !merged->conflicted()) left.push_back(merged->text);
      }
    }
    if (brought[0] && brought[1] && brought[2]) {
      const auto merged = merge3_text_if_utf8(*brought[0], *brought[1], *brought[2]);
      if (merged && !merged->conflicted()) left.push_back(merged->text);
    }
    if (!both) {
      if (bytes[1]) left.push_back(*bytes[1]);
      if (bytes[2]) left.push_back(*bytes[2]);
      if (met) left.push_back(*met);
      if (own[2] && !met_at_name) left.push_back(*own[2]);
      for (int side : {1, 2})
        if (brought[side]) left.push_back(*brought[side]);
    }
    // The hash of the text the merge settled the conflict with, where the versions found here
    // give nothing it could have written.
    std::optional<Hash> written;
    if (left.empty() && followed.empty()) {
      if (!both || !record || std::find(sided.begin(), sided.end(), path) != sided.end()) continue;
      const auto kept = record->settled.find(util::path::to_lowercase(path));
      if (kept == record->settled.end()) continue;
      written = kept->second;
    }
    // Gone: the change list's own check decides. No file any more (a folder or a link in place
    // of the merged file) is the user's work, which the abort would take away.
    const std::filesystem::path at = root.value() / std::filesystem::path(path);
    const std::filesystem::file_status kind = entry_status(at);
    if (!std::filesystem::exists(kind)) continue;
    if (!std::filesystem::is_regular_file(kind)) {
      edited.push_back(path);
      continue;
    }
    const std::optional<std::string> read_back = working_bytes(at);
    if (!read_back) continue;
    const std::string& on_disk = *read_back;
    // Nor its mode: the other side's mode of the file may have come with the merge. A file the
    // other side lacks was deleted by the merge, never left as it was, and so was one the other
    // side moved elsewhere (the merge took it from here, whatever a scan since made of the place).
    const auto mode_kept = [&](const std::optional<std::uint16_t>& mode) {
      return !mode || (*mode & 1) == (*modes[1] & 1);
    };
    // This side's file kept elsewhere (the two sides moved one file to two places) was not what
    // the merge found here: whatever stands here, the merge wrote.
    const bool as_found = bytes[1] && bytes[2] && theirs_here && mine_here && modes[1] && mode_kept(modes[2]) &&
                          mode_kept(met_mode) &&
                          std::all_of(left.begin(), left.end(), [&](const std::string& bytes_left) {
                            return bytes_left == *bytes[1];
                          }) &&
                          (!written || written == mine_hash);
    // This side's own version, which the abort gives back: whatever the merge meant to leave
    // there, nothing of the user's would be lost.
    const bool executable = (kind.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
    if (bytes[1] && modes[1] && on_disk == *bytes[1] && executable == ((*modes[1] & 1) != 0)) continue;
    if (written) {
      auto hashing = hash_side_file(repository, at);
      auto hashed = co_await std::move(hashing);
      if (!hashed) co_return R(Err(std::move(hashed).error()));
      if (hashed.value() == written) continue;
    }
    if (std::find(left.begin(), left.end(), on_disk) == left.end() &&
        std::find(followed.begin(), followed.end(), on_disk) == followed.end()) {
      if (as_found && untouched && std::find(sided.begin(), sided.end(), path) == sided.end())
        untouched->insert(path);
      else edited.push_back(path);
    }
  }
  co_return R(std::move(edited));
}

// Of the side files beside the conflicted files, those that no longer hold what the merge wrote
// there, which the abort would otherwise delete. With the merge's record of its side files,
// every side file is told apart by the hash of its bytes, under the staged spelling of the path
// and under the current revision's, where the abort deletes them too: one the record does not
// name was made by the user. Without it (a merge of an earlier release), the one told apart is
// the side file of the version the conflicted node keeps: "~mine" where that is the current
// revision's file, "~theirs" where this side had none there (its deletion, the other version
// beside it). Side files that are gone, or are no regular file, are left out.
MergeTask<std::vector<std::string>> edited_side_files(ContextRef repository, std::shared_ptr<State> current,
                                                      std::shared_ptr<State> staged,
                                                      const std::vector<std::string>& conflicts,
                                                      const std::vector<NodeChange>& changes) {
  using R = MergeResult<std::vector<std::string>>;
  std::vector<std::string> edited;
  auto root = repository->require_path();
  if (conflicts.empty() || !root) co_return R(std::move(edited));
  auto recalling = load_merge_side_files(repository, *staged);
  const std::optional<SideFileRecord> record = co_await std::move(recalling);
  if (record) {
    std::set<std::string> seen;
    for (const std::string& path : conflicts) {
      if (!path_is_safe(path)) continue;
      std::vector<std::string> spellings{path};
      auto finding = current->find_node_link(repository, path);
      auto found = co_await std::move(finding);
      if (found && !found.value().is_invalid() && found.value().node != 0) {
        auto naming = current->node_path(repository, found.value().node);
        auto named = co_await std::move(naming);
        if (named && named.value() != path && path_is_safe(named.value())) spellings.push_back(named.value());
      }
      for (const std::string& spelled : spellings) {
        for (const char* suffix : {"~mine", "~theirs", "~base"}) {
          const std::string side = spelled + suffix;
          if (!seen.insert(side).second) continue;
          auto hashing = hash_side_file(repository, root.value() / std::filesystem::path(side));
          auto hashed = co_await std::move(hashing);
          if (!hashed) co_return R(Err(std::move(hashed).error()));
          if (!hashed.value()) continue;
          const auto kept = record->files.find(util::path::to_lowercase(side));
          if (kept == record->files.end() || kept->second != *hashed.value()) edited.push_back(side);
        }
      }
    }
    co_return R(std::move(edited));
  }
  for (const std::string& path : conflicts) {
    if (!path_is_safe(path)) continue;
    auto finding = file_at(repository, staged, path);
    auto found = co_await std::move(finding);
    if (!found) co_return R(Err(std::move(found).error()));
    if (!found.value()) continue;
    const std::string there = current_place(changes, path);  // outlives the lookup's task
    auto finding_mine = file_at(repository, current, there);
    auto mine = co_await std::move(finding_mine);
    if (!mine) co_return R(Err(std::move(mine).error()));
    const char* suffix = "~theirs";
    if (mine.value()) {
      if (mine.value()->address.hash != found.value()->address.hash) continue;
      suffix = "~mine";
    }
    const std::string side = path + suffix;
    const std::filesystem::path at = root.value() / std::filesystem::path(side);
    if (!std::filesystem::is_regular_file(entry_status(at))) continue;
    const std::optional<std::string> read_back = working_bytes(at);
    if (!read_back) continue;
    const std::string& on_disk = *read_back;
    if (on_disk.size() == found.value()->size) {
      auto reading = stored_bytes(repository, *found.value());
      auto read = co_await std::move(reading);
      if (!read) co_return R(Err(std::move(read).error()));
      if (read.value() == on_disk) continue;
    }
    edited.push_back(side);
  }
  co_return R(std::move(edited));
}


// Of the folders the merge laid at a conflicted path whose staged node is a file (the other
// side's folder put in that name, this side's file waiting beside it as its "~mine"), or that
// taking the other side wrote there, also under that side's spelling of the name, where the
// current revision has no folder, the files below that hold nothing the merge wrote there: the
// abort takes such a folder away to give this side's file back, and the user's edit or new file
// in it would go with it. The merge wrote there the other side's files, found whatever the case
// of their names (one node whatever its case), or this side's version that the other side's
// move carried along, found by the file's identity; the side files beside the conflicts in it
// are the merge's too. Where the current revision keeps a folder at that path, the abort gives
// that folder back and takes nothing of the user's away with it.
MergeTask<std::vector<std::string>> edited_in_laid_folders(ContextRef repository, std::shared_ptr<State> current,
                                                           std::shared_ptr<State> staged,
                                                           const std::vector<std::string>& conflicts) {
  using R = MergeResult<std::vector<std::string>>;
  std::vector<std::string> edited;
  auto root = repository->require_path();
  const Hash merged = merged_in(*staged, current->revision());
  if (conflicts.empty() || !root || merged.is_zero()) co_return R(std::move(edited));
  const std::set<std::string> conflicted(conflicts.begin(), conflicts.end());
  std::shared_ptr<State> theirs;
  std::optional<std::unordered_map<drav_base::Context, PlacedFile>> mine_by_context;
  for (const std::string& conflict : conflicts) {
    if (!path_is_safe(conflict)) continue;
    // The folder stands where the merge laid it, or where taking the other side wrote it, under
    // that side's spelling of the name; the abort takes it away either way.
    std::string path = conflict;
    bool laid = false;
    if (std::filesystem::is_directory(entry_status(root.value() / std::filesystem::path(conflict)))) {
      auto finding = file_at(repository, staged, conflict);
      auto found = co_await std::move(finding);
      if (!found) co_return R(Err(std::move(found).error()));
      laid = found.value().has_value();
    }
    if (!laid) {
      auto seeking = folder_taken_from_theirs(repository, staged, root.value(), conflict);
      auto sought = co_await std::move(seeking);
      if (!sought) co_return R(Err(std::move(sought).error()));
      if (!sought.value() || !path_is_safe(*sought.value())) continue;
      path = *sought.value();
    }
    const std::filesystem::path at = root.value() / std::filesystem::path(path);
    auto looking = current->find_node_link(repository, conflict);
    auto looked = co_await std::move(looking);
    if (looked && !looked.value().is_invalid() && looked.value().node != 0 &&
        looked.value().repository.bytes == repository->id().bytes) {
      auto reading = current->node(repository, looked.value().node);
      auto read = co_await std::move(reading);
      if (!read) co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(read).error(), "reading current node")));
      if (read.value().is_directory()) continue;
    }
    const auto below = entries_below(at);
    if (!below) continue;
    if (!theirs) {
      auto opening = State::deserialize(repository, merged);
      auto opened = step(co_await std::move(opening), "deserializing merged state");
      if (!opened) co_return R(Err(std::move(opened).error()));
      theirs = opened.value();
    }
    for (const auto& [relative, kind] : *below) {
      if (std::filesystem::is_directory(kind)) continue;
      const std::string file = path + "/" + relative;
      if (is_side_file_of(conflicted, file)) continue;
      if (std::filesystem::is_regular_file(kind)) {
        auto comparing = holds_version_of(repository, theirs, root.value(), file);
        auto compared = co_await std::move(comparing);
        if (!compared) co_return R(Err(std::move(compared).error()));
        if (compared.value()) continue;
        auto finding_theirs = file_at(repository, theirs, file);
        auto theirs_file = co_await std::move(finding_theirs);
        if (!theirs_file) co_return R(Err(std::move(theirs_file).error()));
        if (theirs_file.value() && !theirs_file.value()->address.context.is_zero()) {
          auto indexing = files_by_context_once(repository, current, mine_by_context);
          auto index = co_await std::move(indexing);
          if (!index) co_return R(Err(std::move(index).error()));
          const auto mine = index.value()->find(theirs_file.value()->address.context);
          if (mine != index.value()->end()) {
            auto carried = disk_holds_node(repository, root.value(), file, mine->second.node);
            auto holds = co_await std::move(carried);
            if (!holds) co_return R(Err(std::move(holds).error()));
            if (holds.value()) continue;
          }
        }
      }
      edited.push_back(file);
    }
  }
  co_return R(std::move(edited));
}

// The files the staged state keeps below the folders at `respelled` (the merge's spelling of
// folders the abort gives their case back): the rename carries a folder with everything in it,
// and no change of the list names its files. Left out: the paths in `checked` (the list's own
// changes, conflicts and the files the merge wrote, each compared elsewhere) and the ones the
// merge carried as the user's (`carried`, lower-cased), work from before it.
struct RespelledFolderFiles {
  // No longer holding what the merge left: the user's edit since, which the rename would keep
  // under this side's spelling as an edit of this side's file.
  std::vector<std::string> edited;
  // Taken away since: nothing is carried back for them, and this side's version is written.
  std::vector<std::string> gone;
};

MergeTask<RespelledFolderFiles> files_in_respelled_folders(ContextRef repository, std::shared_ptr<State> staged,
                                                           std::shared_ptr<State> current, std::filesystem::path root,
                                                           std::vector<std::string> respelled,
                                                           std::vector<std::string> checked,
                                                           std::set<std::string> carried) {
  using R = MergeResult<RespelledFolderFiles>;
  std::vector<std::pair<std::string, node::Node>> kept;
  auto walking = each_node(repository, staged, [&](NamedChild& child, std::string&& path) {
    if (!child.record.is_file() || child.record.is_link() || child.record.node_flags().contains(NodeFlags::StagedDelete))
      return;
    if (!below_any(respelled, path) || below_any(checked, path) || carried.contains(util::path::to_lowercase(path)))
      return;
    kept.emplace_back(std::move(path), child.record);
  });
  if (auto walked = co_await std::move(walking); !walked) co_return R(Err(std::move(walked).error()));
  RespelledFolderFiles out;
  for (const auto& [path, node] : kept) {
    if (!path_is_safe(path)) continue;
    if (!std::filesystem::exists(entry_status(root / std::filesystem::path(path)))) {
      out.gone.push_back(path);
      continue;
    }
    auto comparing = disk_holds_node(repository, root, path, node);
    auto compared = co_await std::move(comparing);
    if (!compared) co_return R(Err(std::move(compared).error()));
    if (compared.value()) continue;
    // A file holding this side's version is what the abort gives back there: nothing of the
    // user's goes with it (a staged edit the user took back on disk, which a stage again leaves
    // marked staged, among others).
    auto holding = holds_version_of(repository, current, root, path);
    auto held = co_await std::move(holding);
    if (!held) co_return R(Err(std::move(held).error()));
    if (!held.value()) out.edited.push_back(path);
  }
  co_return R(std::move(out));
}

MergeTask<void> abort_steps(ContextRef repository, MergeType merge_type) {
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
  if (get_merge_type(*staged.value()) == MergeType::None && merge_type != MergeType::None) {
    // The abort asked again after one that failed once nothing was staged any more: finished.
    auto finishing = finish_landed_abort(repository, merge_type);
    auto finished = co_await std::move(finishing);
    if (!finished) co_return R(Err(std::move(finished).error()));
    if (finished.value()) co_return R();
  }
  auto validating = validate_merge_type(repository, staged.value(), merge_type);
  if (auto valid = co_await std::move(validating); !valid) co_return valid;
  auto loading_current = State::deserialize(repository, current_anchor.value().state);
  auto current = step(co_await std::move(loading_current), "deserializing current state");
  if (!current) co_return R(Err(std::move(current).error()));
  if (merge_type == MergeType::None) co_return R(Err(MergeError::internal("No merge is in progress")));
  // From here on the staged state is the one the merge left, without what scans recorded.
  auto viewing = as_the_merge_left_it(repository, staged_hash);
  auto viewed = co_await std::move(viewing);
  if (!viewed) co_return R(Err(std::move(viewed).error()));
  staged.value() = std::move(viewed).value();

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
  // A resolve taking one side cut short wrote that side's files at the paths it settles, and
  // took away the old places of the moves it completes, under a staged state that still holds
  // them as this side has them (a resolve of the user's settling only took those places away):
  // the merge is aborted as one stopped at its conflicts, and the files of this side's revision
  // that the tree lost meanwhile are written back with the rest.
  bool resolve_cut_short = false;
  std::optional<MergeRealization> resolving;
  // An abort cut short names in its record the files it was writing back that the user had
  // taken away: nothing else tells them from files the user took away after the cut.
  std::vector<std::string> given_back;
  if (!dry_run) {
    auto recalling = load_merge_realization(repository);
    const std::optional<MergeRealization> interrupted = co_await std::move(recalling);
    resolve_cut_short = interrupted && interrupted->taking != TakenSide::None;
    if (resolve_cut_short) resolving = interrupted;
    if (interrupted && interrupted->aborting) given_back = interrupted->given_back;
    // One stopped only before its own commit left the whole merge: it is aborted as one that
    // ended there.
    if (interrupted && !interrupted->committing && !resolve_cut_short) {
      cut_short = true;
      auto sorting = paths_changed_since_interrupted_merge(repository, *interrupted, touched);
      auto kept = co_await std::move(sorting);
      if (!kept) co_return R(Err(std::move(kept).error()));
      // A name is one path whatever its letter case: the user's file at this side's spelling
      // keeps the merge's file at the other side's spelling where it stands, which the abort
      // would otherwise rename over it.
      std::set<std::string> users;
      for (const std::string& path : kept.value()) users.insert(util::path::to_lowercase(path));
      const auto users_at = [&](std::string_view path) { return users.contains(util::path::to_lowercase(path)); };
      std::erase_if(changes.value(), [&](const NodeChange& change) {
        return users_at(change.path.as_str()) || (change.from_path && users_at(change.from_path->as_str()));
      });
      std::erase_if(listed.value().files, users_at);
      std::erase_if(listed.value().conflicts, users_at);
      std::erase_if(touched, users_at);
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
  auto untouched = std::make_shared<std::set<std::string>>();  // the user's edits of files the merge left as they were
  std::vector<std::string> users_in_place;  // the user's files where a folder of conflicts only stood
  std::vector<std::string> gone_from_respelled;  // the merge's files the user took away from a folder given its case back
  if (!cut_short) {
    auto unsettled = std::make_shared<std::vector<NodeChange>>();
    // A move back names the conflicted node by its staged place, where the file stands now. A
    // side taken for a conflicted file marks the folders above it with the conflict's marks too:
    // below such a folder, what the user staged during the merge (a node without the merge's
    // mark) and what the merge wrote without a conflict (its mark without the conflict's) are no
    // part of a conflict, and are checked as anywhere else, or the user's file or edit there
    // would go with the conflict unchecked.
    const auto conflict_bits =
        static_cast<std::uint16_t>(NodeFlags::StagedMergeConflict.bits() & ~NodeFlags::StagedMerge.bits());
    const std::unordered_set<std::string_view> conflict_paths(listed.value().conflicts.begin(),
                                                              listed.value().conflicts.end());
    const auto named = [&](const std::string_view path) { return conflict_paths.contains(path); };
    const auto conflicted = [&](const NodeChange& change) {
      if (change.from.holds_node() && change.from.flags.contains(NodeFlags::Staged) &&
          (change.from.flags.bits() & conflict_bits) == 0 && !named(change.path.as_str()) &&
          !(change.from_path && named(change.from_path->as_str())))
        return false;
      return below_any(listed.value().conflicts, change.path.as_str()) ||
             (change.from_path && below_any(listed.value().conflicts, change.from_path->as_str()));
    };
    const NodeFlags file_kinds = NodeFlags::File | NodeFlags::Link;
    const auto folder_taken_away = [&](const NodeChange& change) {
      return change.action == change::FileAction::Delete && change.from.holds_node() &&
             !change.from.flags.intersects(file_kinds);
    };
    // A folder the abort takes away whose files are all in conflict (the other side's place of
    // a conflict, a folder moved there and renamed here) holds nothing the merge settled: it goes
    // as its conflicts go, without a comparison, and what the user put in its place, which no
    // state holds, stays.
    const auto holds_only_conflicts = [&](const NodeChange& folder) {
      const std::string_view at = folder.path.as_str();
      bool any = false;
      for (const NodeChange& change : changes.value()) {
        const std::string_view path = change.path.as_str();
        if (!(path.size() > at.size() && path.starts_with(at) && path[at.size()] == '/')) continue;
        if (folder_taken_away(change)) continue;
        if (!conflicted(change)) return false;
        any = true;
      }
      return any;
    };
    for (const NodeChange& change : changes.value()) {
      if (conflicted(change)) continue;
      if (folder_taken_away(change) && holds_only_conflicts(change)) {
        const std::string path(change.path.as_str());
        const std::filesystem::file_status kind =
            entry_status(root.value() / std::filesystem::path(path));
        if (path_is_safe(path) && std::filesystem::exists(kind) && !std::filesystem::is_directory(kind))
          users_in_place.push_back(path);
        continue;
      }
      unsettled->push_back(change);
    }
    // Every path that holds the user's work is named in one refusal, whichever check finds it:
    // the user settles them in one go.
    std::vector<std::string> users_work;
    if (!unsettled->empty()) {
      auto options = std::make_shared<fs::SyncOptions>();
      options->local_work = std::make_shared<std::vector<std::string>>();
      auto verifying = fs::verify_filesystem_for_changes(unsettled, repository, operation, staged.value(), options);
      auto verified = co_await std::move(verifying);
      if (!verified) {
        if (!verified.error().get<kinds::LocalModifications>() || options->local_work->empty())
          co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(verified).error(),
                                                                    "verifying filesystem for abort")));
        users_work = std::move(*options->local_work);
        // A conflicted file inside a folder that the abort takes away or moves back (a folder
        // the merge made, or moved, above the conflict) is found by the folder's check; it is a
        // conflict still, whose edit goes with the abort as every conflicted file's does.
        const std::set<std::string> conflicted(listed.value().conflicts.begin(), listed.value().conflicts.end());
        std::erase_if(users_work, [&](const std::string& path) { return conflicted.contains(path); });
        // A folder the merge laid where the current revision has a file is refused for holding
        // files no state has: where those are only the side files beside the conflicts in it,
        // nothing there is the user's.
        // The versions a file there may hold as the merge wrote it: the staged one, the current
        // revision's, the merged-in revision's.
        std::vector<std::shared_ptr<State>> versions{staged.value(), current.value()};
        if (const Hash merged = merged_in(*staged.value(), current.value()->revision()); !merged.is_zero()) {
          auto opening = State::deserialize(repository, merged);
          auto opened = step(co_await std::move(opening), "deserializing merged state");
          if (!opened) co_return R(Err(std::move(opened).error()));
          versions.push_back(opened.value());
        }
        const std::set<std::string> merged_both_ways(listed.value().resolved.begin(), listed.value().resolved.end());
        std::vector<std::string> refused;
        for (std::string& path : users_work) {
          // The files the user edited there are named, where the check finds them; else the folder.
          std::vector<std::string> edited_there;
          auto looking = holds_only_the_merges(repository, staged.value(), root.value(), path, conflicted, versions,
                                               merged_both_ways, edited_there);
          auto looked = co_await std::move(looking);
          if (!looked) co_return R(Err(std::move(looked).error()));
          if (looked.value()) continue;
          if (edited_there.empty()) refused.push_back(std::move(path));
          else refused.insert(refused.end(), edited_there.begin(), edited_there.end());
        }
        users_work = std::move(refused);
      }
    }
    // A folder of the user's where the merge left a file that the abort moves back (a name
    // given back its case among them, which no check compares): the move would take the folder
    // and what the user put in it along, and writing the file there would then fail half way.
    for (const NodeChange& change : *unsettled) {
      if (change.action != change::FileAction::Move || !change.from_path ||
          !change.from.flags.intersects(NodeFlags::File | NodeFlags::Link))
        continue;
      const std::string from(change.from_path->as_str());
      if (!path_is_safe(from)) continue;
      if (!std::filesystem::is_directory(entry_status(root.value() / std::filesystem::path(from))))
        continue;
      if (std::find(users_work.begin(), users_work.end(), from) == users_work.end()) users_work.push_back(from);
    }
    // What the merge left in a folder the abort gives its case back goes back along with the
    // folder: the user's edit of it since refuses the abort as an edit of a file the merge moved
    // does.
    {
      std::vector<std::string> respelled, checked(listed.value().files);
      checked.insert(checked.end(), listed.value().conflicts.begin(), listed.value().conflicts.end());
      for (const NodeChange& change : changes.value()) {
        if (fs::renames_folder_in_case(change)) {
          respelled.emplace_back(change.from_path->as_str());
          continue;
        }
        checked.emplace_back(change.path.as_str());
        if (change.from_path) checked.emplace_back(change.from_path->as_str());
      }
      if (!respelled.empty()) {
        std::set<std::string> carried;
        auto loading = merge_carry::load(repository);
        if (const std::optional<merge_carry::MergeCarry> carry = co_await std::move(loading))
          for (const util::path::RelativePath& path : carry->paths) carried.insert(util::path::to_lowercase(path.as_str()));
        auto looking = files_in_respelled_folders(repository, staged.value(), current.value(), root.value(),
                                                  std::move(respelled), std::move(checked), std::move(carried));
        auto looked = co_await std::move(looking);
        if (!looked) co_return R(Err(std::move(looked).error()));
        for (std::string& path : looked.value().edited)
          if (std::find(users_work.begin(), users_work.end(), path) == users_work.end()) users_work.push_back(std::move(path));
        gone_from_respelled = std::move(looked.value().gone);
      }
    }
    // A folder the abort gives its case back, where something of the user's already stands under
    // that spelling beside it, on a disk that tells the two apart: the folder could not take its
    // spelling back, and the abort would leave the merge's spelling in the tree while reporting
    // success. Only the side files of the merge's conflicts, which the abort deletes first, are
    // no work of the user's there.
    {
      std::set<std::string> conflicts_lowered;
      for (const std::string& path : listed.value().conflicts) conflicts_lowered.insert(util::path::to_lowercase(path));
      const auto side_file = [&](const std::string& path) {
        for (const std::string_view suffix : {"~mine", "~theirs", "~base"})
          if (path.size() > suffix.size() && path.ends_with(suffix) &&
              conflicts_lowered.contains(util::path::to_lowercase(path.substr(0, path.size() - suffix.size()))))
            return true;
        return false;
      };
      const std::uint16_t file_kinds_bits = (NodeFlags::File | NodeFlags::Link).bits();
      for (const NodeChange& change : changes.value()) {
        if (change.action != change::FileAction::Move || !change.from_path || (change.to.flags.bits() & file_kinds_bits) != 0)
          continue;
        const std::string from(change.from_path->as_str()), to(change.path.as_str());
        if (from == to || change.from_path->lowercase() != change.path.lowercase() || !path_is_safe(from) ||
            !path_is_safe(to))
          continue;
        // Inside a folder the abort respells too, the user's entry stands now under the folder's
        // spelling on disk, the merge's, and comes into the way once that folder is respelled.
        std::vector<std::string> places = {to};
        const std::size_t from_slash = from.rfind('/'), to_slash = to.rfind('/');
        if (from_slash != std::string::npos && to_slash != std::string::npos &&
            from.compare(0, from_slash, to, 0, to_slash) != 0)
          places.push_back(from.substr(0, from_slash) + to.substr(to_slash));
        for (const std::string& place : places) {
          const std::filesystem::path there = root.value() / std::filesystem::path(place);
          const std::filesystem::file_status kind = entry_status(there);
          if (!std::filesystem::exists(kind) || same_entry(root.value() / std::filesystem::path(from), there)) continue;
          bool users = !std::filesystem::is_directory(kind);
          if (!users) {
            const auto below = entries_below(there);
            users = !below;
            for (std::size_t i = 0; !users && i < below->size(); ++i) {
              const auto& [relative, entry] = (*below)[i];
              if (std::filesystem::is_directory(entry)) continue;
              users = !std::filesystem::is_regular_file(entry) || !side_file(place + "/" + relative);
            }
          }
          // With the merge's spelling gone from the disk there is nothing to respell: the merge
          // left this side's folder where it stood, and a folder there under this side's
          // spelling, holding this side's files as it keeps them, is the one the abort gives back.
          const std::filesystem::path brought = root.value() / std::filesystem::path(from);
          if (users && place == to && std::filesystem::is_directory(kind) && !std::filesystem::exists(entry_status(brought))) {
            auto laying = holds_folder_of(repository, current.value(), root.value(), place);
            auto laid = co_await std::move(laying);
            if (!laid) co_return R(Err(std::move(laid).error()));
            users = !laid.value();
          }
          // A folder of the user's under this side's spelling is the folder's own place: the
          // merge's spelling joins it, the user's files staying where the user put them, unless
          // one of them stands where the folder brings an entry back (git too refuses over an
          // untracked file it would write over), which is then named.
          if (users && std::filesystem::is_directory(kind) && std::filesystem::is_directory(entry_status(brought))) {
            if (const auto met = entries_in_the_way(brought, there)) {
              users = false;
              for (const std::string& relative : *met) {
                const std::string entry = place + "/" + relative;
                if (!side_file(entry) && std::find(users_work.begin(), users_work.end(), entry) == users_work.end())
                  users_work.push_back(entry);
              }
            }
          }
          if (users && std::find(users_work.begin(), users_work.end(), place) == users_work.end())
            users_work.push_back(place);
        }
      }
    }
    // A file (or a link) of the user's in place of a folder the merge left, above a path the
    // abort takes back: the merge wrote into the folder, and the abort would go on around the
    // file as if the user had only deleted what the merge wrote. A move back takes its file from
    // the place the merge left it, which may lie in a folder the current revision has too.
    {
      std::set<std::string> seen;
      std::vector<std::string> taken_back;
      for (const NodeChange& change : *unsettled) {
        taken_back.emplace_back(change.path.as_str());
        if (change.action == change::FileAction::Move && change.from_path) taken_back.emplace_back(change.from_path->as_str());
      }
      for (const std::string& path : taken_back) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
          const std::string folder = path.substr(0, slash);
          if (!seen.insert(folder).second) continue;
          if (!path_is_safe(folder)) break;
          const std::filesystem::file_status kind =
              entry_status(root.value() / std::filesystem::path(folder));
          if (!std::filesystem::exists(kind)) break;
          if (std::filesystem::is_directory(kind)) continue;
          auto finding = staged.value()->find_node_link(repository, folder);
          auto found = co_await std::move(finding);
          if (!found || found.value().is_invalid() || found.value().node == 0 ||
              found.value().repository.bytes != repository->id().bytes)
            break;
          auto reading = staged.value()->node(repository, found.value().node);
          auto read = co_await std::move(reading);
          if (read && read.value().is_directory() &&
              std::find(users_work.begin(), users_work.end(), folder) == users_work.end())
            users_work.push_back(folder);
          break;
        }
      }
    }
    // A file the merge deleted holds, once anything stands at its path again, what the user put
    // there since: the abort would give the current revision's file back over it. Unless the
    // deletion is the other side's move of the file, or of a folder above it, into a conflict,
    // and the file there is this side's, byte for byte: the merge met the file's new place in
    // conflict and left this side's file where it stood, which is what the abort gives back. A
    // file this side made anew in a folder the other side moved has no identity of the other
    // side's to follow: the folder's move carried it.
    std::optional<std::unordered_map<drav_base::Context, PlacedFile>> theirs_by_context;
    std::optional<std::vector<NodeChange>> theirs_moves;  // the other side's since the common ancestor
    for (const std::string& path : listed.value().deleted) {
      if (below_any(listed.value().conflicts, path) || !path_is_safe(path)) continue;
      if (!std::filesystem::exists(entry_status(root.value() / std::filesystem::path(path)))) {
        // The abort gives the file back under this side's spelling of the folders above it, where
        // the merge brought the other side's (one node whatever its case). A disk that tells the
        // two spellings apart may hold the user's file there, beside the merge's folder: the
        // current revision's file would be written over it.
        auto spelling = spelled_as_current(repository, current.value(), path);
        auto spelled = co_await std::move(spelling);
        if (!spelled) co_return R(Err(std::move(spelled).error()));
        const std::string& back = spelled.value();
        if (back != path && path_is_safe(back) &&
            std::filesystem::exists(entry_status(root.value() / std::filesystem::path(back))) &&
            std::find(users_work.begin(), users_work.end(), back) == users_work.end())
          users_work.push_back(back);
        continue;
      }
      const Hash merged = merged_in(*staged.value(), current.value()->revision());
      if (!theirs_by_context && !merged.is_zero()) {
        auto opening = State::deserialize(repository, merged);
        if (auto theirs = co_await std::move(opening)) {
          auto indexing = files_by_context(repository, theirs.value());
          auto indexed = co_await std::move(indexing);
          if (!indexed) co_return R(Err(std::move(indexed).error()));
          theirs_by_context = std::move(indexed).value();
          // Without the common ancestor, or its comparison, the file's identity alone tells where
          // the merge took it: the check stays the stricter one, and refuses where it cannot tell.
          auto searching = find_ancestor_revision(repository, merged, current.value()->revision(), Hash());
          const Hash base_revision = co_await std::move(searching);
          if (!base_revision.is_zero()) {
            auto loading = State::deserialize(repository, base_revision);
            if (auto base = co_await std::move(loading)) {
              auto diffing = state::diff_collect(repository, base.value(), repository, theirs.value(), std::nullopt, 2);
              if (auto diffed = co_await std::move(diffing)) {
                theirs_moves.emplace();
                for (NodeChange& change : diffed.value())
                  if (change.action == change::FileAction::Move) theirs_moves->push_back(std::move(change));
              }
            }
          }
        }
      }
      if (theirs_moves) {
        const std::optional<std::string> to = carried_to(*theirs_moves, path);
        if (to && below_any_spelling(listed.value().conflicts, *to)) {
          auto comparing = holds_version_of(repository, current.value(), root.value(), path);
          auto compared = co_await std::move(comparing);
          if (!compared) co_return R(Err(std::move(compared).error()));
          if (compared.value()) continue;
        }
      }
      if (theirs_by_context) {
        auto finding = file_at(repository, staged.value(), path);
        auto found = co_await std::move(finding);
        if (!found) co_return R(Err(std::move(found).error()));
        if (found.value() && !found.value()->address.context.is_zero()) {
          const auto moved = theirs_by_context->find(found.value()->address.context);
          // Theirs spells the place as theirs does; the conflict is listed as the merge spells it.
          if (moved != theirs_by_context->end() && moved->second.path != path &&
              below_any_spelling(listed.value().conflicts, moved->second.path)) {
            auto comparing = holds_version_of(repository, current.value(), root.value(), path);
            auto compared = co_await std::move(comparing);
            if (!compared) co_return R(Err(std::move(compared).error()));
            if (compared.value()) continue;
          }
        }
      }
      // Nor where the merge put the other side's file in place of a folder above, under another
      // spelling of its name (one node whatever its case), and left this side's folder standing
      // beside it with this side's files: such a file that holds this side's version is as this
      // side left it.
      bool beside_respelled = false;
      for (std::size_t slash = path.find('/'); slash != std::string::npos && !beside_respelled;
           slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        const auto file = listed.value().standing_files.find(util::path::to_lowercase(folder));
        beside_respelled = file != listed.value().standing_files.end() && file->second != folder;
      }
      if (beside_respelled) {
        auto comparing = holds_version_of(repository, current.value(), root.value(), path);
        auto compared = co_await std::move(comparing);
        if (!compared) co_return R(Err(std::move(compared).error()));
        if (compared.value()) continue;
      }
      if (std::find(users_work.begin(), users_work.end(), path) == users_work.end()) users_work.push_back(path);
    }
    // A conflicted node that the merge took away from its place here (this side moved it, the
    // other side changed it where it was) goes back to a place the merge left empty: what stands
    // there now the user put there since, which the move back would write over.
    for (const NodeChange& change : changes.value()) {
      if (change.action != change::FileAction::Move || !change.from_path) continue;
      const std::string to(change.path.as_str());
      if (!below_any(listed.value().conflicts, change.from_path->as_str()) || below_any(listed.value().conflicts, to))
        continue;
      // A name given back its case is the same node's place, which the restore clears.
      if (change.path.lowercase() == change.from_path->lowercase() || !path_is_safe(to)) continue;
      if (!std::filesystem::exists(entry_status(root.value() / std::filesystem::path(to))))
        continue;
      auto finding = staged.value()->find_node_link(repository, to);
      auto found = co_await std::move(finding);
      // Unless the merge left a node of its own there, which the check above has compared; the
      // mark of a deletion is none.
      if (found && !found.value().is_invalid() && found.value().node != 0) {
        auto reading = staged.value()->node(repository, found.value().node);
        auto read = co_await std::move(reading);
        if (!read || !read.value().node_flags().contains(NodeFlags::StagedDelete)) continue;
      }
      if (std::find(users_work.begin(), users_work.end(), to) == users_work.end()) users_work.push_back(to);
    }
    // A file the merge wrote while its staged node kept the current version (text merged from
    // both sides, a version taken from the other side) holds bytes the check above cannot
    // compare: they are made again, and a file that no longer holds them is the user's. The
    // versions are those of a merge; a revert or cherry-pick takes its base elsewhere.
    std::vector<std::string> resolved, taken;
    if (merge_type == MergeType::Merge) {
      resolved = listed.value().resolved;
      std::set<std::string> changed;
      // A name given back its case starts from the staged spelling, whose node the check above
      // compared with the disk: the merge may have written there another file's bytes than the
      // ones the current revision keeps under the other spelling (a file moved onto the name of
      // one the other side deleted, in another case).
      for (const NodeChange& change : changes.value()) {
        changed.emplace(change.path.as_str());
        if (change.action == change::FileAction::Move && change.from_path &&
            change.from_path->lowercase() == change.path.lowercase())
          changed.emplace(change.from_path->as_str());
      }
      for (const std::string& path : listed.value().files) {
        if (below_any(listed.value().conflicts, path) || changed.contains(path)) continue;
        taken.push_back(path);
      }
    }
    auto comparing = edited_merged_files(repository, current.value(), staged.value(), resolved, taken,
                                         listed.value().sided, changes.value(), untouched);
    auto edited = co_await std::move(comparing);
    if (!edited) co_return R(Err(std::move(edited).error()));
    // The side files are the merge's to delete while they hold what it wrote; one the user
    // changed since holds the user's bytes, and refuses the abort as an edited file does.
    if (merge_type == MergeType::Merge) {
      auto sides = edited_side_files(repository, current.value(), staged.value(), listed.value().conflicts,
                                     changes.value());
      auto side_edits = co_await std::move(sides);
      if (!side_edits) co_return R(Err(std::move(side_edits).error()));
      edited.value().insert(edited.value().end(), side_edits.value().begin(), side_edits.value().end());
      auto laying = edited_in_laid_folders(repository, current.value(), staged.value(), listed.value().conflicts);
      auto laid_edits = co_await std::move(laying);
      if (!laid_edits) co_return R(Err(std::move(laid_edits).error()));
      for (std::string& path : laid_edits.value())
        if (std::find(edited.value().begin(), edited.value().end(), path) == edited.value().end() &&
            std::find(users_work.begin(), users_work.end(), path) == users_work.end())
          edited.value().push_back(std::move(path));
    }
    edited.value().insert(edited.value().begin(), users_work.begin(), users_work.end());
    if (merge_type == MergeType::Merge && !edited.value().empty()) {
      // A file that holds a side taken for it is the resolve's write, not the user's, and both
      // sides' versions are in their revisions: it goes back with the rest. The side is the one
      // a cut resolve's record names for its paths, and the mark a finished one left on the
      // file's staged node.
      const bool whole = resolving && (resolving->taken.empty() || std::find(resolving->taken.begin(),
                                                                             resolving->taken.end(), ".") !=
                                                                       resolving->taken.end());
      std::shared_ptr<State> theirs;
      std::vector<std::string> users;
      for (const std::string& path : edited.value()) {
        std::vector<TakenSide> sides;
        if (resolving && resolving->taking != TakenSide::Settled && (whole || below_any(resolving->taken, path)))
          sides.push_back(resolving->taking);
        auto finding = staged.value()->find_node_link(repository, path);
        auto found = co_await std::move(finding);
        if (found && !found.value().is_invalid() && found.value().node != 0) {
          auto reading = staged.value()->node(repository, found.value().node);
          auto read = co_await std::move(reading);
          if (read && read.value().node_flags().contains(NodeFlags::StagedMergeMine)) sides.push_back(TakenSide::Mine);
          if (read && read.value().node_flags().contains(NodeFlags::StagedMergeTheirs)) sides.push_back(TakenSide::Theirs);
        }
        // Whatever the marks say, an entry holding one side's version as its revision keeps it
        // is the merge's or the abort's to write there, and nothing of the user's goes with it:
        // a side taken for the whole copy gives back this side's folder where the merge wrote the
        // other side's file, and marks the files in it, not the folder; a file the merge wrote
        // that the user deleted and put back byte for byte, which a status scan in between took
        // for a new file of the user's, is the merge's again.
        for (const TakenSide side : {TakenSide::Mine, TakenSide::Theirs})
          if (std::find(sides.begin(), sides.end(), side) == sides.end()) sides.push_back(side);
        bool taken = false;
        for (const TakenSide side : sides) {
          if (side == TakenSide::Theirs && !theirs) {
            auto loading = State::deserialize(repository, staged.value()->parent_other());
            auto loaded = step(co_await std::move(loading), "deserializing merged state");
            if (!loaded) co_return R(Err(std::move(loaded).error()));
            theirs = loaded.value();
          }
          const std::shared_ptr<State>& version = side == TakenSide::Theirs ? theirs : current.value();
          auto comparing = holds_version_of(repository, version, root.value(), path);
          auto compared = co_await std::move(comparing);
          if (!compared) co_return R(Err(std::move(compared).error()));
          if ((taken = compared.value())) break;
          // The side taken may keep a folder where the merge wrote the other side's file (an
          // empty folder of this side's, which the merge took away without a conflict): the
          // resolve gave that folder back, and the folder as the side keeps it is no one's work.
          auto laying = holds_folder_of(repository, version, root.value(), path);
          auto laid = co_await std::move(laying);
          if (!laid) co_return R(Err(std::move(laid).error()));
          if ((taken = laid.value())) break;
        }
        if (!taken) users.push_back(path);
      }
      edited.value() = std::move(users);
    }
    if (!edited.value().empty()) {
      for (const std::string& path : edited.value())
        DRAV_LOG_ERROR(kTarget, "File has local changes: " + path);
      fs::report_local_modifications(edited.value());
      co_return R(Err(MergeError(kinds::LocalModifications{})));
    }
  }
  // Nothing of such a folder is left to take away: the user's file stands there instead.
  std::erase_if(changes.value(), [&](const NodeChange& change) { return below_any(users_in_place, change.path.as_str()); });
  // Written back under the current revision's spelling with the files the merge wrote, and
  // named in the record before the first write: the abort made again after a cut writes them
  // too, where it finds none standing in their place.
  if (!cut_short) given_back = gone_from_respelled;
  const std::set<std::string> writing_back(given_back.begin(), given_back.end());
  for (const std::string& path : given_back)
    if (std::find(listed.value().files.begin(), listed.value().files.end(), path) == listed.value().files.end())
      listed.value().files.push_back(path);
  // A resolve cut short may have written files back at their old places outside the paths it
  // settles (this side's files moved into a folder the other side taken lacks), which its record
  // names: no state holds them there, and nothing else here looks at them. Each that still holds
  // the version the resolve wrote, whole or in part, goes, with the folders it leaves empty that
  // neither state holds; one holding other bytes is the user's since, and stays. Durable before
  // the abort's own record takes the place of the resolve's, which alone names them.
  if (!dry_run && resolving && !resolving->given_back.empty() && resolving->taking != TakenSide::Settled) {
    std::shared_ptr<State> version = current.value();
    if (resolving->taking == TakenSide::Theirs) {
      auto loading = State::deserialize(repository, staged.value()->parent_other());
      auto loaded = step(co_await std::move(loading), "deserializing merged state");
      if (!loaded) co_return R(Err(std::move(loaded).error()));
      version = loaded.value();
    }
    bool removed_any = false;
    for (const std::string& path : resolving->given_back) {
      if (!path_is_safe(path)) continue;
      auto holding = held_by_either(repository, staged.value(), current.value(), path);
      if (co_await std::move(holding)) continue;
      // The side's file whole, or what a cut leaves of its write (empty, or written in part).
      if (!std::filesystem::is_regular_file(entry_status(root.value() / std::filesystem::path(path)))) continue;
      auto finding = file_at(repository, version, path);
      auto written = co_await std::move(finding);
      if (!written) co_return R(Err(std::move(written).error()));
      if (!written.value()) continue;
      auto looking = fs::holds_own_leftover(repository, operation, util::path::RelativePath::parse(path),
                                            {fs::PathVersion{*written.value(), std::nullopt}}, false);
      auto leftover = step(co_await std::move(looking), "comparing a file the resolve wrote back");
      if (!leftover) co_return R(Err(std::move(leftover).error()));
      if (!leftover.value()) continue;
      DRAV_LOG_DEBUG(kTarget, "Merge abort removes " + path + ", written back by the resolve cut short");
      if (drav_storage::local::file_io().unlink((root.value() / std::filesystem::path(path)).c_str()) != 0) continue;
      removed_any = true;
      for (std::string at = parent_of(path); !at.empty(); at = parent_of(at)) {
        auto holding_folder = held_by_either(repository, staged.value(), current.value(), at);
        if (co_await std::move(holding_folder)) break;
        if (drav_storage::local::file_io().rmdir((root.value() / std::filesystem::path(at)).c_str()) != 0) break;
      }
    }
    if (removed_any) {
      auto keeping = fs::make_working_tree_durable(repository);
      auto kept = step(co_await std::move(keeping), "realizing abort changes");
      if (!kept) co_return R(Err(std::move(kept).error()));
    }
  }
  if (!dry_run && !cut_short) {
    auto recording = record_abort_writes(repository, *staged.value(), merge_type, std::move(gone_from_respelled));
    if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  }
  if (!dry_run) {
    // A folder the other side renamed in case holds the conflicted paths under its spelling,
    // and their side files beside them: those go before the folder takes its own spelling back
    // (they would go with it), and so do side files left under the current revision's
    // spelling, with a folder of that spelling they leave empty, before the paths are written
    // into the folder.
    const std::filesystem::path& top = root.value();
    for (const std::string& path : listed.value().conflicts) {
      if (!path_is_safe(path)) continue;
      fs::unlink_merge_mine_theirs_base(top / std::filesystem::path(path));
      auto finding = current.value()->find_node_link(repository, path);
      auto found = co_await std::move(finding);
      if (!found || found.value().is_invalid() || found.value().node == 0) continue;
      auto naming = current.value()->node_path(repository, found.value().node);
      auto named = co_await std::move(naming);
      if (!named || named.value() == path || !path_is_safe(named.value())) continue;
      fs::unlink_merge_mine_theirs_base(top / std::filesystem::path(named.value()));
      std::filesystem::path spelled = std::filesystem::path(named.value()).parent_path();
      std::filesystem::path staged_spelling = std::filesystem::path(path).parent_path();
      while (!spelled.empty() && spelled != staged_spelling) {
        if (!remove_entry(top / spelled)) break;  // not empty, or not there
        spelled = spelled.parent_path();
        staged_spelling = staged_spelling.parent_path();
      }
    }
    // Outer folders first: a folder renamed in case inside another is found, once the outer one
    // has its spelling back, under that spelling.
    std::vector<std::size_t> order(changes.value().size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto from_size = [&](std::size_t i) {
      const NodeChange& change = changes.value()[i];
      return change.from_path ? change.from_path->as_str().size() : 0;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return from_size(a) < from_size(b); });
    std::vector<std::pair<std::string, std::string>> renamed_back;
    std::vector<char> done(changes.value().size(), 0);
    for (const std::size_t i : order) {
      const NodeChange& change = changes.value()[i];
      const std::uint16_t kinds = (NodeFlags::File | NodeFlags::Link).bits();
      if (change.action != change::FileAction::Move || !change.from_path || (change.to.flags.bits() & kinds) != 0) continue;
      std::string from(change.from_path->as_str());
      const std::string to(change.path.as_str());
      for (const auto& [old_spelling, new_spelling] : renamed_back) {
        if (from.size() > old_spelling.size() && from.starts_with(old_spelling) && from[old_spelling.size()] == '/')
          from = new_spelling + from.substr(old_spelling.size());
      }
      if (from == to || change.from_path->lowercase() != change.path.lowercase()) continue;
      if (!path_is_safe(from) || !path_is_safe(to)) continue;
      bool taken = std::filesystem::exists(entry_status(top / to, true)) && !same_entry(top / from, top / to);
      // Folders without a file in them under that spelling (what is left of the user's work
      // moved out of the tree, or of side files gone): the check above let them through as
      // nothing of the user's, and they give way to the folder taking its spelling back.
      if (taken && std::filesystem::is_directory(entry_status(top / to)) &&
          std::filesystem::is_directory(entry_status(top / from, true))) {
        const auto below = entries_below(top / to);
        const bool empty = below && std::all_of(below->begin(), below->end(), [](const auto& entry) {
          return std::filesystem::is_directory(entry.second);
        });
        if (empty && !util::fs::remove_folders_body(top / to)) taken = false;
      }
      // A folder of the user's under this side's spelling, which the check above let through
      // as nothing in the way: the merge's spelling joins it.
      if (taken && std::filesystem::is_directory(entry_status(top / to)) &&
          std::filesystem::is_directory(entry_status(top / from))) {
        const auto met = entries_in_the_way(top / from, top / to);
        if (met && met->empty()) {
          if (const std::error_code error = join_folders(top / from, top / to))
            co_return R(Err(MergeError::internal_with_context(drav_error_set::StringError{error.message()},
                                                              "Failed to join the folder " + from + " to " + to)));
          renamed_back.emplace_back(from, to);
          done[i] = 1;
          continue;
        }
      }
      if (taken || !std::filesystem::is_directory(entry_status(top / from, true))) continue;
      if (drav_storage::local::rename_path(top / from, top / to)) continue;
      // Recorded as the disk spelled it when renamed, outer folders already back: a path below
      // is spelled back one folder after another, each rename meeting it as the one before left
      // it.
      renamed_back.emplace_back(from, to);
      done[i] = 1;
    }
    // What else goes back (a file renamed in case in such a folder, a folder the other side
    // made in a file's place there) is found under the folder's spelling as it now is.
    const auto spelled_back = [&](const util::path::RelativePath& path) {
      std::string spelled(path.as_str());
      for (const auto& [old_spelling, new_spelling] : renamed_back) {
        if (spelled.size() > old_spelling.size() && spelled.starts_with(old_spelling) &&
            spelled[old_spelling.size()] == '/')
          spelled = new_spelling + spelled.substr(old_spelling.size());
      }
      return spelled == path.as_str() ? path : util::path::RelativePath::parse(spelled);
    };
    std::vector<NodeChange> left;
    left.reserve(changes.value().size());
    for (std::size_t i = 0; i < changes.value().size(); ++i) {
      if (done[i]) continue;
      NodeChange& change = changes.value()[i];
      change.path = spelled_back(change.path);
      if (change.from_path) change.from_path = spelled_back(*change.from_path);
      left.push_back(std::move(change));
    }
    changes.value() = std::move(left);
    for (const std::string& path : listed.value().conflicts) {
      if (!path_is_safe(path)) continue;
      // Under the spelling the folders above it have taken back: what the merge wrote at the
      // path is cleared there, not at a spelling the disk no longer has.
      const std::string at(spelled_back(util::path::RelativePath::parse(path)).as_str());
      if (resolve_cut_short) {
        auto spelling = spell_back_whole_path(repository, current.value(), root.value(), at);
        if (auto spelled = co_await std::move(spelling); !spelled) co_return spelled;
      }
      auto restoring = restore_whole_path(repository, current.value(), operation, progress, root.value(), at);
      auto restored = step(co_await std::move(restoring), "realizing abort changes");
      if (!restored) co_return R(Err(std::move(restored).error()));
      // The merged file that stood where the current revision has a folder went with the
      // restore, and the folder is written there: its deletion is done.
      if (std::filesystem::is_directory(entry_status(top / std::filesystem::path(at)))) {
        std::erase_if(changes.value(), [&](const NodeChange& change) {
          return change.action == change::FileAction::Delete && change.path.as_str() == at &&
                 change.from.flags.intersects(NodeFlags::File | NodeFlags::Link);
        });
      }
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
  if (!dry_run) {
    // A file that holds the current revision's version already, bytes and mode (one the merge
    // stopped before it wrote) is not written again: the write would change nothing, and it
    // fails in a folder that takes no writes, which may be what stopped the merge.
    std::vector<NodeChange> to_write;
    to_write.reserve(changes.value().size());
    for (NodeChange& change : changes.value()) {
      const std::string path(change.path.as_str());
      const bool writes = change.action == change::FileAction::Add || change.action == change::FileAction::Keep;
      if (writes && !change.mode && change.to.flags.intersects(NodeFlags::File) &&
          !change.to.flags.intersects(NodeFlags::Link) && path_is_safe(path)) {
        auto comparing = holds_version_of(repository, current.value(), root.value(), path);
        auto compared = co_await std::move(comparing);
        if (!compared) co_return R(Err(std::move(compared).error()));
        if (compared.value()) continue;
      }
      to_write.push_back(std::move(change));
    }
    changes.value() = std::move(to_write);
  }
  if (resolve_cut_short) {
    std::vector<std::string> kept;
    auto walking = each_node(repository, current.value(), [&kept](NamedChild& child, std::string&& path) {
      if (child.record.is_file() && !child.record.is_link()) kept.push_back(std::move(path));
    });
    if (auto walked = co_await std::move(walking); !walked) co_return walked;
    for (const std::string& path : kept) {
      if (!path_is_safe(path) || std::filesystem::exists(entry_status(root.value() / std::filesystem::path(path), true)))
        continue;
      auto holding = file_at(repository, staged.value(), path);
      auto held = co_await std::move(holding);
      if (!held) co_return R(Err(std::move(held).error()));
      if (!held.value() || held.value()->node_flags().contains(NodeFlags::StagedDelete)) continue;
      if (std::find(listed.value().files.begin(), listed.value().files.end(), path) == listed.value().files.end())
        listed.value().files.push_back(path);
    }
  }
  auto realizing = fs::realize_changes(nullptr, repository, operation,
                                       std::make_shared<const std::vector<NodeChange>>(std::move(changes).value()),
                                       progress, dry_run, false);
  auto realized = step(co_await std::move(realizing), "realizing abort changes");
  if (!realized) co_return R(Err(std::move(realized).error()));
  if (!dry_run) {
    for (const std::string& path : listed.value().files) {
      if (!path_is_safe(path) || untouched->contains(path)) continue;
      auto finding = current.value()->find_node_link(repository, path);
      auto found = co_await std::move(finding);
      if (!found || found.value().is_invalid() || found.value().node == 0) {
        remove_entry(root.value() / std::filesystem::path(path));
        // The folders that hold it may be back under the current revision's spelling, where
        // the merge brought the other side's rename of their case, also above a folder the
        // merge made.
        auto spelling = spelled_as_current(repository, current.value(), path);
        auto spelled = co_await std::move(spelling);
        if (!spelled) co_return R(Err(std::move(spelled).error()));
        if (spelled.value() != path && path_is_safe(spelled.value()))
          remove_entry(root.value() / std::filesystem::path(spelled.value()));
        continue;
      }
      auto reading = current.value()->node(repository, found.value().node);
      auto read = step(co_await std::move(reading), "realizing abort changes");
      if (!read) co_return R(Err(std::move(read).error()));
      if (!read.value().is_file()) {
        // A folder of the current revision under another spelling of the name (one node
        // whatever its case), beside which the merge wrote the other side's file under its own:
        // the file goes, while it holds what the merge wrote.
        auto naming = current.value()->node_path(repository, found.value().node);
        auto named = co_await std::move(naming);
        if (!named || named.value() == path) continue;
        auto comparing = holds_version_of(repository, staged.value(), root.value(), path);
        auto compared = co_await std::move(comparing);
        if (!compared) co_return R(Err(std::move(compared).error()));
        if (compared.value()) remove_entry(root.value() / std::filesystem::path(path));
        continue;
      }
      // Written under the current revision's spelling of the path, which a merge that renamed
      // it in case does not share.
      auto naming = current.value()->node_path(repository, found.value().node);
      auto named = co_await std::move(naming);
      const std::string spelled = named && path_is_safe(named.value()) ? named.value() : path;
      // The merge's own file under the spelling it brought goes: the folders above it have
      // their spelling back by now, the file's name has not.
      const std::size_t spelled_slash = spelled.rfind('/'), path_slash = path.rfind('/');
      const std::string brought = spelled.substr(0, spelled_slash == std::string::npos ? 0 : spelled_slash + 1) +
                                  path.substr(path_slash == std::string::npos ? 0 : path_slash + 1);
      if (brought != spelled && path_is_safe(brought)) {
        const std::filesystem::path there = root.value() / std::filesystem::path(brought);
        const std::filesystem::path here = root.value() / std::filesystem::path(spelled);
        if (!std::filesystem::exists(entry_status(here, true)) || !same_entry(there, here))
          remove_entry(there);
      }
      // A file given back that stands in its place already was written by the abort that was
      // cut, or made by the user since: either way it is not written over.
      if (writing_back.contains(path) && std::filesystem::exists(entry_status(root.value() / std::filesystem::path(spelled), true)))
        continue;
      // Nor is a file the merge left as the current revision has it.
      auto comparing = holds_version_of(repository, current.value(), root.value(), spelled);
      auto compared = co_await std::move(comparing);
      if (!compared) co_return R(Err(std::move(compared).error()));
      if (compared.value()) continue;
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
      // Under the spelling the folders above have taken back, where that differs.
      auto spelling = spelled_as_current(repository, current.value(), path);
      auto spelled = co_await std::move(spelling);
      if (!spelled) co_return R(Err(std::move(spelled).error()));
      const std::string respelled = path_is_safe(spelled.value()) ? spelled.value() : path;
      for (std::string at = path; !at.empty();) {
        auto finding = current.value()->find_node_link(repository, at);
        auto found = co_await std::move(finding);
        if (found && !found.value().is_invalid() && found.value().node != 0) break;
        int removed = drav_storage::local::file_io().rmdir((root.value() / std::filesystem::path(at)).c_str());
        if (removed == -ENOENT && respelled != path)
          removed = drav_storage::local::file_io().rmdir((root.value() / std::filesystem::path(respelled.substr(0, at.size()))).c_str());
        if (removed != 0 && removed != -ENOENT) break;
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
    // Should the flush below fail, the merge stays staged in memory as the disk may still hold
    // it: no later flush of this process lands the abort the call reported failed.
    const anchor::StoredAnchors before = anchor::stored_anchors_now(*working_copy);
    auto clearing = anchor::store_staged_anchor(*working_copy, Hash());
    (void)co_await std::move(clearing);
    // The paths the merge carried are dirty again on the restored tree.
    co_await merge_carry::restore_after_abort(repository);
    // The record of the writes goes only once the cleared anchor is durable: it lies in
    // another file of the store, and gone first it would leave the merge staged over the tree
    // given back, with no interruption told.
    auto dropping = clear_merge_side_files(repository);
    if (auto dropped = co_await std::move(dropping); !dropped) co_return dropped;
    auto flushing = repository->flush(true);
    if (auto flushed = step(co_await std::move(flushing), "recording merge abort"); !flushed) {
      if (auto put = anchor::put_back_anchors_now(*working_copy, before); !put.ok()) {
        DRAV_LOG_WARN(kTarget, "Failed to put back the staged anchor of the merge: " + put.error().message());
      }
      co_return flushed;
    }
    // What is left for the call's own write (the cache of file times) does not undo the abort.
    if (auto context = interface::try_execution_context()) context->mark_changes_recorded();
    // The abort stands once the cleared anchor is durable; a record left behind speaks of no
    // merge then (its reader passes over a record whose merge is no longer staged).
    auto forgetting = clear_merge_realization(repository);
    if (auto forgot = co_await std::move(forgetting); !forgot) {
      DRAV_LOG_WARN("drav_revision::branch::merge",
                    "The merge is aborted; its record stays until a later write: " + forgot.error().message());
    }
  }
  co_return R();
}

}  // namespace

MergeTask<void> merge_abort(ContextRef repository, MergeType merge_type) {
  auto aborting = abort_steps(repository, merge_type);
  auto aborted = co_await std::move(aborting);
  if (aborted) co_return aborted;
  // An abort that fails with a record standing (its own, once durable, says the tree is part
  // way back) says what status will say of it, and which call settles it.
  auto recalling = load_merge_realization(repository);
  const std::optional<MergeRealization> left = co_await std::move(recalling);
  if (!left) co_return aborted;
  co_return step(std::move(aborted), interrupted_merge_text(*left));
}

}  // namespace drav_revision::merge
