// A three-way comparison turned into a merge in progress: verified against the working tree
// before anything is written, then realized and staged into a fresh copy of the target state,
// which receives the merge's parents, kind and revision metadata and becomes the staged state.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/merge/apply.h"
#include "drav_revision/merge/events.h"
#include "drav_revision/merge/merge_carry.h"
#include "drav_revision/merge/realization_record.h"
#include "drav_revision/merge/side_file_record.h"
#include "drav_revision/realize/durable_tree.h"
#include "drav_revision/realize/leftovers.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/long_path.h"
#include "staged_spelling.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr const char* kTarget = "drav_revision::branch::merge";

template <class T, class E>
MergeResult<T> step(drav_base::Result<T, E>&& result, std::string_view context) {
  return drav_error_set::forward<MergeError>(std::move(result), context);
}

bool in_repository(const change::NodeChangeState& side, const drav_base::Context& id) {
  return side.repository && side.repository->id() == id;
}

// The kinds of a conflict's side, a link being neither.
bool is_plain_file(const change::NodeChangeState& side) {
  return side.holds_node() && side.flags.contains(node::NodeFlags::File) && !side.flags.intersects(node::NodeFlags::Link);
}
bool is_plain_folder(const change::NodeChangeState& side) {
  return side.holds_node() && !side.flags.intersects(node::NodeFlags::File) && !side.flags.intersects(node::NodeFlags::Link);
}

// Whether no other change touches a conflicted path, a file written beside one ("~theirs",
// "~base", "~mine") or a folder above or below one, compared without case: then the two
// kinds of writes cannot meet in the working tree.
bool apart(const std::vector<NodeChange>& changes, const std::vector<ConflictPair>& conflicts) {
  std::vector<std::string> taken;
  taken.reserve(conflicts.size() * 8);
  for (const ConflictPair& pair : conflicts) {
    for (const NodeChange* side : {&pair.first, &pair.second}) {
      for (const RelativePath* path : {&side->path, side->from_path ? &*side->from_path : nullptr}) {
        if (!path) continue;
        const std::string lower(path->lowercase());
        if (lower.empty()) return false;
        for (const char* suffix : {"", "~theirs", "~base", "~mine"}) taken.push_back(lower + suffix);
      }
    }
  }
  std::sort(taken.begin(), taken.end());
  const auto holds = [&taken](std::string_view path) {
    return std::binary_search(taken.begin(), taken.end(), path, [](std::string_view a, std::string_view b) { return a < b; });
  };
  for (const NodeChange& change : changes) {
    for (const RelativePath* path : {&change.path, change.from_path ? &*change.from_path : nullptr}) {
      if (!path) continue;
      const std::string lower(path->lowercase());
      if (lower.empty() || holds(lower)) return false;
      const std::string below = lower + "/";
      const auto under = std::lower_bound(taken.begin(), taken.end(), below);
      if (under != taken.end() && under->compare(0, below.size(), below) == 0) return false;
      for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
        if (holds(std::string_view(lower).substr(0, slash))) return false;
      }
    }
  }
  return true;
}

// The names beside the conflicted paths that a conflict's side files take ("~mine", "~theirs",
// "~base") and that something already holds. Whatever is there is the user's: the library's
// own side files go when a merge is committed or abandoned, and a conflict writes its side
// files over whatever has their names (or removes them once its text merges cleanly).
std::vector<std::string> side_names_in_use(const std::filesystem::path& root, const std::vector<ConflictPair>& conflicts) {
  std::vector<std::string> taken;
  for (const ConflictPair& pair : conflicts) {
    for (const RelativePath* path : {&pair.first.path, &pair.second.path}) {
      if (path->as_str().empty() || (path == &pair.second.path && path->as_str() == pair.first.path.as_str())) continue;
      for (const char* suffix : {"~mine", "~theirs", "~base"}) {
        const std::string name = std::string(path->as_str()) + suffix;
        struct stat present {};
        if (drav_storage::local::path_status((root / std::filesystem::path(name)).c_str(), &present, false) != 0) continue;
        // Said plainly: the entry may be a committed file, which "local modifications" alone
        // would not explain.
        interface::send_error_detail("The conflict at " + std::string(path->as_str()) + " writes its side file " + name +
                                     ", which is already there: move it away, then merge again");
        taken.push_back(name);
      }
    }
  }
  return taken;
}

// This side's change of a conflict at the path where this side holds it: the other side's rename
// in letter case (of the file, or of a folder above it) names the conflict by that side's
// spelling, where nothing stands on disk yet, and the look for the user's work there would miss
// the file the working tree holds under this side's spelling.
MergeTask<NodeChange> where_this_side_holds(NodeChange change) {
  using R = MergeResult<NodeChange>;
  if (change.from_path || !change.to.holds_node() || !change.to.state) co_return R(std::move(change));
  auto naming = change.to.state->node_path(change.to.repository, change.to.node);
  auto named = step(co_await std::move(naming), "verifying filesystem for conflict");
  if (!named) co_return R(Err(std::move(named).error()));
  if (named.value() == change.path.as_str() || util::path::to_lowercase(named.value()) != change.path.lowercase())
    co_return R(std::move(change));
  auto parsed = util::path::RelativePath::new_from_initial_path(named.value());
  if (parsed) change.path = std::move(parsed).value();
  co_return R(std::move(change));
}

