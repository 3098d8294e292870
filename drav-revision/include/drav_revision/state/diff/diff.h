#pragma once
// Comparing two states: the walk that pairs the children of two directories by name hash and
// reports each difference through a change sink, the step that turns one difference into
// change records (expanding added or deleted directories), move detection over finished
// lists, and the entries that compare whole states or the subtrees at one path.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "drav_revision/change/node_change.h"
#include "drav_revision/state/children.h"
#include "drav_revision/state/sink/change_sink.h"

namespace drav_revision::state {

using change::FileAction;
using change::NodeChange;
using change::NodeChangeState;
using util::path::RelativePath;

// A flag of a comparison whose changes are written to a working directory: a node of the
// arriving side whose stored name no working tree can hold ends the comparison with an error
// naming it. Without it such a node is skipped with a warning, as listings of a state do.
constexpr std::uint16_t kRefuseInvalidNames = 0x8000;
// A flag of a comparison whose caller keeps only the changes marked Staged: a directory pair
// of the same address whose arriving side carries no staged mark is not walked, since a staged
// mark on any node below is carried up to it. Marked dirty only, such a directory holds the
// working tree's changes, which a scan of the files reports. Links are walked as before: the
// marks of the state they show are not carried up to them.
constexpr std::uint16_t kStagedChangesOnly = 0x4000;
// A flag of a comparison that lists what the user sees: a node that a merge (or a revert)
// brought into the staged state, that the leaving side never held and that the working tree
// lost since is listed as deleted, since the merge's commit will not hold it. Without it such
// a node is no change, as any addition gone again is: the operations that act on the list
// (an abort, a switch) have nothing to take back for it.
constexpr std::uint16_t kListMergeAdditionsGone = 0x2000;

// The error for a child of `parent` whose name was refused with `name_error`.
StateErrors refused_name_error(const RelativePath& parent, std::string_view name_error);

// Emits the change for one path (flags from the node it names) and, for an added or deleted
// directory, one change per descendant the filter lets through. A node whose block cannot be
// read for the flags gives an error.
StateTask<void> add_change(ChangeSink& sink, NodeChangeState from, NodeChangeState to, RelativePath path,
                           std::optional<RelativePath> from_path, FileAction action, std::uint16_t filter_flags);

// Whether a node is marked deleted, staged or only in the working tree.
inline bool marked_deleted(NodeFlags flags) {
    return flags.contains(NodeFlags::DirtyDelete) || flags.contains(NodeFlags::StagedDelete);
}
inline bool marked_deleted(const Node& record) { return marked_deleted(record.node_flags()); }

// Whether two file records hold contents of two lineages: each has the context its content
// was first stored under (kept through edits, moves and renames of case, while a file written
// anew starts its own), and they differ. A file staged and not yet committed may have none,
// which tells nothing; nor does a record marked deleted on the second side.
inline bool of_two_lineages(NodeFlags a_flags, const drav_base::Address& a, NodeFlags b_flags,
                            const drav_base::Address& b) {
    const auto plain_file = [](NodeFlags flags) {
        return flags.contains(NodeFlags::File) && !flags.contains(NodeFlags::Link) &&
               !flags.contains(NodeFlags::Discarded);
    };
    return plain_file(a_flags) && plain_file(b_flags) && !marked_deleted(b_flags) && !a.context.is_zero() &&
           !b.context.is_zero() && a.context != b.context;
}
inline bool of_two_lineages(const Node& a, const Node& b) {
    return of_two_lineages(a.node_flags(), a.address, b.node_flags(), b.address);
}
inline bool of_two_lineages(const NodeChangeState& a, const NodeChangeState& b) {
    return of_two_lineages(a.flags, a.address, b.flags, b.address);
}
// Whether a change moves a name onto another file: a move whose two ends hold contents of two
// lineages, as where a file moved (or written) into the name of one that went, spelled in another
// case, is joined with it as one node whatever its case. Equal bytes or not, the arriving version
// never grew from the file that went.
inline bool moves_onto_another_file(const NodeChange& change) {
    return change.action == FileAction::Move && of_two_lineages(change.from, change.to);
}

// Whether a node is one a merge staged (brought in, or changed) that the working tree lost
// since: marked deleted in the working tree over the merge's own marks.
inline bool merge_addition_gone(const Node& record) {
    const NodeFlags flags = record.node_flags();
    return flags.contains(NodeFlags::StagedMerge) && flags.contains(NodeFlags::DirtyDelete) &&
           (flags & NodeFlags::ActionBits) == (NodeFlags::DirtyDelete & NodeFlags::ActionBits);
}

// Whether a node was only ever seen by a scan (marked added in the working tree, never staged):
// it was never part of any revision, so it is never listed as deleted.
inline bool scan_only(const Node& record) {
    const NodeFlags flags = record.node_flags();
    return flags.contains(NodeFlags::DirtyAdd) && !flags.intersects(NodeFlags::Staged);
}

// The live record `state` holds at `index` (none for the root, an index past the state's
// blocks, or a slot freed or left without a name).
StateTask<std::optional<Node>> live_node_at(const std::shared_ptr<State>& state, const RepositoryRef& repository,
                                            std::uint32_t index);

// The changes below `folder` (at `path`), a folder staged as moved and reported as one move,
// against the state `other` holds: edits and mode changes at the new paths, additions and the
// moves of nodes into it. A comparison that walks the folder finds these itself.
StateTask<void> add_changed_below_moved(ChangeSink& sink, const NodeChangeState& folder, const NodeChangeState& other,
                                        const RelativePath& path, std::uint16_t filter_flags);

// Turns each delete and add that share a nonzero address context into one move.
void detect_and_coalesce_moves(std::vector<NodeChange>& changes);

// A side of a comparison for a node of a state: the node's flags and address, or none when it
// cannot be read.
StateTask<NodeChangeState> make_node_change_state(RepositoryRef repository, std::shared_ptr<State> state,
                                                  std::uint32_t node);

// Reports, as moves, the renames of letter case below folders that the walk from `from` to `to`
// (the two roots, or the nodes at `path`) passed by because their hashes are equal: a folder's
// hash is made from the hashes of its entries' lower-cased names.
StateTask<void> report_case_renames(const NodeChangeState& from, const NodeChangeState& to,
                                    const std::optional<RelativePath>& path, ChangeSink& sink,
                                    std::uint16_t filter_flags);

// Compares two states, or the subtrees at `path`, into the sink.
StateTask<void> diff(RepositoryRef from_repository, std::shared_ptr<State> from_state, RepositoryRef to_repository,
                     std::shared_ptr<State> to_state, std::optional<RelativePath> path, ChangeSink& sink,
                     std::uint16_t filter_flags);
// The same into a list, moves coalesced and sorted by path.
StateTask<std::vector<NodeChange>> diff_collect(RepositoryRef from_repository, std::shared_ptr<State> from_state,
                                                RepositoryRef to_repository, std::shared_ptr<State> to_state,
                                                std::optional<RelativePath> path, std::uint16_t filter_flags);
StateTask<void> diff_subtree(NodeChangeState from, NodeChangeState to, RelativePath path, ChangeSink& sink,
                             std::uint16_t filter_flags);
// Compares two nodes and everything below them; subdirectory pairs that may differ run as
// tasks of their own.
StateTask<void> diff_subtree_node(RelativePath from_node_path, RelativePath to_node_path, NodeChangeState from,
                                  NodeChangeState to, ChangeSink& sink, std::uint16_t filter_flags);

// The record and path of a listed child (nothing when its name cannot be read), and the same
// with the filter asked.
StateTask<std::optional<std::pair<Node, RelativePath>>> get_node_and_path(const StateChildrenNodes& children,
                                                                         const RelativePath& parent_path,
                                                                         std::uint32_t node);
StateTask<std::optional<std::pair<Node, RelativePath>>> get_filtered_node_and_path(const StateChildrenNodes& children,
                                                                                  const RelativePath& parent_path,
                                                                                  std::uint32_t node,
                                                                                  std::uint16_t filter_flags);

}  // namespace drav_revision::state
