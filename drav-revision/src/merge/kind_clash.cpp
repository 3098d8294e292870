#include "kind_clash.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "drav_base/log/log.h"

namespace drav_revision::merge {

namespace {

using change::FileAction;
using change::Flags;
using change::NodeChangeState;
using drav_base::Err;
using node::NodeFlags;
using state::StateResult;

constexpr const char* kTarget = "drav_revision::revision";

enum class Kind { None, File, Folder, Link };

Kind kind_of(const NodeChangeState& side) {
  if (!side.holds_node()) return Kind::None;
  if (side.flags.contains(NodeFlags::Link)) return Kind::Link;
  return side.flags.contains(NodeFlags::File) ? Kind::File : Kind::Folder;
}

bool changes_kind(const NodeChange& change) {
  const Kind from = kind_of(change.from);
  const Kind to = kind_of(change.to);
  return (from == Kind::File && to == Kind::Folder) || (from == Kind::Folder && to == Kind::File);
}

// Names are one node whatever their case, so paths are compared lower-cased: a side that
// respelled the path still changed the same node.
bool at_or_below(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}
bool at_or_below(const RelativePath& path, std::string_view root) { return at_or_below(path.lowercase(), root); }

// What one side did at and below a path.
struct SideAtPath {
  // The change at the path itself that leaves its final node: one that arrives at a node
  // rather than the deletion half of a replacement; the deletion when there is nothing else.
  const NodeChange* at = nullptr;
  bool touched = false;
};

SideAtPath side_at(const std::vector<NodeChange>& changes, std::string_view root) {
  SideAtPath out;
  for (const NodeChange& change : changes) {
    if (!at_or_below(change.path, root)) continue;
    out.touched = true;
    if (change.path.lowercase() != root) continue;
    if (!out.at || (out.at->action == FileAction::Delete && change.action != FileAction::Delete)) out.at = &change;
  }
  return out;
}

bool replaces(const std::vector<NodeChange>& changes, std::string_view root) {
  return std::any_of(changes.begin(), changes.end(),
                     [&](const NodeChange& c) { return c.path.lowercase() == root && changes_kind(c); });
}

bool removes(const NodeChange& change) { return change.action == FileAction::Delete && !change.to.holds_node(); }

// Whether a change puts a node at a path where the base had none: an addition, or a move there
// from another place (a rename of case only stays where it was).
bool arrives(const NodeChange& change) {
  if (change.action == FileAction::Add) return true;
  return change.action == FileAction::Move && change.from_path && change.from_path->lowercase() != change.path.lowercase();
}

// Whether all a side did at and below a path is take away what the base had there.
bool only_removes(const std::vector<NodeChange>& changes, std::string_view root) {
  return std::all_of(changes.begin(), changes.end(),
                     [&](const NodeChange& c) { return !at_or_below(c.path, root) || removes(c); });
}

// Whether a conflict is of one file whose source version lies outside `root` and whose target
// version lies below it: a file moved two ways (by the source out of `root`, by the target to a
// path below it, also one that spells the old path in another case: the folder moved away and
// back under a name in another case), one the source moved out that the target changed where it
// was, or one the target moved in that the source changed where it was. The target's copy stays
// in the folder the path keeps either way, and the source's where the source has it.
bool moved_out_of_kept_node(const ConflictPair& pair, std::string_view root) {
  const NodeChange& theirs = pair.first;
  const NodeChange& mine = pair.second;
  const bool one_file = moved_from_one_place(theirs, mine) ||
                        (theirs.from.holds_node() && mine.from.holds_node() && theirs.from.node == mine.from.node);
  return one_file && !at_or_below(theirs.path, root) && at_or_below(mine.path, root) && mine.path.lowercase() != root;
}

// The changes at and below `root`, where a conflict of the path lays out both versions, are
// held back with it. A file the source moved in from outside the path is held so too, and stays
// where the target has it: the source's deletion of a folder that the move emptied goes as well,
// or it would take the file away from the tree while the staged state still holds it there.
void hold_changes_at(std::vector<NodeChange>& changes, std::string_view root, const std::shared_ptr<State>& source) {
  std::vector<std::string> left_in_place;
  for (const NodeChange& c : changes)
    if (c.action == FileAction::Move && c.to.state == source && c.from_path && at_or_below(c.path, root) &&
        !at_or_below(*c.from_path, root))
      left_in_place.emplace_back(c.from_path->lowercase());
  std::erase_if(changes, [&](const NodeChange& c) {
    if (at_or_below(c.path, root)) return true;
    if (c.action != FileAction::Delete || c.to.holds_node() || c.to.state != source || kind_of(c.from) != Kind::Folder)
      return false;
    return std::any_of(left_in_place.begin(), left_in_place.end(),
                       [&](const std::string& path) { return at_or_below(path, c.path.lowercase()); });
  });
}

// Whether a conflict keeps one side's version of a node below `root` (not at it: the conflict
// of the path itself is the replacement's): the target's, or the source's with `source`.
bool keeps_in_conflict(const std::vector<ConflictPair>& conflicts, std::string_view root, bool source) {
  return std::any_of(conflicts.begin(), conflicts.end(), [&](const ConflictPair& pair) {
    const NodeChange& side = source ? pair.first : pair.second;
    return side.to.holds_node() && at_or_below(side.path, root) && side.path.lowercase() != root;
  });
}

// Whether a side's changes remove the node at `path` itself.
bool removes_at(const std::vector<NodeChange>& changes, std::string_view path) {
  return std::any_of(changes.begin(), changes.end(),
                     [&](const NodeChange& c) { return c.path.lowercase() == path && removes(c); });
}

}  // namespace

// The path's node on a side that left the path itself alone: unchanged from the base, whose
// node the other side's change starts from. It is named as that side spells it: the other side
// may have renamed the node in case, and the working tree still holds this side's spelling.
StateTask<NodeChange> unchanged_at(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                                   const NodeChange& other) {
  auto finding = state->find_relative_node_link(repository, std::string(other.path.as_str()), 0);
  auto found = co_await std::move(finding);
  if (!found) co_return Err(std::move(found).error());
  NodeChangeState side = NodeChangeState::invalid(repository, state);
  RelativePath path = other.path;
  if (found.value().node != node::INVALID) {
    auto reading = state->node(repository, found.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    side = NodeChangeState::of(repository, state, found.value().node, read.value());
    auto naming = state->node_path(repository, found.value().node);
    auto named = co_await std::move(naming);
    if (!named) co_return Err(std::move(named).error());
    auto spelled = RelativePath::new_from_initial_path(named.value());
    if (spelled && spelled.value().lowercase() == other.path.lowercase()) path = std::move(spelled).value();
  }
  co_return NodeChange{FileAction::Keep, Flags(), other.from, std::move(side), std::move(path), std::nullopt,
                       std::nullopt};
}

bool has_kind_changes(const std::vector<NodeChange>& changes) {
  return std::any_of(changes.begin(), changes.end(), changes_kind);
}

bool adds_other_kinds(const std::vector<NodeChange>& sources, const std::vector<NodeChange>& targets) {
  std::unordered_map<std::string, Kind> added;
  for (const NodeChange& change : sources)
    if (arrives(change)) added.emplace(change.path.lowercase(), kind_of(change.to));
  if (added.empty()) return false;
  return std::any_of(targets.begin(), targets.end(), [&](const NodeChange& change) {
    if (!arrives(change)) return false;
    const auto found = added.find(std::string(change.path.lowercase()));
    return found != added.end() && found->second != kind_of(change.to);
  });
}

StateTask<void> pair_kind_clashes(RepositoryRef repository, std::shared_ptr<State> source,
                                  std::shared_ptr<State> target, const std::vector<NodeChange>& sources,
                                  const std::vector<NodeChange>& targets, DiffResult& result) {
  std::vector<std::string> roots;
  for (const auto* side : {&sources, &targets}) {
    for (const NodeChange& change : *side)
      if (changes_kind(change)) roots.emplace_back(change.path.lowercase());
  }
  // A file added (or moved) on one side where the other added (or moved) a folder.
  for (const ConflictPair& pair : result.conflicts) {
    const Kind source_kind = kind_of(pair.first.to);
    const Kind target_kind = kind_of(pair.second.to);
    if (arrives(pair.first) && arrives(pair.second) &&
        source_kind != target_kind && source_kind != Kind::Link && target_kind != Kind::Link)
      roots.emplace_back(pair.second.path.lowercase());
  }
  if (roots.empty()) co_return StateResult<void>{};
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  // A replaced path inside another one belongs to the outer one's conflict.
  std::vector<std::string> outermost;
  for (const std::string& root : roots) {
    if (outermost.empty() || !at_or_below(root, outermost.back())) outermost.push_back(root);
  }

  // A file that one side moved out of the path before replacing it is no longer there on that
  // side: the other side's change of the file follows the move, or meets it as a conflict, and
  // does not stand against the replacement. A rename in letter case only leaves the node at
  // the path: the other side's change there still clashes with what the rename carries. What
  // the other side put at the path of its own (a node added there, or moved there from
  // elsewhere) is no change of the moved file: it stays, and meets what the moving side put
  // there, as nodes added on both sides do.
  const auto moved_away = [](const std::vector<NodeChange>& changes) {
    std::unordered_set<std::string> paths;
    for (const NodeChange& change : changes)
      if (change.action == FileAction::Move && change.from_path && change.from_path->lowercase() != change.path.lowercase())
        paths.emplace(change.from_path->lowercase());
    return paths;
  };
  const auto without = [](const std::vector<NodeChange>& changes, const std::unordered_set<std::string>& paths) {
    std::vector<NodeChange> kept;
    for (const NodeChange& change : changes)
      if (arrives(change) || !paths.contains(std::string(change.path.lowercase()))) kept.push_back(change);
    return kept;
  };
  const std::vector<NodeChange> sources_in_place = without(sources, moved_away(targets));
  const std::vector<NodeChange> targets_in_place = without(targets, moved_away(sources));

  for (const std::string& root : outermost) {
    SideAtPath theirs = side_at(sources_in_place, root);
    SideAtPath mine = side_at(targets_in_place, root);
    if (!theirs.touched || !mine.touched) continue;
    // Both sides moved the path's node away and put a node of their own there: the two new
    // nodes meet each other, as nodes added on both sides do.
    if (!theirs.at && !mine.at) {
      theirs.at = side_at(sources, root).at;
      mine.at = side_at(targets, root).at;
      if (!theirs.at || !mine.at) continue;
    }
    // One side at least changed the path's kind, so it has a change at the path itself; the
    // other side, without one, still holds the base's node there.
    const NodeChange& replaced = theirs.at ? *theirs.at : *mine.at;
    const Kind base = kind_of(replaced.from);
    const Kind source_kind = theirs.at ? kind_of(theirs.at->to) : base;
    const Kind target_kind = mine.at ? kind_of(mine.at->to) : base;
    // Two folders merge entry by entry; the same file, or nothing, on both sides agrees.
    const bool agree = (source_kind == Kind::Folder && target_kind == Kind::Folder) ||
                       (source_kind == Kind::None && target_kind == Kind::None) ||
                       (source_kind == Kind::File && target_kind == Kind::File && theirs.at && mine.at &&
                        theirs.at->to.address.hash == mine.at->to.address.hash);
    // One side put a node of another kind where the base had one, and the other side only took
    // away what the base had there: the base's node is gone on both sides, and what replaced it
    // is new to the other side, so it stays.
    const bool source_replaced = source_kind != Kind::None && source_kind != base && replaces(sources, root);
    const bool target_replaced = target_kind != Kind::None && target_kind != base && replaces(targets, root);
    // A file one side moved out of the path is left out of the other side's changes there, but
    // where the other side renamed it in case (or joined a deletion and an addition of its name
    // in another case into one), the two moves meet as a conflict that keeps that side's version
    // below the path: the side does not only take away what the base had there. The conflicts
    // already there lay the path out: carried over, the target's replacement would drop the
    // source's version of the file without a word, and the source's would be written onto the
    // folder that holds the target's.
    if ((source_replaced && only_removes(targets_in_place, root) && keeps_in_conflict(result.conflicts, root, false)) ||
        (target_replaced && only_removes(sources_in_place, root) && keeps_in_conflict(result.conflicts, root, true)))
      continue;
    if ((source_replaced && only_removes(targets_in_place, root)) ||
        (target_replaced && only_removes(sources_in_place, root))) {
      // A file the source moved into its replacement that the target changed where it was (in a
      // folder it renamed in case, perhaps): the move as merged carries the target's version,
      // which the working tree holds.
      std::vector<NodeChange> merged_moves;
      for (const NodeChange& c : result.changes)
        if (c.action == FileAction::Move && c.from_path && at_or_below(c.path, root)) merged_moves.push_back(c);
      // The move met the target's version where the file was (the target changed its bytes, its
      // mode or the case of its name) as a conflict.
      const auto moved_onto_target_version = [&](const ConflictPair& pair) {
        const NodeChange& theirs = pair.first;
        const NodeChange& mine = pair.second;
        return theirs.action == FileAction::Move && theirs.from_path && at_or_below(theirs.path, root) &&
               mine.action != FileAction::Delete && kind_of(mine.to) == Kind::File &&
               mine.path.lowercase() == theirs.from_path->lowercase();
      };
      // Where the source changed the file's bytes too, into other bytes than the target's, both
      // sides changed it: carried with the move, the target's version would drop the source's
      // change without a word, so the two stay a conflict, as two edits of one file anywhere.
      const auto changed_both_ways = [&](const ConflictPair& pair) {
        const NodeChange& theirs = pair.first;
        const NodeChange& mine = pair.second;
        return moved_onto_target_version(pair) && theirs.to.address.hash != theirs.from.address.hash &&
               mine.to.address.hash != theirs.to.address.hash;
      };
      // Otherwise (the target's rename in case of a folder above the file lists the file as
      // respelled beside its edit, say) the replacement takes the conflict in, and the move
      // carries the target's version.
      for (const ConflictPair& pair : result.conflicts) {
        const NodeChange& theirs = pair.first;
        const NodeChange& mine = pair.second;
        if (!moved_onto_target_version(pair) || changed_both_ways(pair)) continue;
        NodeChange carried = theirs;
        carried.flags = Flags();
        carried.from = mine.to;
        carried.to = mine.to;
        carried.mode = mine.mode;
        // The working tree holds the target's version under the target's spelling: the move
        // starts there, or the old spelling, absent on disk, leaves the target's file behind
        // that the staged state no longer holds.
        carried.from_path = mine.path;
        merged_moves.push_back(std::move(carried));
      }
      // A file one side moved into the replacement and the other side moved elsewhere, outside
      // the path, stays the conflict of its two moves: the target's copy is where the target put
      // it, which the source's move into its replacement, written from the old place, would not
      // find; taken in with the target's replacement, the source's move elsewhere would be gone
      // without a word.
      const auto moved_two_ways = [&](const ConflictPair& pair) {
        const auto moved_in = [&](const NodeChange& in, const NodeChange& out) {
          return at_or_below(in.path, root) && !at_or_below(out.path, root) &&
                 out.path.lowercase() != out.from_path->lowercase();
        };
        return moved_from_one_place(pair.first, pair.second) &&
               (moved_in(pair.first, pair.second) || moved_in(pair.second, pair.first));
      };
      // So too a file one side moved in from outside the path and the other side deleted: a move
      // against a deletion, as anywhere else. Written again from the old place, the source's move
      // would take whatever the target put there since (a folder of the file's name, say) into
      // the replacement, and the file's bytes onto it; taken in with the target's replacement,
      // the target's move would override the source's deletion without a word.
      const auto moved_in_deleted = [&](const ConflictPair& pair) {
        const auto moved_in = [&](const NodeChange& move, const NodeChange& other) {
          return move.action == FileAction::Move && move.from_path && at_or_below(move.path, root) &&
                 !at_or_below(*move.from_path, root) && removes(other) && other.from.node == move.from.node;
        };
        return moved_in(pair.first, pair.second) || moved_in(pair.second, pair.first);
      };
      // So too a file one side moved into the replacement from outside the path that the other
      // side renamed in case, its own name and nothing else of it, or its name and its bytes in
      // the folder it was in: the rename is that side's move of the file, the edit going with
      // it. Taken in with the replacement, it would be gone without a word, where two moves of
      // one file meet as a conflict anywhere else. Where the folder above was respelled too, a
      // name respelled with other bytes is taken for the file written anew in its name, which
      // the move carries as that side's version.
      const auto renamed_in_case_two_ways = [&](const ConflictPair& pair) {
        const auto split = [](std::string_view path) {
          const std::size_t slash = path.rfind('/');
          return slash == std::string_view::npos ? std::pair{std::string_view(), path}
                                                 : std::pair{path.substr(0, slash), path.substr(slash + 1)};
        };
        const auto renamed_only = [&](const NodeChange& c) {
          if (kind_of(c.to) != Kind::File || at_or_below(c.path, root) || c.path.lowercase() != c.from_path->lowercase())
            return false;
          const auto [folder, name] = split(c.path.as_str());
          const auto [old_folder, old_name] = split(c.from_path->as_str());
          if (name == old_name || c.to.mode != c.from.mode) return false;
          return c.to.address.hash == c.from.address.hash || folder == old_folder;
        };
        const NodeChange& theirs = pair.first;
        const NodeChange& mine = pair.second;
        if (!moved_from_one_place(theirs, mine)) return false;
        return (at_or_below(theirs.path, root) && renamed_only(mine)) ||
               (at_or_below(mine.path, root) && renamed_only(theirs));
      };
      // So too a file the target moved into its replacement that the source changed where it was
      // into other bytes (renamed in case with another mode, say, which is no rename alone):
      // taken in with the target's replacement, the source's version would be gone without a word.
      const auto changed_where_target_moved_it_from = [&](const ConflictPair& pair) {
        const NodeChange& theirs = pair.first;
        const NodeChange& mine = pair.second;
        return target_replaced && mine.action == FileAction::Move && mine.from_path && at_or_below(mine.path, root) &&
               theirs.action != FileAction::Delete && kind_of(theirs.to) == Kind::File &&
               !at_or_below(theirs.path, root) && theirs.path.lowercase() == mine.from_path->lowercase() &&
               theirs.to.address.hash != mine.to.address.hash;
      };
      const auto stays_apart = [&](const ConflictPair& pair) {
        return moved_two_ways(pair) || moved_in_deleted(pair) || renamed_in_case_two_ways(pair) ||
               changed_both_ways(pair) || changed_where_target_moved_it_from(pair);
      };
      std::vector<NodeChange> kept_moves;
      for (const ConflictPair& pair : result.conflicts)
        if (stays_apart(pair)) kept_moves.push_back(pair.first);
      // Where the target replaced the path, the source, which only took away what the base had
      // there, holds nothing below it of its own: a version of the source's there is its change
      // of a file the target moved in, carried along with that move, which the target's
      // replacement does not hold yet.
      const auto carried_onto_target_move = [&](const NodeChange& c) {
        return !source_replaced && c.to.holds_node() && c.to.state == source && c.path.lowercase() != root;
      };
      std::erase_if(result.changes,
                    [&](const NodeChange& c) { return at_or_below(c.path, root) && !carried_onto_target_move(c); });
      std::erase_if(result.conflicts, [&](const ConflictPair& pair) {
        if (stays_apart(pair)) return false;
        return at_or_below(pair.first.path, root) || at_or_below(pair.second.path, root);
      });
      // The target already holds its own replacement; the source's is carried over, but for
      // what the target removed already.
      if (source_replaced) {
        const bool target_removed_path = removes_at(targets, root);
        for (const NodeChange& c : sources) {
          if (!at_or_below(c.path, root)) continue;
          if (std::any_of(kept_moves.begin(), kept_moves.end(), [&](const NodeChange& m) { return same_move(m, c); }))
            continue;
          if (c.action == FileAction::Delete && (target_removed_path || removes_at(targets, c.path.lowercase()))) continue;
          const auto merged =
              std::find_if(merged_moves.begin(), merged_moves.end(), [&](const NodeChange& m) { return same_move(m, c); });
          result.changes.push_back(merged != merged_moves.end() ? *merged : c);
        }
      }
      DRAV_LOG_DEBUG(kTarget, "Replaced on one side, removed on the other: " + root);
      continue;
    }
    if (agree) {
      // Both sides made the same replacement: what it removed is already gone from the target,
      // and removing it again would take the replacement with it.
      if (replaces(sources, root) && replaces(targets, root)) {
        std::erase_if(result.changes, [&](const NodeChange& c) {
          return c.action == FileAction::Delete && at_or_below(c.path, root);
        });
      }
      continue;
    }

    NodeChange first, second;
    if (theirs.at) {
      first = *theirs.at;
    } else {
      auto reading = unchanged_at(repository, source, *mine.at);
      auto read = co_await std::move(reading);
      if (!read) co_return Err(std::move(read).error());
      first = std::move(read).value();
    }
    if (mine.at) {
      second = *mine.at;
    } else {
      auto reading = unchanged_at(repository, target, *theirs.at);
      auto read = co_await std::move(reading);
      if (!read) co_return Err(std::move(read).error());
      second = std::move(read).value();
    }
    // Both versions are laid out at one path, spelled as the working tree spells it.
    if (first.path.as_str() != second.path.as_str()) first.path = second.path;
    first.flags = Flags::Conflict;
    second.flags = Flags::Conflict;
    DRAV_LOG_DEBUG(kTarget, "File and folder at one path: " + root);
    hold_changes_at(result.changes, root, source);
    std::erase_if(result.conflicts, [&](const ConflictPair& pair) {
      // A file moved two ways, out of the path there and within the target's node kept here,
      // stays a conflict of its own: the target's copy is in the node the path keeps, and the
      // source's goes where the source moved it, outside the path.
      if (moved_out_of_kept_node(pair, root)) return false;
      return at_or_below(pair.first.path, root) || at_or_below(pair.second.path, root);
    });
    result.conflicts.emplace_back(std::move(first), std::move(second));
  }
  co_return StateResult<void>{};
}

namespace {

// The node `state` holds at `path`, as a change that keeps it; no node when the path, or a
// folder above it, is absent.
StateTask<NodeChange> kept_at(RepositoryRef repository, std::shared_ptr<State> state, RelativePath path,
                              NodeChangeState from) {
  NodeChange probe{FileAction::Keep, Flags(), from, NodeChangeState::invalid(repository, state), path, std::nullopt,
                   std::nullopt};
  auto reading = unchanged_at(repository, state, probe);
  auto read = co_await std::move(reading);
  if (!read) {
    if (read.error().template get<kinds::NodeNotFound>()) co_return probe;
    co_return Err(std::move(read).error());
  }
  co_return std::move(read).value();
}

// The folders above a path, outermost first, each with its spelling in `path`.
std::vector<std::string_view> folders_above(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    out.push_back(path.substr(0, slash));
  return out;
}

// The paths, lower-cased, that `changes` take something away from: deleted, or moved away to
// another name (a respelling keeps its node where it is).
std::unordered_set<std::string> paths_left(const std::vector<NodeChange>& changes) {
  std::unordered_set<std::string> out;
  for (const NodeChange& change : changes) {
    if (change.action == FileAction::Delete) out.emplace(change.path.lowercase());
    if (change.action == FileAction::Move && change.from_path &&
        change.from_path->lowercase() != change.path.lowercase())
      out.emplace(change.from_path->lowercase());
  }
  return out;
}

}  // namespace

StateTask<void> pair_files_in_the_way(RepositoryRef repository, std::shared_ptr<State> base,
                                      std::shared_ptr<State> source, std::shared_ptr<State> target,
                                      DiffResult& result) {
  // The source's paths that the realization writes: its side of each conflict, and its own
  // changes that arrive at a node.
  // With each, the target's side of its conflict: a file the target moved onto a folder above
  // its old path is that very file, in conflict with the source's change of it, not a file in
  // the way. A folder the source makes is in the way of a file at its own path too.
  struct Written {
    RelativePath path;
    std::string own_conflict;
    bool folder = false;
  };
  std::vector<Written> written;
  for (const ConflictPair& pair : result.conflicts)
    if (pair.first.to.holds_node() && pair.first.to.state == source)
      written.push_back({pair.first.path, std::string(pair.second.path.lowercase())});
  for (const NodeChange& change : result.changes)
    if (change.to.holds_node() && change.to.state == source)
      written.push_back({change.path, std::string(), kind_of(change.to) == Kind::Folder});
  if (written.empty()) co_return StateResult<void>{};
  // A conflict of a file the source moved away from a path the target changed it at: it stands
  // where the source moved the file, and leaves the target's version at the old path.
  const auto moved_off = [](const ConflictPair& pair) {
    return pair.first.action == FileAction::Move && pair.first.from_path &&
           pair.second.path.lowercase() == pair.first.from_path->lowercase() &&
           pair.first.path.lowercase() != pair.second.path.lowercase();
  };
  // The paths whose file of the target the merge takes away before it writes there: a
  // deletion there (the first half of the source's replacement of the file), a move away from
  // there (the target's version following the source's move), or a conflict of the path itself
  // on both sides, which lays out the two kinds there. Any other file of the target stays where
  // it is and stands in the way of the source's folder, whatever the base had there.
  std::unordered_set<std::string> cleared = paths_left(result.changes);
  // A conflict whose incoming side is a file clears nothing for a folder of the source at that
  // name: the source holds no file there, so that file is one laid beside the local version
  // (a file moved two ways, say), and the source's folder of the name, spelled in another case
  // perhaps, still meets the target's file.
  for (const ConflictPair& pair : result.conflicts)
    if (pair.first.path.lowercase() == pair.second.path.lowercase() && kind_of(pair.first.to) != Kind::File)
      cleared.emplace(pair.second.path.lowercase());
  // Nor is a path cleared where a conflict there holds the source's folder against the target's
  // file while the source still writes below it (the target renamed the file in case only, so
  // no whole-path conflict took in what is below; the source moved the file into that very
  // folder, say): those writes would meet the file, so the folder is laid out whole with the
  // conflict made here, the file beside it. A conflict below it whose two sides name one path
  // writes there too: the source's version goes beside the target's at that path, and its side
  // file would meet the file as well (the source moved a file into the folder, the target
  // deleted it).
  const auto writes_below = [&](std::string_view root) {
    const auto below = [&](const NodeChange& c) {
      return c.to.holds_node() && c.to.state == source && c.path.lowercase().size() > root.size() &&
             at_or_below(c.path, root);
    };
    return std::any_of(result.changes.begin(), result.changes.end(), below) ||
           std::any_of(result.conflicts.begin(), result.conflicts.end(), [&](const ConflictPair& pair) {
             return pair.first.path.lowercase() == pair.second.path.lowercase() && below(pair.first);
           });
  };
  for (const ConflictPair& pair : result.conflicts) {
    const std::string lower(pair.second.path.lowercase());
    if (pair.first.path.lowercase() == lower && kind_of(pair.first.to) == Kind::Folder &&
        kind_of(pair.second.to) == Kind::File && writes_below(lower))
      cleared.erase(lower);
  }

  // Only a move away takes the file from there, and a move into a path that a conflict made
  // here lays out whole is held back with that conflict: the file stays where the target has it
  // (the source moved it into a folder made in the name of a file the target renamed in case,
  // say), in the way of a folder the source made in its name as any other file of the target.
  std::unordered_map<std::string, std::vector<std::string>> moved_off_to;
  std::unordered_set<std::string> deleted_there;
  for (const NodeChange& change : result.changes) {
    if (change.action == FileAction::Delete) deleted_there.emplace(change.path.lowercase());
    else if (change.action == FileAction::Move && change.from_path &&
             change.from_path->lowercase() != change.path.lowercase())
      moved_off_to[std::string(change.from_path->lowercase())].emplace_back(change.path.lowercase());
  }
  const auto held_in_pairs = [&](const std::string& lower, const std::vector<std::pair<NodeChange, NodeChange>>& pairs) {
    if (deleted_there.contains(lower)) return false;
    if (std::any_of(result.conflicts.begin(), result.conflicts.end(),
                    [&](const ConflictPair& pair) { return pair.second.path.lowercase() == lower; }))
      return false;
    const auto moves = moved_off_to.find(lower);
    if (moves == moved_off_to.end()) return false;
    return std::all_of(moves->second.begin(), moves->second.end(), [&](const std::string& to) {
      return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return at_or_below(to, p.second.path.lowercase()); });
    });
  };
  // A file whose move away a pair holds back stays in the way of a folder made in its name, and
  // that pair may be found after the file's own name was looked at (the names come in path
  // order): the paths are looked at again until no new pair comes of them.
  std::vector<std::pair<NodeChange, NodeChange>> pairs;
  for (std::size_t paired = 0;; paired = pairs.size()) {
    std::unordered_set<std::string> looked;
    for (const auto& [path, own_conflict, made_folder] : written) {
      std::vector<std::string_view> folders = folders_above(path.as_str());
      if (made_folder) folders.push_back(path.as_str());
      for (const std::string_view folder : folders) {
        const std::string lower = util::path::to_lowercase(std::string(folder));
        if (lower == own_conflict) break;
        if (!looked.emplace(lower).second) continue;
        // Inside a path already taken as a whole, nothing more is looked at.
        if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return at_or_below(lower, p.second.path.lowercase()); }))
          break;
        const RelativePath at = RelativePath::parse(std::string(folder));
        auto mine_reading = kept_at(repository, target, at, NodeChangeState::invalid(repository, base));
        auto mine = co_await std::move(mine_reading);
        if (!mine) co_return Err(std::move(mine).error());
        if (kind_of(mine.value().to) != Kind::File) continue;
        auto theirs_reading = kept_at(repository, source, at, NodeChangeState::invalid(repository, base));
        auto theirs = co_await std::move(theirs_reading);
        if (!theirs) co_return Err(std::move(theirs).error());
        if (kind_of(theirs.value().to) != Kind::Folder) continue;
        auto base_reading = kept_at(repository, base, at, NodeChangeState::invalid(repository, base));
        auto in_base = co_await std::move(base_reading);
        if (!in_base) co_return Err(std::move(in_base).error());
        // A file of the base there is the source's to replace where the merge takes it away first;
        // the target's edit of it meets that replacement as a conflict of its own.
        if (kind_of(in_base.value().to) == Kind::File && cleared.contains(lower) && !held_in_pairs(lower, pairs)) continue;
        NodeChange first = std::move(theirs).value();
        NodeChange second = std::move(mine).value();
        first.from = in_base.value().to;
        second.from = in_base.value().to;
        // Both versions are laid out at one path, spelled as the working tree spells it.
        first.path = second.path;
        first.flags = Flags::Conflict;
        second.flags = Flags::Conflict;
        pairs.emplace_back(std::move(first), std::move(second));
        break;
      }
    }
    if (pairs.size() == paired) break;
  }
  for (auto& [first, second] : pairs) {
    const std::string root(second.path.lowercase());
    DRAV_LOG_DEBUG(kTarget, "A file in the way of a folder: " + root);
    hold_changes_at(result.changes, root, source);
    std::erase_if(result.conflicts, [&](const ConflictPair& pair) {
      // The conflict of the file the source moved away from the path stays where it was moved.
      if (moved_off(pair) && !at_or_below(pair.first.path, root)) return false;
      return at_or_below(pair.first.path, root) || at_or_below(pair.second.path, root);
    });
    result.conflicts.emplace_back(std::move(first), std::move(second));
  }
  // A conflict of the source's folder against the target's file at one path lays out both
  // there, the file moved beside the path: the source's deletion of the base's file there, the
  // first half of its replacement, waits with it. Realized on its own it would take the
  // target's file away first, and the conflict would find no file to move beside the folder
  // (the target renamed the file's folder in case, and a file moved two ways out of that folder
  // held everything below the path back, say).
  std::erase_if(result.changes, [&](const NodeChange& c) {
    if (c.action != FileAction::Delete || c.to.state != source || kind_of(c.from) != Kind::File) return false;
    return std::any_of(result.conflicts.begin(), result.conflicts.end(), [&](const ConflictPair& pair) {
      return pair.first.path.lowercase() == c.path.lowercase() && pair.second.path.lowercase() == c.path.lowercase() &&
             kind_of(pair.first.to) == Kind::Folder && kind_of(pair.second.to) == Kind::File;
    });
  });
  // A folder the source made where the target still holds a folder of that name, spelled in
  // another case (the source moved the base's folder away, or down into one it made in its name,
  // and a conflict kept the target's folder where it was): it is the target's folder, one node
  // whatever its case, and stays as the target spells it. Written as an addition it would
  // respell the target's folder in the staged state while the disk got a second, empty one.
  const std::unordered_set<std::string> leaving = paths_left(result.changes);
  std::unordered_set<std::string> made_twice;
  for (const NodeChange& change : result.changes) {
    if (change.action != FileAction::Add || change.to.state != source || kind_of(change.to) != Kind::Folder) continue;
    const std::string lower(change.path.lowercase());
    if (leaving.contains(lower)) continue;
    auto mine_reading = kept_at(repository, target, change.path, NodeChangeState::invalid(repository, base));
    auto mine = co_await std::move(mine_reading);
    if (!mine) co_return Err(std::move(mine).error());
    if (kind_of(mine.value().to) == Kind::Folder) made_twice.insert(lower);
  }
  std::erase_if(result.changes, [&](const NodeChange& c) {
    return c.action == FileAction::Add && c.to.state == source && made_twice.contains(std::string(c.path.lowercase()));
  });
  co_return StateResult<void>{};
}