// `path` with its leading components, `whole` ones or all but the last, spelled as `state`
// stores them: names are one node whatever their case, and a folder that the other side spells
// differently is the one the working tree holds. A folder in `renamed` (lower-cased) keeps the
// path's spelling, and the components below it are still respelled. A folder in `gone` is one
// the other side moved or deleted: by the time what the path names is written, the working
// tree's folder of that name is gone, so the respelling stops there. Where it stops so and
// `also` (the other side's state) holds a folder of that name, that folder is the one the merge
// puts in the working tree, and the staged state, which finds it by name whatever its case,
// holds the path in it: from there on, the components are spelled as `also` stores them.
MergeTask<RelativePath> spelled_as_in(ContextRef repository, const std::shared_ptr<State>& state,
                                      const RelativePath& path, bool whole, const std::set<std::string>& renamed,
                                      const std::set<std::string>& gone, std::shared_ptr<State> also = nullptr) {
  using R = MergeResult<RelativePath>;
  std::vector<std::string> parts;
  for (std::string_view rest = path.as_str(); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const std::size_t respelled = whole ? parts.size() : parts.size() - std::min<std::size_t>(parts.size(), 1);
  std::uint32_t at = 0;
  bool changed = false;
  bool missing = false;  // the walk stopped where `state` holds no folder of the name, or one going
  std::string lower;
  std::size_t i = 0;
  for (; i < respelled; ++i) {
    const std::string prefix = lower + (lower.empty() ? "" : "/") + util::path::to_lowercase(parts[i]);
    if (!renamed.contains(prefix) && gone.contains(prefix)) {
      missing = true;
      break;
    }
    auto finding = state->find_subnode(repository, at, drav_storage::hash::hash_string(parts[i]));
    auto found = co_await std::move(finding);
    if (!found || found.value() == node::INVALID) {
      missing = true;
      break;
    }
    // A file of that name here is what the change replaces, not a folder to follow.
    auto reading = state->node(repository, found.value());
    auto read = co_await std::move(reading);
    if (!read || read.value().is_file() || read.value().is_link()) break;
    lower += (lower.empty() ? "" : "/") + util::path::to_lowercase(parts[i]);
    if (renamed.contains(lower)) {
      at = found.value();
      continue;
    }
    auto naming = state->node_name_clone(repository, found.value());
    auto named = co_await std::move(naming);
    if (!named) break;
    if (named.value() != parts[i]) {
      parts[i] = named.value();
      changed = true;
    }
    at = found.value();
  }
  if (missing && also) {
    // The folders above, as they are named, lead to the other side's folder; its spelling and
    // that of the folders below it are the ones the merge writes.
    std::uint32_t there = 0;
    for (std::size_t k = 0; k < respelled; ++k) {
      auto finding = also->find_subnode(repository, there, drav_storage::hash::hash_string(parts[k]));
      auto found = co_await std::move(finding);
      if (!found || found.value() == node::INVALID) break;
      auto reading = also->node(repository, found.value());
      auto read = co_await std::move(reading);
      if (!read || read.value().is_file() || read.value().is_link()) break;
      there = found.value();
      if (k < i) continue;
      auto naming = also->node_name_clone(repository, found.value());
      auto named = co_await std::move(naming);
      if (!named) break;
      if (named.value() != parts[k]) {
        parts[k] = named.value();
        changed = true;
      }
    }
  }
  if (!changed) co_return R(path);
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  auto parsed = util::path::RelativePath::new_from_initial_path(joined);
  if (!parsed) co_return R(path);
  co_return R(std::move(parsed).value());
}

// The source's changes at the paths the working tree holds them under.
// The folders, lower-cased, that a change of the source renames in case only: the local
// side's renames are in the working tree already, and the target spells them.
std::set<std::string> renamed_in_case(const std::vector<NodeChange>& changes, const Hash& source) {
  std::set<std::string> renamed;
  for (const NodeChange& change : changes) {
    if (!change.to.state || change.to.state->revision() != source) continue;
    if (change.action == change::FileAction::Move && change.from_path &&
        change.from_path->as_str() != change.path.as_str() && change.from_path->lowercase() == change.path.lowercase())
      renamed.emplace(change.path.lowercase());
  }
  return renamed;
}

// The folders, lower-cased, that the source moved or (with `deleted`) deleted, other than by a
// rename in case.
std::set<std::string> gone_in_source(const std::vector<NodeChange>& changes, const Hash& source, bool deleted = true) {
  std::set<std::string> gone;
  for (const NodeChange& change : changes) {
    if (!change.to.state || change.to.state->revision() != source) continue;
    if (change.action == change::FileAction::Move && change.from_path) {
      if (change.from_path->lowercase() != change.path.lowercase()) gone.emplace(change.from_path->lowercase());
    } else if (deleted && change.action == change::FileAction::Delete && !change.to.holds_node()) {
      gone.emplace(change.path.lowercase());
    }
  }
  return gone;
}

// Where a move of the source's takes up the target's own version of the file (the target renamed
// it in case since the base, a rename the source had merged before it moved the file on), the
// working tree holds the file under the target's spelling of its name, which the base's old place
// misses on a disk that tells case apart: the rename would find nothing there, and the file would
// stay behind beside the moved one written anew. The old place with the target's spelling of the
// file's name, when it names the same place whatever the case; nothing otherwise.
MergeTask<std::optional<RelativePath>> own_spelling_of_moved_file(const ContextRef& repository,
                                                                   const std::shared_ptr<State>& target,
                                                                   const NodeChange& change) {
  using R = MergeResult<std::optional<RelativePath>>;
  if (change.action != change::FileAction::Move || !change.from_path || !target || !change.from.state ||
      change.from.state->revision() != target->revision() || !node::is_link_to_node(change.from.node) ||
      !in_repository(change.from, repository->id()) || !is_plain_file(change.from))
    co_return R(std::nullopt);
  auto naming = target->node_path(repository, change.from.node);
  auto named = step(co_await std::move(naming), "deserializing target state");
  if (!named) co_return R(Err(std::move(named).error()));
  // Only the file's own name is taken: the folders above it are spelled as the working tree holds
  // them once the merge's renames of folders are written, which the target does not know of.
  const RelativePath held = RelativePath::parse(named.value());
  if (held.lowercase() != change.from_path->lowercase() || held.name() == change.from_path->name())
    co_return R(std::nullopt);
  RelativePath respelled = *change.from_path;
  respelled.pop();
  co_return R(std::optional<RelativePath>(respelled.join(held.name())));
}

// A folder that one side renamed in case only (one of `renamed`) is spelled as the rename
// spells it, and so is everything below it: the rename is one of the changes the merge writes.
// With `also` (the source's state, for the two sides of a conflict), a folder on the way that
// the target lacks is spelled as the source holds it.
// A move's old place is read when the move is written, after the deletions: a folder the source
// deleted still stands then, holding the file that moves out of it (its deletion waits until it
// is emptied), so the old place keeps the working tree's spelling of it; a folder the source
// moved away (one of `moved_away`) is gone from there.
MergeTask<void> respell_source_changes(ContextRef repository, const std::shared_ptr<State>& target,
                                       const Hash& source, std::vector<NodeChange>& changes, bool all,
                                       const std::set<std::string>& renamed, const std::set<std::string>& gone,
                                       const std::set<std::string>& moved_away,
                                       std::shared_ptr<State> also = nullptr) {
  using R = MergeResult<void>;
  for (NodeChange& change : changes) {
    const bool from_source = change.to.state && change.to.state->revision() == source;
    // A move of the source's that carries the local version (the local side changed what the
    // source moved) is written by the merge as the source's moves are.
    const bool carried = change.action == change::FileAction::Move && change.from_path;
    if (!all && !from_source && !carried) continue;
    // Deletions are written before any move, where the working tree still spells the folders
    // as the local side does; in a conflict, the source's deletion names the path where the
    // local version stands once the source's renames are written.
    const std::set<std::string> none;
    const bool deleting = change.action == change::FileAction::Delete && !(all && from_source);
    const std::set<std::string>& kept = deleting ? none : renamed;
    const std::set<std::string>& away = deleting ? none : gone;
    const std::set<std::string>& left = deleting ? none : moved_away;
    auto spelling = spelled_as_in(repository, target, change.path, false, kept, away, also);
    auto spelled = co_await std::move(spelling);
    if (!spelled) co_return R(drav_base::Err(std::move(spelled).error()));
    change.path = std::move(spelled).value();
    if (change.from_path) {
      auto spelling_from = spelled_as_in(repository, target, *change.from_path, true, kept, left);
      auto spelled_from = co_await std::move(spelling_from);
      if (!spelled_from) co_return R(drav_base::Err(std::move(spelled_from).error()));
      change.from_path = std::move(spelled_from).value();
      auto naming = own_spelling_of_moved_file(repository, target, change);
      auto named = co_await std::move(naming);
      if (!named) co_return R(drav_base::Err(std::move(named).error()));
      if (named.value()) change.from_path = std::move(*named.value());
    }
  }
  co_return R();
}

// What the source adds or moves into a folder it adds goes where that folder's add goes. The
// folder's own path takes the working tree's spelling of the folders above it, while a path
// below it can keep the source's spelling where the working tree's folder of that name is one
// the source gave up (one node whatever its case, kept by this side's change in it): written
// apart so, the folder would stand empty beside the file in a name that differs only in case.
// A folder added in such a folder follows it too, and what is in it follows it as it goes: the
// shallower paths are taken first.
void follow_added_folders(std::vector<NodeChange>& changes, const Hash& source) {
  std::vector<std::size_t> order(changes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::ptrdiff_t> depths;
  depths.reserve(changes.size());
  for (const NodeChange& change : changes) depths.push_back(std::ranges::count(change.path.as_str(), '/'));
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return depths[i]; });
  std::unordered_map<std::string, std::string> added;  // lower-cased path -> path as written
  for (const std::size_t i : order) {
    NodeChange& change = changes[i];
    const bool from_source = change.to.state && change.to.state->revision() == source;
    // A move of the source's that carries this side's version of the file (this side changed
    // it where it stood) names this side's state, and goes into the source's folder all the same.
    const bool carried = change.action == change::FileAction::Move && change.from_path;
    if (change.action == change::FileAction::Delete || (!from_source && !carried)) continue;
    const std::string path(change.path.as_str());
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const auto folder = added.find(util::path::to_lowercase(std::string_view(path).substr(0, slash)));
      if (folder == added.end()) continue;
      if (std::string_view(folder->second) != std::string_view(path).substr(0, slash)) {
        auto parsed = util::path::RelativePath::new_from_initial_path(folder->second + path.substr(slash));
        if (parsed) change.path = std::move(parsed).value();
      }
      break;
    }
    if (from_source && change.action == change::FileAction::Add && is_plain_folder(change.to))
      added.emplace(change.path.lowercase(), change.path.as_str());
  }
}

