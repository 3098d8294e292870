// One difference at a path into change records, with the expansion of an added or deleted
// directory into one change per descendant.
#include "drav_revision/state/diff/diff.h"

namespace drav_revision::state {

using change::Flags;
using drav_base::Err;
using node::INVALID;

namespace {

bool holds_node(std::uint32_t index) { return index != 0 && index != INVALID; }

drav_base::runtime::Task<std::optional<Node>> try_node(const NodeChangeState& side) {
    if (side.node == INVALID) co_return std::optional<Node>();
    auto reading = side.state->node(side.repository, side.node);
    auto read = co_await std::move(reading);
    if (!read) co_return std::optional<Node>();
    co_return std::optional<Node>(read.value());
}

// Where a node staged as moved came from on the other side: its path there, when that side is
// of the same repository and holds the same node (an index of another state can name another).
drav_base::runtime::Task<std::optional<RelativePath>> moved_from_path(const NodeChangeState& other,
                                                                      std::uint32_t index, const Node& record) {
    if (!other.state || !other.repository) co_return std::nullopt;
    auto reading = other.state->node(other.repository, index);
    auto read = co_await std::move(reading);
    if (!read || read.value().address.context != record.address.context) co_return std::nullopt;
    auto pathing = other.state->node_path(other.repository, index);
    auto path = co_await std::move(pathing);
    if (!path) co_return std::nullopt;
    auto parsed = RelativePath::new_from_initial_path(path.value());
    if (!parsed) co_return std::nullopt;
    co_return std::move(parsed).value();
}

// The record `other` holds at `index` when `record` (at `index`) is marked deleted and is that
// same node, which `other` has at the node's earlier place.
StateTask<std::optional<Node>> moved_and_deleted_from(const NodeChangeState& other, std::uint32_t index,
                                                      const Node& record) {
    if (!marked_deleted(record)) co_return std::nullopt;
    if (!other.state || !other.repository || record.address.context.is_zero()) co_return std::nullopt;
    if (node::block_of(index) >= other.state->block_count()) co_return std::nullopt;
    auto reading = other.state->node(other.repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    if (read.value().is_discarded() || read.value().address.context != record.address.context) co_return std::nullopt;
    co_return std::optional<Node>(read.value());
}

// The record `other` holds at `index` when it is `record`, a node of `repository`'s state
// there, marked deleted on that side: a file of the same content lineage, or a folder.
StateTask<std::optional<Node>> deleted_there(const NodeChangeState& other, const RepositoryRef& repository,
                                             std::uint32_t index, const Node& record) {
    if (!other.state || !other.repository || !repository || other.repository->id() != repository->id())
        co_return std::nullopt;
    auto looking = live_node_at(other.state, other.repository, index);
    auto looked = co_await std::move(looking);
    if (!looked) co_return Err(std::move(looked).error());
    const std::optional<Node>& there = looked.value();
    if (!there || there->is_link() || record.is_link()) co_return std::nullopt;
    if (!marked_deleted(*there)) co_return std::nullopt;
    const bool same = record.is_directory() ? there->is_directory()
                                            : there->is_file() && !record.address.context.is_zero() &&
                                                  there->address.context == record.address.context;
    if (!same) co_return std::nullopt;
    co_return there;
}

// The deletion of `earlier`, the node `other` holds at `index`, reported at its path there with
// `here`, the record the other side keeps for it (marked deleted). A path that does not parse is
// passed over, as the walk passes over invalid names.
StateTask<void> add_deletion_at_earlier_path(ChangeSink& sink, const NodeChangeState& other, std::uint32_t index,
                                             const Node& earlier, NodeChangeState here, std::uint16_t filter_flags) {
    auto pathing = other.state->node_path(other.repository, index);
    auto path = co_await std::move(pathing);
    if (!path) co_return Err(std::move(path).error());
    auto parsed = RelativePath::new_from_initial_path(path.value());
    if (!parsed) co_return StateResult<void>{};
    auto adding = add_change(sink, NodeChangeState::of(other.repository, other.state, index, earlier), std::move(here),
                             std::move(parsed).value(), std::nullopt, FileAction::Delete, filter_flags);
    co_return co_await std::move(adding);
}

// The nodes that `other` holds in `folder` (the same folder, staged as moved) and that were
// moved out of it and deleted where they went: the walk enters neither the moved folder nor
// their earlier place, and where they went they are no change, so each is the deletion of what
// `other` holds, at its earlier path.
StateTask<void> add_moved_out_and_deleted(ChangeSink& sink, const NodeChangeState& folder, const NodeChangeState& other,
                                          std::uint16_t filter_flags) {
    auto looking = live_node_at(other.state, other.repository, folder.node);
    auto looked = co_await std::move(looking);
    if (!looked) co_return Err(std::move(looked).error());
    if (!looked.value() || !looked.value()->is_directory() || looked.value()->is_link()) co_return StateResult<void>{};
    auto making = StateNodeChildrenIterator::make(other.state, other.repository, folder.node);
    auto made = co_await std::move(making);
    if (!made) co_return Err(std::move(made).error());
    StateNodeChildrenIterator children = std::move(made).value();
    while (true) {
        auto stepping = children.next();
        auto stepped = co_await std::move(stepping);
        if (!stepped) co_return Err(std::move(stepped).error());
        if (!stepped.value()) break;
        const auto [index, earlier] = *stepped.value();
        if (earlier.is_link()) continue;
        auto asking = deleted_there(folder, other.repository, index, earlier);
        auto there = co_await std::move(asking);
        if (!there) co_return Err(std::move(there).error());
        if (!there.value() || there.value()->parent == folder.node) continue;
        auto adding = add_deletion_at_earlier_path(sink, other, index, earlier,
                                                   NodeChangeState::of(folder.repository, folder.state, index,
                                                                       *there.value()),
                                                   filter_flags);
        if (auto added = co_await std::move(adding); !added) co_return added;
    }
    co_return StateResult<void>{};
}

// The files below `folder`, a folder staged as moved, that the user deleted since: each is the
// deletion of the file `other` holds at its earlier place, and reported there.
StateTask<void> add_deleted_below_moved(ChangeSink& sink, const NodeChangeState& folder, const NodeChangeState& other,
                                        std::uint16_t filter_flags) {
    auto making = StateNodeChildrenIterator::make(folder.state, folder.repository, folder.node);
    auto made = co_await std::move(making);
    if (!made) co_return Err(std::move(made).error());
    StateNodeChildrenIterator children = std::move(made).value();
    while (true) {
        auto stepping = children.next();
        auto stepped = co_await std::move(stepping);
        if (!stepped) co_return Err(std::move(stepped).error());
        if (!stepped.value()) break;
        const auto [index, child] = *stepped.value();
        if (child.is_link()) continue;
        const NodeChangeState here = NodeChangeState::of(folder.repository, folder.state, index, child);
        if (child.is_directory()) {
            auto descending = add_deleted_below_moved(sink, here, other, filter_flags);
            if (auto descended = co_await std::move(descending); !descended) co_return descended;
            continue;
        }
        auto asking = moved_and_deleted_from(other, index, child);
        auto earlier = co_await std::move(asking);
        if (!earlier) co_return Err(std::move(earlier).error());
        if (!earlier.value()) continue;
        auto adding = add_deletion_at_earlier_path(sink, other, index, *earlier.value(), here, filter_flags);
        if (auto added = co_await std::move(adding); !added) co_return added;
    }
    auto leaving = add_moved_out_and_deleted(sink, folder, other, filter_flags);
    co_return co_await std::move(leaving);
}

// What changed below `folder`, a folder staged as moved, since the state `other` holds: the
// walk does not enter a folder it reports as one move, so each file the user edited (or whose
// mode changed) there is listed at its new path, each node added or moved in since as the
// addition or move it is. The deletions below it are reported at their earlier paths (above).
StateTask<void> add_changed_below_moved_at(ChangeSink& sink, const NodeChangeState& folder,
                                           const NodeChangeState& other, const RelativePath& path,
                                           std::uint16_t filter_flags) {
    auto making = StateNodeChildrenWithNameIterator::make(folder.state, folder.repository, folder.node, false);
    auto made = co_await std::move(making);
    if (!made) co_return Err(std::move(made).error());
    StateNodeChildrenWithNameIterator children = std::move(made).value();
    const std::shared_ptr<const filter::Filter> filter = folder.repository->filter();
    while (true) {
        auto stepping = children.next();
        auto stepped = co_await std::move(stepping);
        if (!stepped) co_return Err(std::move(stepped).error());
        if (!stepped.value()) break;
        auto& [index, record, name] = *stepped.value();
        RelativePath child_path = path.push_into_buf(name.str()).freeze();
        name.release();
        const Node child = record;
        const NodeFlags flags = child.node_flags();
        if (marked_deleted(child)) continue;
        if (filter->emit_excludes(child_path, child.is_directory(), filter_flags)) continue;
        const NodeChangeState here = NodeChangeState::of(folder.repository, folder.state, index, child);
        if (child.is_link()) continue;
        // The node `other` holds at this index: the same node when it is of the same kind (and,
        // for a file, of the same content lineage); carried along with the folder when it
        // stood in it there too.
        auto looking = live_node_at(other.state, other.repository, index);
        auto looked = co_await std::move(looking);
        if (!looked) co_return Err(std::move(looked).error());
        std::optional<Node> earlier = looked.value();
        if (earlier) {
            const Node& there = *earlier;
            const bool same_kind = there.is_directory() == child.is_directory() && there.is_file() == child.is_file();
            const bool same_lineage = child.is_directory() ||
                                      (!there.address.context.is_zero() && there.address.context == child.address.context);
            if (!same_kind || !same_lineage) earlier.reset();
        }
        const bool carried = earlier && earlier->parent == folder.node && earlier->name_hash == child.name_hash;
        if (!carried) {
            std::optional<RelativePath> moved_from;
            if (earlier && flags.contains(NodeFlags::StagedMove)) {
                auto pathing = other.state->node_path(other.repository, index);
                auto earlier_path = co_await std::move(pathing);
                if (earlier_path) {
                    auto parsed = RelativePath::new_from_initial_path(earlier_path.value());
                    if (parsed) moved_from = std::move(parsed).value();
                }
            }
            const FileAction action = moved_from ? FileAction::Move : FileAction::Add;
            auto adding = add_change(sink, other.invalid_like(), here, child_path, std::move(moved_from), action,
                                     filter_flags);
            if (auto added = co_await std::move(adding); !added) co_return added;
            // An added folder's contents came with its addition; a folder moved in is walked.
            if (action == FileAction::Add) continue;
        } else {
            // Carried along, and renamed in case since: the move of that node, from its spelling
            // in the moved folder, whatever else changed with it.
            auto naming = other.state->node_name_clone(other.repository, index);
            auto earlier_name = co_await std::move(naming);
            if (!earlier_name) co_return Err(std::move(earlier_name).error());
            if (earlier_name.value() != child_path.name()) {
                const RelativePath spelled_before = path.push_into_buf(earlier_name.value()).freeze();
                auto adding = add_change(sink, NodeChangeState::of(other.repository, other.state, index, *earlier), here,
                                         child_path, spelled_before, FileAction::Move, filter_flags);
                if (auto added = co_await std::move(adding); !added) co_return added;
            } else if (!child.is_directory()) {
                // Changed when its bytes or mode are, or when the working tree's file differs
                // from it.
                const bool changed = earlier->address.hash != child.address.hash || earlier->mode != child.mode ||
                                     flags.contains(NodeFlags::Dirty);
                if (!changed) continue;
                auto adding = add_change(sink, NodeChangeState::of(other.repository, other.state, index, *earlier),
                                         here, std::move(child_path), std::nullopt, FileAction::Keep, filter_flags);
                if (auto added = co_await std::move(adding); !added) co_return added;
                continue;
            }
        }
        if (!child.is_directory()) continue;
        auto descending = add_changed_below_moved_at(sink, here, other, child_path, filter_flags);
        if (auto descended = co_await std::move(descending); !descended) co_return descended;
    }
    co_return StateResult<void>{};
}

// The children of `parent` on `side`, each as a change of `action` through add_change.
StateTask<void> add_hierarchy_children(ChangeSink& sink, const NodeChangeState& parent, const NodeChangeState& other,
                                       const RelativePath& path, FileAction action, std::uint16_t filter_flags) {
    const bool refuse = action == FileAction::Add && (filter_flags & kRefuseInvalidNames);
    auto making = StateNodeChildrenWithNameIterator::make(parent.state, parent.repository, parent.node, refuse);
    auto made = co_await std::move(making);
    if (!made) co_return Err(std::move(made).error());
    StateNodeChildrenWithNameIterator children = std::move(made).value();
    const std::shared_ptr<const filter::Filter> filter = parent.repository->filter();
    while (true) {
        auto stepping = children.next();
        auto stepped = co_await std::move(stepping);
        if (!stepped) {
            if (refuse && stepped.error().get<drav_base::error::InvalidArguments>())
                co_return Err(refused_name_error(path, stepped.error().message()));
            co_return Err(std::move(stepped).error());
        }
        if (!stepped.value()) break;
        auto& [index, record, name] = *stepped.value();
        RelativePath child_path = path.push_into_buf(name.str()).freeze();
        name.release();
        if (filter->emit_excludes(child_path, record.is_directory(), filter_flags)) continue;
        // What only a scan saw in a folder now gone was never stored: its going is no deletion.
        if (action == FileAction::Delete && scan_only(record)) continue;
        if (action == FileAction::Add && marked_deleted(record)) {
            // Gone from a new folder is no addition: moved in and deleted since, it is the
            // deletion of what the other side holds at the node's earlier place, reported
            // there; added and deleted since, it is nothing. Brought by a merge and deleted
            // since, it is listed as deleted where the listing asks for it.
            if (!(filter_flags & kListMergeAdditionsGone) || !merge_addition_gone(record)) continue;
            // Held by the leaving side, it came here by the merge's move: its deletion is
            // reported at its earlier place.
            if (other.state && other.repository && other.repository->id() == parent.repository->id()) {
                auto looking = live_node_at(other.state, other.repository, index);
                auto looked = co_await std::move(looking);
                if (!looked) co_return Err(std::move(looked).error());
                const std::optional<Node>& there = looked.value();
                if (there && !record.address.context.is_zero() && there->address.context == record.address.context)
                    continue;
            }
            auto deleting = add_change(sink, other.invalid_like(),
                                       NodeChangeState::of(parent.repository, parent.state, index, record), child_path,
                                       std::nullopt, FileAction::Delete, filter_flags);
            if (auto deleted = co_await std::move(deleting); !deleted) co_return deleted;
            continue;
        }
        const NodeChangeState child = NodeChangeState::of(parent.repository, parent.state, index, record);
        NodeChangeState from = action == FileAction::Add ? other.invalid_like() : child;
        NodeChangeState to = action == FileAction::Add ? child : other.invalid_like();
        if (action == FileAction::Delete) {
            // Deleted where it went (its folder moved away and removed since): the deletion
            // carries the marks the other side holds for it.
            auto asking = deleted_there(other, parent.repository, index, record);
            auto there = co_await std::move(asking);
            if (!there) co_return Err(std::move(there).error());
            if (there.value()) to = NodeChangeState::of(other.repository, other.state, index, *there.value());
        }
        FileAction child_action = action;
        std::optional<RelativePath> moved_from;
        if (action == FileAction::Add && record.node_flags().contains(NodeFlags::StagedMove) && other.repository &&
            other.repository->id() == parent.repository->id()) {
            // A node moved into a new folder is that node's move, as it is anywhere else.
            auto finding = moved_from_path(other, index, record);
            moved_from = co_await std::move(finding);
            if (moved_from) child_action = FileAction::Move;
        }
        const bool moved_folder = child_action == FileAction::Move && record.is_directory();
        auto adding = add_change(sink, std::move(from), to, child_path, std::move(moved_from), child_action,
                                 filter_flags);
        auto added = co_await std::move(adding);
        if (!added) co_return Err(std::move(added).error());
        if (moved_folder) {
            auto below = add_changed_below_moved_at(sink, to, other, child_path, filter_flags);
            if (auto listed = co_await std::move(below); !listed) co_return listed;
        }
    }
    co_return StateResult<void>{};
}

StateTask<void> add_change_hierarchy(ChangeSink& sink, const NodeChangeState& from, const NodeChangeState& to,
                                     const RelativePath& path, FileAction action, std::uint16_t filter_flags) {
    if (action == FileAction::Add) {
        if (to.node != INVALID) {
            auto reading = try_node(to);
            const std::optional<Node> record = co_await std::move(reading);
            if (record && !record->is_directory()) co_return StateResult<void>{};
        }
        auto expanding = add_hierarchy_children(sink, to, from, path, FileAction::Add, filter_flags);
        co_return co_await std::move(expanding);
    }
    if (action == FileAction::Delete) {
        // The subtree is read from the `from` side, or from `to` when `from` cannot be read.
        const NodeChangeState* parent = nullptr;
        std::optional<Node> record;
        if (from.node != INVALID) {
            auto reading = try_node(from);
            record = co_await std::move(reading);
            if (record) parent = &from;
        }
        if (!parent && to.node != INVALID) {
            auto reading = try_node(to);
            record = co_await std::move(reading);
            if (record) parent = &to;
        }
        if (!parent || !record->is_directory()) co_return StateResult<void>{};
        auto expanding = add_hierarchy_children(sink, *parent, to, path, FileAction::Delete, filter_flags);
        co_return co_await std::move(expanding);
    }
    if (action == FileAction::Move && to.node != INVALID && to.node != 0 && from.state && from.repository &&
        to.repository && from.repository->id() == to.repository->id()) {
        auto reading = try_node(to);
        const std::optional<Node> record = co_await std::move(reading);
        if (!record || !record->is_directory() || record->is_link()) co_return StateResult<void>{};
        auto expanding = add_deleted_below_moved(sink, to, from, filter_flags);
        co_return co_await std::move(expanding);
    }
    co_return StateResult<void>{};
}

}  // namespace

StateTask<void> add_changed_below_moved(ChangeSink& sink, const NodeChangeState& folder, const NodeChangeState& other,
                                        const RelativePath& path, std::uint16_t filter_flags) {
    if (!other.state || !other.repository || !folder.repository || other.repository->id() != folder.repository->id())
        co_return StateResult<void>{};
    auto walking = add_changed_below_moved_at(sink, folder, other, path, filter_flags);
    co_return co_await std::move(walking);
}

StateTask<void> add_change(ChangeSink& sink, NodeChangeState from, NodeChangeState to, RelativePath path,
                           std::optional<RelativePath> from_path, FileAction action, std::uint16_t filter_flags) {
    if (from.node == 0 && to.node == 0) {
        auto expanding = add_change_hierarchy(sink, from, to, path, action, filter_flags);
        co_return co_await std::move(expanding);
    }
    // The flags come from the arriving node when there is one, else from the leaving one. A
    // block that cannot be read is an error: dropping the change would hand an incomplete
    // list to sync, merge and revision diffs.
    const NodeChangeState* source = holds_node(to.node) ? &to : holds_node(from.node) ? &from : nullptr;
    Node record;
    if (source) {
        auto loading = source->state->block(source->repository, node::block_of(source->node));
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        record = loaded.value()->node(node::slot_of(source->node));
    }
    Flags flags = Flags::from_node_flags(record.node_flags());
    if (action == FileAction::Keep && (to.node == 0 || to.node == INVALID)) flags |= Flags::Modify;

    NodeChange change{action, flags, from, to, path, from_path, std::nullopt};
    auto emitting = sink.emit(std::move(change));
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return Err(std::move(emitted).error());
    if (record.is_file() || action == FileAction::Keep) co_return StateResult<void>{};
    auto expanding = add_change_hierarchy(sink, from, to, path, action, filter_flags);
    co_return co_await std::move(expanding);
}

}  // namespace drav_revision::state