void meet_arrivals_at_conflicted_deletions(const std::shared_ptr<State>& source, DiffResult& result) {
  std::unordered_map<std::string, std::size_t> kept_in_conflict;
  for (std::size_t i = 0; i < result.conflicts.size(); ++i) {
    const auto& [theirs, mine] = result.conflicts[i];
    if (removes(theirs) && kind_of(mine.to) == Kind::File && theirs.path.lowercase() == mine.path.lowercase())
      kept_in_conflict.emplace(mine.path.lowercase(), i);
  }
  if (kept_in_conflict.empty()) return;
  std::vector<NodeChange> changes;
  changes.reserve(result.changes.size());
  for (NodeChange& c : result.changes) {
    const auto found = arrives(c) && c.to.state == source && kind_of(c.to) == Kind::File
                           ? kept_in_conflict.find(std::string(c.path.lowercase()))
                           : kept_in_conflict.end();
    if (found == kept_in_conflict.end()) {
      changes.push_back(std::move(c));
      continue;
    }
    ConflictPair& pair = result.conflicts[found->second];
    // No version of the target's file: it meets it as a file added there does, laid out at the
    // path as the working tree spells the target's file.
    NodeChange arrival = c;
    arrival.action = FileAction::Add;
    arrival.from = c.from.invalid_like();
    arrival.from_path.reset();
    arrival.path = pair.second.path;
    arrival.flags = Flags::Conflict;
    pair.first = std::move(arrival);
    kept_in_conflict.erase(found);
    // A file moved in still leaves its old place; an added one leaves nothing behind.
    if (c.action == FileAction::Move) {
      c.action = FileAction::Delete;
      c.to = c.to.invalid_like();
      c.path = *c.from_path;
      c.from_path.reset();
      changes.push_back(std::move(c));
    }
  }
  result.changes = std::move(changes);
}

bool moved_from_one_place(const NodeChange& s, const NodeChange& t) {
  return s.action == FileAction::Move && t.action == FileAction::Move && s.from_path && t.from_path &&
         s.from_path->lowercase() == t.from_path->lowercase();
}

bool same_move(const NodeChange& s, const NodeChange& t) {
  return moved_from_one_place(s, t) && s.path.lowercase() == t.path.lowercase();
}

}  // namespace drav_revision::merge