// The changes as the working tree is to take them. A move of the other side's whose old place
// this side holds another file at (made anew there after this side gave the moved one up) leaves
// that file where it is: the staging kept it at its place, and the rename would carry it off
// under the moved node's name, out of the tree the merge records. The moved node is written anew
// at its new place instead. Another file is one of another identity (its address's context),
// unless it holds the moved version's bytes, as the staging tells them. Where the merge puts a
// folder in the old place (the other side moved the file into a folder of its own name), this
// side's file cannot stay there: the staging took it out for the folder, and the rename takes
// it away before the folder is made.
MergeTask<std::shared_ptr<const std::vector<NodeChange>>> keeping_own_files_at_old_places(
    std::shared_ptr<const std::vector<NodeChange>> changes, const std::shared_ptr<State>& target) {
  using R = MergeResult<std::shared_ptr<const std::vector<NodeChange>>>;
  std::shared_ptr<std::vector<NodeChange>> written;
  std::unordered_set<std::string_view> folders_made;
  for (const NodeChange& change : *changes) {
    if (change.action != change::FileAction::Delete && change.to.holds_node() &&
        !change.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link))
      folders_made.insert(change.path.lowercase());
  }
  for (std::size_t i = 0; i < changes->size(); ++i) {
    const NodeChange& change = (*changes)[i];
    if (change.action != change::FileAction::Move || !change.from_path || !target || !change.to.repository ||
        !change.to.flags.contains(node::NodeFlags::File) || change.to.flags.intersects(node::NodeFlags::Link) ||
        change.from_path->lowercase() == change.path.lowercase() ||
        folders_made.contains(change.from_path->lowercase()))
      continue;
    auto looking = target->find_relative_node_link(change.to.repository, std::string(change.from_path->as_str()), 0);
    auto looked = co_await std::move(looking);
    if (!looked || !node::is_link_to_node(looked.value().node) ||
        looked.value().repository.bytes != change.to.repository->id().bytes)
      continue;
    auto reading = target->node(change.to.repository, looked.value().node);
    auto read = step(co_await std::move(reading), "deserializing target state");
    if (!read) co_return R(Err(std::move(read).error()));
    const auto& there = read.value();
    if (!there.is_file() || there.is_link()) continue;
    const drav_base::Address& from = change.from.address;
    const bool same_bytes = there.address.hash == from.hash;
    const bool same_file = from.context.is_zero()
                               ? same_bytes
                               : there.address.context == from.context ||
                                     (same_bytes && (!from.hash.is_zero() || there.size == 0));
    if (same_file) continue;
    if (!written) written = std::make_shared<std::vector<NodeChange>>(*changes);
    NodeChange& added = (*written)[i];
    added.action = change::FileAction::Add;
    added.from = added.from.invalid_like();
    added.from_path.reset();
  }
  if (!written) co_return R(std::move(changes));
  co_return R(std::shared_ptr<const std::vector<NodeChange>>(std::move(written)));
}

// The non-conflict changes, then the conflicts, realized, and staged into `staged` when given.
MergeTask<void> realize_merge(std::shared_ptr<State> staged, ContextRef repository, fs::OperationRef operation,
                              std::shared_ptr<const std::vector<NodeChange>> changes, ConflictList conflicts,
                              std::shared_ptr<State> base, std::shared_ptr<State> source,
                              std::shared_ptr<State> target, fs::ProgressRef progress, MergeType merge_type,
                              bool state_only, fs::FileMergePlanRef plan = nullptr) {
  using R = MergeResult<void>;
  if (!staged && !state_only) {
    auto keeping = keeping_own_files_at_old_places(std::move(changes), target);
    auto kept = co_await std::move(keeping);
    if (!kept) co_return R(Err(std::move(kept).error()));
    changes = std::move(kept).value();
  }
  if (!staged && !state_only && !conflicts->empty() && apart(*changes, *conflicts)) {
    // Writing the working tree from a recorded merge, with the conflicted paths apart from the
    // other changes: the files merged in memory are written beside the others instead of after
    // them, so that their folders' writes overlap. The changes' failure is the one reported
    // first.
    auto changing = rt::spawn(rt::ObservedTask<fs::SyncResult<void>>(
        fs::realize_changes(nullptr, repository, operation, changes, progress, false, true)));
    auto realizing_conflicts = realize_conflicts(nullptr, repository, std::move(base), std::move(source),
                                                 std::move(target), std::move(conflicts), progress, merge_type,
                                                 false, std::move(plan));
    auto conflicts_realized = step(co_await std::move(realizing_conflicts), "realizing conflict changes");
    std::optional<fs::SyncResult<void>> changed;
    try {
      changed.emplace(co_await std::move(changing));
    } catch (const std::exception& e) {
      co_return R(Err(MergeError::internal(std::string("realizing non-conflict changes: ") + e.what())));
    }
    auto realized = step(std::move(*changed), "realizing non-conflict changes");
    if (!realized) co_return R(Err(std::move(realized).error()));
    if (!conflicts_realized) co_return R(Err(std::move(conflicts_realized).error()));
    DRAV_LOG_DEBUG(kTarget, "Realized non-conflict and conflict changes");
    co_return R();
  }
  auto realizing = fs::realize_changes(staged, repository, operation, changes, progress, state_only, true);
  auto realized = step(co_await std::move(realizing), "realizing non-conflict changes");
  if (!realized) co_return R(Err(std::move(realized).error()));
  DRAV_LOG_DEBUG(kTarget, "Realized non-conflict changes");
  auto realizing_conflicts = realize_conflicts(staged, repository, std::move(base), std::move(source),
                                               std::move(target), std::move(conflicts), std::move(progress),
                                               merge_type, state_only, std::move(plan));
  auto conflicts_realized = step(co_await std::move(realizing_conflicts), "realizing conflict changes");
  if (!conflicts_realized) co_return R(Err(std::move(conflicts_realized).error()));
  DRAV_LOG_DEBUG(kTarget, "Realized conflict changes");
  co_return R();
}

// A diff's changes and conflicts in path order, those of other repositories dropped (unless
// `repository` is a link's), and the three states it ran over.
struct SortedDiff {
  std::vector<NodeChange> changes;
  std::vector<ConflictPair> conflicts;
  std::shared_ptr<State> source, target, base;
};

// Whether every folder that `path` spells otherwise than `held` (the same path whatever its case)
// is one of `renamed`, the folders (lower-cased) that a move renames in case.
bool respelled_only_by(const RelativePath& held, const RelativePath& path, const std::set<std::string>& renamed) {
  const std::string_view a = held.as_str();
  const std::string_view b = path.as_str();
  std::size_t a_at = 0, b_at = 0;
  while (true) {
    const std::size_t a_end = a.find('/', a_at);
    const std::size_t b_end = b.find('/', b_at);
    // The last component is the node's own name, which the caller compares.
    if (a_end == std::string_view::npos || b_end == std::string_view::npos) return true;
    if (a.substr(a_at, a_end - a_at) != b.substr(b_at, b_end - b_at) &&
        !renamed.contains(std::string(RelativePath::parse(b.substr(0, b_end)).lowercase())))
      return false;
    a_at = a_end + 1;
    b_at = b_end + 1;
  }
}

// The changes that leave a path at a node the target already holds there, under the same
// spelling: the comparison of the target's side reports them (a file the target replaced by a
// folder, when the source changed a path of that name elsewhere, or what the target put in a
// place the source moved a file away from), but the working tree and the copy of the target the
// merge is staged into hold that node already. Written again, the deletion half of such a
// replacement would take the folder, and what is in it, away, and a file written again would be
// staged as the merge's result, which it is not: it is this side's as it stands. A move of
// this side's own (the other side changed the moved node where it stood before) has happened
// in the working tree already: realized again, it would rename whatever this side keeps at the
// old place onto the node.
MergeTask<void> drop_target_folders(std::vector<NodeChange>& changes, const ContextRef& repository,
                                    const std::shared_ptr<State>& target, const std::set<std::string>& renamed) {
  using R = MergeResult<void>;
  std::vector<char> own(changes.size(), 0);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const NodeChange& change = changes[i];
    if (change.action == change::FileAction::Delete && change.from.holds_node() &&
        !change.from.flags.intersects(node::NodeFlags::Link)) {
      // A deletion, by either side, of a node where the target now holds one of the other kind
      // (this side moved a folder away, or gave it up, and made a file of its name): that node
      // is this side's own, which the deletion never named, and a deletion by path, whatever the
      // spelling, would take it instead.
      auto finding = target->find_node_link(repository, std::string(change.path.as_str()));
      auto found = co_await std::move(finding);
      if (!found || found.value().is_invalid() || !node::is_link_to_node(found.value().node) ||
          found.value().repository.bytes != repository->id().bytes)
        continue;
      auto reading = target->node(repository, found.value().node);
      auto read = co_await std::move(reading);
      if (!read || read.value().is_link()) continue;
      // This side's own deletion, where this side has put a node of its own since (a folder of
      // the name in another case, one node whatever its case): the comparison of this side
      // found the deleted node gone, so what stands there is not it, and the deletion, written
      // by path, would take it out of the merged state while the working tree keeps it.
      const bool own_deletion = change.to.state && change.to.state->revision() == target->revision() &&
                                !change.to.holds_node();
      own[i] = own_deletion || read.value().is_file() != change.from.flags.contains(node::NodeFlags::File);
      continue;
    }
    if (!change.to.state || change.to.state->revision() != target->revision()) continue;
    if (!node::is_link_to_node(change.to.node) || !in_repository(change.to, repository->id())) continue;
    if (change.to.flags.intersects(node::NodeFlags::Link) || change.mode) continue;
    if (change.from_path && change.from_path->as_str() != change.path.as_str() && change.action != change::FileAction::Move)
      continue;
    auto naming = target->node_path(repository, change.to.node);
    auto named = co_await std::move(naming);
    if (!named) continue;
    const RelativePath held = RelativePath::parse(named.value());
    // A move of this side's that the other side's rename in case of a folder above it respells
    // is this side's too: the folder's own move writes the new spelling. Only that move: where
    // the other side deleted the folder and made one of the name in another case, nothing takes
    // the file along, and the move is what writes it there.
    const bool respelled_above = change.action == change::FileAction::Move && held.name() == change.path.name() &&
                                 held.lowercase() == change.path.lowercase() &&
                                 respelled_only_by(held, change.path, renamed);
    own[i] = held.as_str() == change.path.as_str() || respelled_above;
  }
  std::vector<NodeChange> kept;
  kept.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (!own[i]) kept.push_back(std::move(changes[i]));
  changes = std::move(kept);
  co_return R();
}

MergeTask<SortedDiff> sort_diff(DiffResult diff, const ContextRef& repository) {
  using R = MergeResult<SortedDiff>;
  change::sort_by_path(diff.changes);
  change::sort_conflict_by_path(diff.conflicts);
  if (!repository->is_link()) {
    const drav_base::Context id = repository->id();
    std::erase_if(diff.changes, [&](const NodeChange& change) { return !in_repository(change.to, id); });
    std::erase_if(diff.conflicts, [&](const ConflictPair& pair) {
      return !in_repository(pair.first.to, id) || !in_repository(pair.second.to, id);
    });
  }
  SortedDiff out{std::move(diff.changes), std::move(diff.conflicts), nullptr, nullptr, nullptr};
  auto loading_source = State::deserialize(repository, diff.summary.source);
  auto source = step(co_await std::move(loading_source), "deserializing diff source state");
  if (!source) co_return R(Err(std::move(source).error()));
  auto loading_target = State::deserialize(repository, diff.summary.target);
  auto target = step(co_await std::move(loading_target), "deserializing diff target state");
  if (!target) co_return R(Err(std::move(target).error()));
  auto loading_base = State::deserialize(repository, diff.summary.base);
  auto base = step(co_await std::move(loading_base), "deserializing diff base state");
  if (!base) co_return R(Err(std::move(base).error()));
  out.source = source.value();
  out.target = target.value();
  out.base = base.value();
  const std::set<std::string> renamed = renamed_in_case(out.changes, diff.summary.source);
  auto dropping = drop_target_folders(out.changes, repository, out.target, renamed);
  if (auto dropped = co_await std::move(dropping); !dropped) co_return R(Err(std::move(dropped).error()));
  const std::set<std::string> gone = gone_in_source(out.changes, diff.summary.source);
  const std::set<std::string> moved_away = gone_in_source(out.changes, diff.summary.source, false);
  auto respelling = respell_source_changes(repository, out.target, diff.summary.source, out.changes, false, renamed,
                                           gone, moved_away);
  if (auto respelled = co_await std::move(respelling); !respelled) co_return R(Err(std::move(respelled).error()));
  follow_added_folders(out.changes, diff.summary.source);
  // The names where a conflict keeps this side's file while the other side's move of it away
  // waits: another conflict's arrival there is laid out beside that file.
  std::set<std::string> kept_files;
  for (const ConflictPair& pair : out.conflicts)
    if (pair.second.to.holds_node() && pair.second.to.flags.contains(node::NodeFlags::File) &&
        pair.first.path.lowercase() != pair.second.path.lowercase())
      kept_files.emplace(pair.second.path.lowercase());
  for (ConflictPair& pair : out.conflicts) {
    // Both sides of a conflict are written at one path, the folders on the way spelled as the
    // working tree spells them.
    std::vector<NodeChange> sides{std::move(pair.first), std::move(pair.second)};
    auto respelling_pair =
        respell_source_changes(repository, out.target, diff.summary.source, sides, true, renamed, gone, moved_away,
                               out.source);
    if (auto respelled = co_await std::move(respelling_pair); !respelled) co_return R(Err(std::move(respelled).error()));
    // A side that deleted the file, at the name of a file kept there for another conflict: the
    // arrival is laid out beside the kept file, where the other side's version goes. Spelled as
    // the working tree spells the folders before the other side's renames in case, the deletion
    // would name that place apart, and the arrival would be written over the kept file.
    for (std::size_t gone_side = 0; gone_side < 2; ++gone_side) {
      NodeChange& deleting = sides[gone_side];
      const NodeChange& other = sides[1 - gone_side];
      if (deleting.action == change::FileAction::Delete && !deleting.to.holds_node() && other.to.holds_node() &&
          deleting.path.as_str() != other.path.as_str() && deleting.path.lowercase() == other.path.lowercase() &&
          kept_files.contains(std::string(other.path.lowercase())))
        deleting.path = other.path;
    }
    pair.first = std::move(sides[0]);
    pair.second = std::move(sides[1]);
  }
  change::sort_conflict_by_path(out.conflicts);
  change::sort_by_path(out.changes);
  co_return R(std::move(out));
}

// The recording pass over a copy of the target state, quietly: what the merge makes of each
// conflicted path, worked out from the stored versions alone.
MergeTask<fs::FileMergePlanRef> plan_from_store(const ContextRef& repository, const SortedDiff& diff,
                                                std::shared_ptr<const std::vector<NodeChange>> changes,
                                                ConflictList conflicts, MergeType merge_type) {
  using R = MergeResult<fs::FileMergePlanRef>;
  auto copying = State::deserialize(repository, diff.target->revision());
  auto copied = step(co_await std::move(copying), "deserializing target state for staging");
  if (!copied) co_return R(Err(std::move(copied).error()));
  auto plan = std::make_shared<fs::FileMergePlan>();
  plan->local_from_store = true;
  auto operation = fs::begin_working_copy_operation(repository);
  auto quiet = interface::context_ref(interface::ExecutionContext::make_default());
  auto realizing = rt::with_context(quiet, realize_merge(copied.value(), repository, operation, std::move(changes),
                                                         std::move(conflicts), diff.base, diff.source, diff.target,
                                                         std::make_shared<fs::SyncProgress>(), merge_type, true, plan));
  if (auto realized = co_await std::move(realizing); !realized) co_return R(Err(std::move(realized).error()));
  co_return R(std::move(plan));
}

}  // namespace

namespace {

// A recorded merge's comparison made again, with what the merge makes of each conflict.
struct PlannedDiff {
  SortedDiff sorted;
  std::shared_ptr<const std::vector<NodeChange>> changes;
  ConflictList conflicts;
  fs::FileMergePlanRef plan;
};

MergeTask<PlannedDiff> plan_again(DiffResult diff, const ContextRef& repository, MergeType merge_type) {
  using R = MergeResult<PlannedDiff>;
  auto sorting = sort_diff(std::move(diff), repository);
  auto sorted = co_await std::move(sorting);
  if (!sorted) co_return R(Err(std::move(sorted).error()));
  PlannedDiff out;
  out.changes = std::make_shared<const std::vector<NodeChange>>(std::move(sorted.value().changes));
  out.conflicts = std::make_shared<const std::vector<ConflictPair>>(std::move(sorted.value().conflicts));
  out.sorted = std::move(sorted).value();
  auto planning = plan_from_store(repository, out.sorted, out.changes, out.conflicts, merge_type);
  auto plan = co_await std::move(planning);
  if (!plan) co_return R(Err(std::move(plan).error()));
  out.plan = std::move(plan).value();
  co_return R(std::move(out));
}

// What one side of a change holds at its path: its stored file, a folder, or nothing to compare
// (a link, no node).
struct SideEntry {
  std::optional<fs::PathVersion> file;
  bool folder = false;
};

rt::Task<SideEntry> side_entry(const change::NodeChangeState& side) {
  SideEntry out;
  if (!side.holds_node() || !side.state) co_return out;
  auto reading = side.state->node(side.repository, side.node);
  auto read = co_await std::move(reading);
  if (!read || read.value().is_link()) co_return out;
  if (read.value().is_file()) out.file = fs::PathVersion{read.value(), std::nullopt};
  else out.folder = read.value().is_directory();
  co_return out;
}

// The version of a path one side of a change names: its stored file, or nothing to compare
// (a folder, a link, no node).
rt::Task<std::optional<fs::PathVersion>> side_version(const change::NodeChangeState& side) {
  auto reading = side_entry(side);
  co_return (co_await std::move(reading)).file;
}

// What a conflicted path may hold after the merge was cut short: the local version, the other
// side's or the base's (a side's file moved into the path, or not yet moved out of it), what the
// merge writes over the local file, and a folder where a side has one (this side's folder kept
// beside the other side's file, or the other side's laid out in the path).
struct ConflictLeftovers {
  std::vector<fs::PathVersion> versions;
  bool folder = false;
};

rt::Task<ConflictLeftovers> conflict_leftovers(const ConflictPair& pair, const fs::FileMergeOutcome& outcome) {
  ConflictLeftovers out;
  for (const change::NodeChangeState* side : {&pair.second.to, &pair.first.to, &pair.second.from, &pair.first.from}) {
    auto reading = side_entry(*side);
    SideEntry entry = co_await std::move(reading);
    if (entry.file) out.versions.push_back(std::move(*entry.file));
    out.folder = out.folder || entry.folder;
  }
  if (outcome.merged) out.versions.push_back(fs::PathVersion{std::nullopt, *outcome.merged});
  co_return out;
}

}  // namespace

MergeTask<DiffResult> diff_as_written(DiffResult diff, ContextRef repository) {
  using R = MergeResult<DiffResult>;
  const Diff3Summary summary = diff.summary;
  auto sorting = sort_diff(std::move(diff), repository);
  auto sorted = co_await std::move(sorting);
  if (!sorted) co_return R(Err(std::move(sorted).error()));
  co_return R(DiffResult{std::move(sorted.value().changes), std::move(sorted.value().conflicts), summary});
}

MergeTask<PathVersions> merge_path_versions(DiffResult diff, ContextRef repository, MergeType merge_type) {
  using R = MergeResult<PathVersions>;
  auto planning = plan_again(std::move(diff), repository, merge_type);
  auto planned = co_await std::move(planning);
  if (!planned) co_return R(Err(std::move(planned).error()));
  const PlannedDiff& merge = planned.value();
  PathVersions versions;
  for (const NodeChange& change : *merge.changes) {
    std::vector<fs::PathVersion>& at = versions[std::string(change.path.as_str())];
    for (const change::NodeChangeState* side : {&change.from, &change.to}) {
      auto reading = side_version(*side);
      if (auto version = co_await std::move(reading)) at.push_back(std::move(*version));
    }
  }
  for (std::size_t i = 0; i < merge.conflicts->size(); ++i) {
    auto listing = conflict_leftovers((*merge.conflicts)[i], merge.plan->outcomes[i]);
    std::vector<fs::PathVersion> more = (co_await std::move(listing)).versions;
    std::vector<fs::PathVersion>& at = versions[std::string((*merge.conflicts)[i].second.path.as_str())];
    at.insert(at.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  co_return R(std::move(versions));
}

MergeTask<commit::KeptFiles> finish_merge_writes(DiffResult diff, ContextRef repository, MergeType merge_type) {
  using R = MergeResult<commit::KeptFiles>;
  auto planning = plan_again(std::move(diff), repository, merge_type);
  auto planned = co_await std::move(planning);
  if (!planned) co_return R(Err(std::move(planned).error()));
  const PlannedDiff& merge = planned.value();
  auto operation = fs::begin_working_copy_operation(repository);
  // What the cut-short run left is the merge's own; what the user changed since is kept. A file
  // the user wrote at a move's new place still sees the moved file leave its old place. (One
  // at its old place may be this side's own edit, which neither version names: that move is
  // left to the check below.)
  auto sorting_moves = fs::moves_beside_the_users_files(merge.changes, repository, operation, false);
  auto moves = step(co_await std::move(sorting_moves), "verifying filesystem for change");
  if (!moves) co_return R(Err(std::move(moves).error()));
  auto checking = fs::changes_over_own_leftovers(std::move(moves).value(), repository, operation);
  auto checked = step(co_await std::move(checking), "verifying filesystem for change");
  if (!checked) co_return R(Err(std::move(checked).error()));
  // A file the merge writes that is kept as the user has it is committed with the merge's own
  // version, which the staged state names.
  commit::KeptFiles kept_files;
  {
    std::set<std::string> writing;
    for (const NodeChange& change : *checked.value()) writing.insert(std::string(change.path.lowercase()));
    for (const NodeChange& change : *merge.changes) {
      const bool writes_file = is_plain_file(change.to) && change.to.state;
      std::string lower(change.path.lowercase());
      if (writes_file && !writing.contains(lower)) kept_files.emplace(std::move(lower), std::nullopt);
    }
  }
  // The run cut short, or an abort of it cut short, may have left the temporary of the file it
  // was writing beside any path of the merge, also one this run deletes or finds in place.
  if (const auto root = repository->require_path()) {
    const auto unlink_beside = [&](const util::path::RelativePath& path) {
      if (auto checked_path = util::path::to_checked_absolute_path(path, root.value()))
        fs::unlink_merge_temporaries(checked_path.value());
    };
    for (const NodeChange& change : *merge.changes) {
      unlink_beside(change.path);
      if (change.from_path) unlink_beside(*change.from_path);
    }
    for (const ConflictPair& pair : *merge.conflicts) unlink_beside(pair.second.path);
  }
  auto kept = std::make_shared<std::vector<ConflictPair>>();
  auto kept_plan = std::make_shared<fs::FileMergePlan>();
  kept_plan->local_from_store = true;
  kept_plan->pass = fs::FileMergePlan::Pass::Write;
  for (std::size_t i = 0; i < merge.conflicts->size(); ++i) {
    const ConflictPair& pair = (*merge.conflicts)[i];
    auto listing = conflict_leftovers(pair, merge.plan->outcomes[i]);
    ConflictLeftovers leftovers = co_await std::move(listing);
    // A divergent move writes the other side's file at its own place as well.
    std::vector<RelativePath> places = {pair.second.path};
    if (pair.first.path.as_str() != pair.second.path.as_str()) places.push_back(pair.first.path);
    // The local file spelled as before a rename of case on the other side is renamed to the new
    // spelling and written over: bytes the user wrote at the old spelling since are theirs too.
    for (const bool folders_written : {false, true}) {
      auto placing = fs::local_file_place(pair.second, folders_written);
      auto placed = step(co_await std::move(placing), "verifying filesystem for conflict");
      if (!placed) co_return R(Err(std::move(placed).error()));
      const bool listed = std::any_of(places.begin(), places.end(), [&](const RelativePath& place) {
        return place.as_str() == placed.value().as_str();
      });
      if (!listed) places.push_back(std::move(placed).value());
    }
    bool own = true;
    for (const RelativePath& place : places) {
      auto looking = fs::holds_own_leftover(repository, operation, place, leftovers.versions, leftovers.folder);
      auto looked = step(co_await std::move(looking), "verifying filesystem for conflict");
      if (!looked) co_return R(Err(std::move(looked).error()));
      if (looked.value()) continue;
      own = false;
      DRAV_LOG_WARN(kTarget, "Keeping " + std::string(place.as_str()) +
                                 " as the user has it: it holds neither the merge's bytes nor either side's");
    }
    // Bytes the user wrote there since the cut are kept: a conflict stays at the path as it
    // stands, for the user to settle with the side files a conflict has beside it (those the cut
    // run had yet to write); both sides' changes merged cleanly are committed as merged.
    fs::FileMergeOutcome outcome = merge.plan->outcomes[i];
    if (!own && outcome.clean) {
      kept_files.emplace(std::string(pair.second.path.lowercase()), outcome.merged);
      continue;
    }
    outcome.sides_only = !own;
    kept->push_back(pair);
    kept_plan->outcomes.push_back(std::move(outcome));
  }
  auto realizing = realize_merge(nullptr, repository, operation, checked.value(), std::move(kept), merge.sorted.base,
                                 merge.sorted.source, merge.sorted.target, std::make_shared<fs::SyncProgress>(),
                                 merge_type, false, kept_plan);
  if (auto realized = co_await std::move(realizing); !realized) co_return R(Err(std::move(realized).error()));
  auto keeping = fs::make_working_tree_durable(repository);
  auto kept_durably = step(co_await std::move(keeping), "recording merge");
  if (!kept_durably) co_return R(Err(std::move(kept_durably).error()));
  co_return R(std::move(kept_files));
}

MergeTask<commit::KeptFiles> files_changed_since_written(DiffResult diff, ContextRef repository, MergeType merge_type) {
  using R = MergeResult<commit::KeptFiles>;
  auto planning = plan_again(std::move(diff), repository, merge_type);
  auto planned = co_await std::move(planning);
  if (!planned) co_return R(Err(std::move(planned).error()));
  const PlannedDiff& merge = planned.value();
  auto operation = fs::begin_working_copy_operation(repository);
  commit::KeptFiles kept;
  const auto keep = [&](const RelativePath& path, std::optional<std::string> merged) {
    DRAV_LOG_WARN(kTarget, "Keeping " + std::string(path.as_str()) +
                               " as the user has it: it no longer holds the merge's bytes, which the merge commits");
    kept.emplace(std::string(path.lowercase()), std::move(merged));
  };
  for (const NodeChange& change : *merge.changes) {
    if (!is_plain_file(change.to) || !change.to.state) continue;
    auto reading = side_version(change.to);
    std::optional<fs::PathVersion> version = co_await std::move(reading);
    if (!version) continue;
    auto looking = fs::holds_whole_version(repository, operation, change.path, {std::move(*version)});
    auto looked = step(co_await std::move(looking), "verifying filesystem for change");
    if (!looked) co_return R(Err(std::move(looked).error()));
    if (!looked.value()) keep(change.path, std::nullopt);
  }
  // A merge that got as far as its commit has no conflict left: each pair merged cleanly, a
  // text whose file holds the merged text, or a file that takes the incoming version whole.
  for (std::size_t i = 0; i < merge.conflicts->size(); ++i) {
    const fs::FileMergeOutcome& outcome = merge.plan->outcomes[i];
    if (!outcome.clean) continue;
    std::optional<fs::PathVersion> version;
    if (outcome.merged) {
      version = fs::PathVersion{std::nullopt, *outcome.merged};
    } else if (outcome.theirs_whole) {
      auto reading = side_version((*merge.conflicts)[i].first.to);
      version = co_await std::move(reading);
    }
    if (!version) continue;
    const RelativePath& path = (*merge.conflicts)[i].second.path;
    auto looking = fs::holds_whole_version(repository, operation, path, {std::move(*version)});
    auto looked = step(co_await std::move(looking), "verifying filesystem for conflict");
    if (!looked) co_return R(Err(std::move(looked).error()));
    if (!looked.value()) keep(path, outcome.merged);
  }
  co_return R(std::move(kept));
}

MergeTask<AppliedDiff> apply_diff(DiffResult diff, ContextRef repository, std::shared_ptr<State> current_state,
                                  drav_base::Context current_branch, MergeType merge_type, bool same_branch,
                                  RecordPreparation prepare, MergeRealization realization, WritesRecord written) {
  using R = MergeResult<AppliedDiff>;
  // A type that names no merge is refused before anything is read or written.
  if (merge_type == MergeType::None) co_return R(Err(MergeError::internal("Invalid merge type")));
  DRAV_LOG_DEBUG(kTarget, "Branch diff found " + std::to_string(diff.changes.size()) + " changes and " +
                              std::to_string(diff.conflicts.size()) + " conflicts");
  const bool link_context = repository->is_link();
  const Hash summary_target = diff.summary.target;
  auto sorting = sort_diff(std::move(diff), repository);
  auto sorted = co_await std::move(sorting);
  if (!sorted) co_return R(Err(std::move(sorted).error()));
  const MergeResult<std::shared_ptr<State>> source(sorted.value().source), target(sorted.value().target),
      base(sorted.value().base);
  diff.changes = std::move(sorted.value().changes);
  diff.conflicts = std::move(sorted.value().conflicts);
  diff.summary.target = summary_target;

  // Nothing the working tree holds beyond the current revision is overwritten: a path the
  // merge would write that has local changes stops it here, before anything is written. A
  // linked repository's merge writes only its staged state, and its paths are not the working
  // tree's: a file of the working copy at the same relative path is no local change of it.
  auto operation = fs::begin_working_copy_operation(repository);
  auto options = std::make_shared<fs::SyncOptions>();
  auto changes = std::make_shared<const std::vector<NodeChange>>(std::move(diff.changes));
  if (!link_context) {
    // The edits the working copy had recorded before this merge are carried through it.
    auto loading = merge_carry::carried_paths(repository, current_state);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return R(Err(std::move(loaded).error()));
    options->carried = std::move(loaded).value();
    auto verifying = fs::verify_filesystem_for_changes(changes, repository, operation, current_state, options);
    auto verified = step(co_await std::move(verifying), "verifying filesystem for change");
    if (!verified) co_return R(Err(std::move(verified).error()));
  }
  if (!link_context && !diff.conflicts.empty()) {
    auto targets = std::make_shared<std::vector<NodeChange>>();
    targets->reserve(diff.conflicts.size());
    for (const ConflictPair& pair : diff.conflicts) {
      auto placing = where_this_side_holds(pair.second);
      auto placed = co_await std::move(placing);
      if (!placed) co_return R(Err(std::move(placed).error()));
      targets->push_back(std::move(placed).value());
    }
    auto checking = fs::verify_filesystem_for_changes(targets, repository, operation, current_state, options);
    auto checked = step(co_await std::move(checking), "verifying filesystem for conflict");
    if (!checked) co_return R(Err(std::move(checked).error()));
    // A folder in conflict as a whole with the other side's file stays in the working tree
    // while the merge is in progress, but settling the conflict with the other side's file
    // takes it away, and with this side's folder writes its files back: the user's edits of
    // those files would be lost either way without a word, so they stop the merge as an edit
    // of a file it deletes does.
    std::vector<RelativePath> kept_whole;
    for (const ConflictPair& pair : diff.conflicts)
      if (is_plain_folder(pair.second.to) && is_plain_file(pair.first.to)) kept_whole.push_back(pair.second.path);
    if (!kept_whole.empty()) {
      auto looking =
          fs::verify_folders_kept_against_files(std::move(kept_whole), repository, operation, current_state, options);
      auto looked = step(co_await std::move(looking), "verifying filesystem for conflict");
      if (!looked) co_return R(Err(std::move(looked).error()));
    }
  }
  const bool dry_run = interface::execution_context()->options().realize_flag != 0;
  // A dry run refuses here too: it says what the merge would do, and the merge would stop.
  if (!link_context && !diff.conflicts.empty()) {
    auto root = repository->require_path();
    if (!root) co_return R(Err(MergeError(kinds::InvalidArguments{root.error()})));
    std::vector<std::string> taken = side_names_in_use(root.value(), diff.conflicts);
    if (!taken.empty()) {
      fs::report_local_modifications(std::move(taken));
      co_return R(Err(MergeError(kinds::LocalModifications{})));
    }
  }
  DRAV_LOG_DEBUG(kTarget, "File system verification complete");

  auto copying = State::deserialize(repository, diff.summary.target);
  auto copied = step(co_await std::move(copying), "deserializing target state for staging");
  if (!copied) co_return R(Err(std::move(copied).error()));
  const std::shared_ptr<State> staged = copied.value();

  auto progress = std::make_shared<fs::SyncProgress>();
  const bool state_only = dry_run || link_context;
  auto conflicts = std::make_shared<const std::vector<ConflictPair>>(std::move(diff.conflicts));
  // What the recording pass found for each conflicted path, for the pass that writes them.
  auto plan = std::make_shared<fs::FileMergePlan>();
  if (state_only) {
    // The conflicts are merged in memory here too: a merge that only works out the staged state
    // must not write side files into the working tree, where they would replace the user's own
    // files of those names.
    auto realizing = realize_merge(staged, repository, operation, changes, conflicts, base.value(), source.value(),
                                   target.value(), progress, merge_type, true, plan);
    if (auto realized = co_await std::move(realizing); !realized) co_return R(Err(std::move(realized).error()));
  } else {
    // The staged state first, without writing: it becomes the record of the merge before the
    // working tree changes. The conflicts are merged here, in memory, once. The caller hears
    // of each path once, when it is written below.
    auto quiet = interface::context_ref(interface::ExecutionContext::make_default());
    auto realizing = rt::with_context(quiet, realize_merge(staged, repository, operation, changes, conflicts,
                                                           base.value(), source.value(), target.value(),
                                                           std::make_shared<fs::SyncProgress>(), merge_type, true,
                                                           plan));
    if (auto realized = co_await std::move(realizing); !realized) co_return R(Err(std::move(realized).error()));
  }

  staged->set_revision_number(0);
  Hash own = target.value()->revision();
  Hash other = source.value()->revision();
  if (same_branch) std::swap(own, other);
  staged->set_parent_self(own);
  staged->set_parent_other(merge_type == MergeType::Merge ? other : Hash());

  // The target's own changes that the comparison let through keep the target's file metadata.
  auto metadata_merging =
      merge_metadata(repository, changes_taking_source_metadata(*changes, diff.summary.target), source.value(), staged);
  auto metadata_merged = step(co_await std::move(metadata_merging), "merging metadata");
  if (!metadata_merged) co_return R(Err(std::move(metadata_merged).error()));

  metadata::Metadata revision_metadata;
  if (!staged->metadata_hash().is_zero()) {
    auto reading = metadata::Metadata::deserialize(repository, staged->metadata_hash());
    auto read = step(co_await std::move(reading), "deserializing metadata");
    if (!read) co_return R(Err(std::move(read).error()));
    revision_metadata = std::move(read).value();
  }
  switch (merge_type) {
    case MergeType::Merge: revision_metadata.set_branch(current_branch); break;
    case MergeType::CherryPick: revision_metadata.set_hash("cherry-picked-from", other); break;
    default: revision_metadata.set_hash("reverted-from", base.value()->revision()); break;
  }
  auto writing_metadata = revision_metadata.serialize(repository);
  auto metadata_written = step(co_await std::move(writing_metadata), "serializing metadata");
  if (!metadata_written) co_return R(Err(std::move(metadata_written).error()));
  staged->set_metadata_hash(metadata_written.value());
  if (merge_type == MergeType::CherryPick) staged->set_cherry_pick();
  if (merge_type != MergeType::Merge && merge_type != MergeType::CherryPick) staged->set_revert();

  if (prepare && !dry_run) {
    auto preparing = prepare(staged);
    if (auto prepared = co_await std::move(preparing); !prepared) co_return R(Err(std::move(prepared).error()));
  }
  auto storing = staged->serialize(repository);
  auto stored = step(co_await std::move(storing), "serializing staged state");
  if (!stored) co_return R(Err(std::move(stored).error()));
  if (!dry_run) {
    auto* working_copy = repository->working_copy();
    if (!working_copy) co_return R(Err(MergeError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    // The record that the tree is being written, and the state it names, are durable before
    // the anchor that names the state is stored, and all of them before any file is written.
    // The record and the anchor lie in different files of the store, which one flush does not
    // make durable together: an anchor kept without its record would show the merge staged
    // over a tree that holds none of it, with no interruption told. A record kept without the
    // anchor speaks of no merge (see load_merge_realization), and the merge never began.
    if (!state_only) {
      realization.type = merge_type;
      realization.staged = stored.value();
      realization.target = staged->parent_self();
      realization.source = staged->parent_other();
      auto recording = store_merge_realization(repository, realization);
      if (auto recorded = co_await std::move(recording); !recorded) co_return R(Err(std::move(recorded).error()));
      // An earlier merge of the same two parents may have left its record of side files: this
      // merge writes its own.
      auto forgetting = clear_merge_side_files(repository);
      if (auto forgot = co_await std::move(forgetting); !forgot) co_return R(Err(std::move(forgot).error()));
      auto flushing = repository->flush(true);
      auto flushed = step(co_await std::move(flushing), "recording merge");
      if (!flushed) co_return R(Err(std::move(flushed).error()));
    }
    auto anchoring = anchor::store_staged_anchor(*working_copy, stored.value());
    auto anchored = step(co_await std::move(anchoring), "storing staged anchor");
    if (!anchored) co_return R(Err(std::move(anchored).error()));
    if (!state_only) {
      auto flushing = repository->flush(true);
      auto flushed = step(co_await std::move(flushing), "recording merge");
      if (!flushed) co_return R(Err(std::move(flushed).error()));
    }
  }

  if (!state_only) {
    // The working tree, as the record says: nothing is staged again (the recorded state holds
    // every path already) and the conflicts are written from what the recording pass merged.
    plan->pass = fs::FileMergePlan::Pass::Write;
    auto realizing = realize_merge(nullptr, repository, operation, changes, conflicts, base.value(), source.value(),
                                   target.value(), progress, merge_type, false, plan);
    if (auto realized = co_await std::move(realizing); !realized) co_return R(Err(std::move(realized).error()));
    auto keeping = fs::make_working_tree_durable(repository);
    if (auto kept = step(co_await std::move(keeping), "recording merge"); !kept) co_return R(Err(std::move(kept).error()));
    // What the side files hold, for the abort to tell them from the user's bytes; durable
    // before the record of the writes goes, so that a finished merge always has it.
    if (merge_type == MergeType::Merge) {
      auto noting = record_merge_side_files(repository, staged, *conflicts);
      if (auto noted = co_await std::move(noting); !noted) co_return R(Err(std::move(noted).error()));
    }
    if (written == WritesRecord::committing && !staged->is_conflict()) {
      // The merge's commit comes next: its record takes the place of this one at once. Cleared
      // in between, a stop there would leave the merge staged over its whole tree with nothing
      // told, and the commit that finishes it would take what the user wrote since for the
      // merge's own bytes.
      realization.committing = true;
      auto recording = store_merge_realization(repository, std::move(realization));
      if (auto recorded = co_await std::move(recording); !recorded) co_return R(Err(std::move(recorded).error()));
      auto flushing = repository->flush(true);
      auto flushed = step(co_await std::move(flushing), "recording merge");
      if (!flushed) co_return R(Err(std::move(flushed).error()));
    } else if (written != WritesRecord::kept) {
      auto clearing = clear_merge_realization(repository);
      if (auto cleared = co_await std::move(clearing); !cleared) co_return R(Err(std::move(cleared).error()));
    }
  }
  fs::send_progress_event(*progress);
  co_return R(AppliedDiff{std::move(conflicts), staged, std::move(progress), stored.value()});
}

MergeTask<void> validate_merge_type(ContextRef repository, std::shared_ptr<State> state, MergeType expected) {
  using R = MergeResult<void>;
  if (!state) {
    auto loading = State::deserialize_current_and_staged(repository);
    auto loaded = step(co_await std::move(loading), "deserializing staged state");
    if (!loaded) co_return R(Err(std::move(loaded).error()));
    state = loaded.value().staged ? loaded.value().staged : loaded.value().current;
  }
  const MergeType found = get_merge_type(*state);
  if (found == expected) co_return R();
  if (found == MergeType::None) co_return R(Err(MergeError::internal("No merge is in progress")));
  co_return R(Err(MergeError::internal("Invalid merge type")));
}

rt::Task<void> emit_conflict_events(const std::vector<ConflictPair>& conflicts, ContextRef repository,
                                    std::shared_ptr<State> staged, MergeType merge_type) {
  if (merge_type == MergeType::None) co_return;
  const std::uint32_t kind = merge_type == MergeType::Merge       ? DRAV_EVENT_BRANCH_MERGE_CONFLICT
                             : merge_type == MergeType::CherryPick ? 50u
                                                                   : DRAV_EVENT_REVERT_CONFLICT;
  std::set<std::uint32_t> told_nodes;
  std::set<std::string> told_paths;
  for (const ConflictPair& pair : conflicts) {
    std::string path(pair.first.path.as_str());
    // Two moves of one file whose incoming place lies below a file of this side: the conflict
    // was recorded at this side's place, which is where the user finds it.
    if (pair.first.path.as_str() != pair.second.path.as_str() && !pair.first.path.overlaps(pair.second.path.as_str())) {
      auto looking = fs::file_on_the_way(repository, staged, pair.first.path);
      if (auto looked = co_await std::move(looking); looked && looked.value()) path = std::string(pair.second.path.as_str());
    }
    // One name in two cases against this side's file: the conflict was recorded under this
    // side's spelling, the one the working tree holds.
    if (pair.first.path.as_str() != pair.second.path.as_str() &&
        pair.first.path.lowercase() == pair.second.path.lowercase() && pair.second.to.holds_node() &&
        pair.second.to.flags.contains(node::NodeFlags::File))
      path = std::string(pair.second.path.as_str());
    // Names are one node whatever their case: two conflicts whose paths differ only in case (a
    // file of this side's against the other side's arrival in its name in another case) are one
    // conflicted file, told once, as status and the refused commit name it.
    bool report = true;
    auto finding = find_spelled(repository, staged, RelativePath::parse(path));
    auto found = co_await std::move(finding);
    if (found && found.value().own && found.value().node != node::INVALID) {
      if (!told_nodes.insert(found.value().node).second) continue;
      path = std::string(found.value().path.as_str());
      auto reading = staged->node(repository, found.value().node);
      if (auto read = co_await std::move(reading)) {
        const std::uint16_t flags = read.value().flags;
        const std::uint16_t conflict = node::NodeFlags::StagedMergeConflict.bits();
        const std::uint16_t resolved = node::NodeFlags::StagedMergeResolved.bits();
        report = (flags & conflict) == conflict && (flags & resolved) != resolved;
      }
    }
    if (!report || !told_paths.insert(path).second) continue;
    DravMergeConflictEventData data{};
    data.path = interface::string_from(path);
    interface::send_event(interface::Event::make(kind, data));
  }
}

}  // namespace drav_revision::merge
