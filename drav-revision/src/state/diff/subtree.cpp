// The subtree comparison: the children of two nodes paired by name hash, each pair or lone
// child turned into changes, and every subdirectory pair that may differ compared in a task of
// its own.
#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/state/diff/diff.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using change::Flags;
using drav_base::Err;
using node::INVALID;

namespace {

constexpr std::string_view kTarget = "drav_revision::state::diff";

using SubtreeTasks = rt::JoinSet<StateResult<OwnedChangeSink>>;

// Whether two nodes hold the same thing. Two files are the same when their bytes are: the
// context of a file's address tells where its content is kept, and the same bytes added on
// two branches are kept apart, so a merge of the two is no change of the file.
bool same_content_address(const Node& a, const Node& b) {
    if (a.is_file() && b.is_file() && !a.is_link() && !b.is_link()) return a.address.hash == b.address.hash;
    return a.address == b.address;
}


// Whether two records at one index of two states of a repository are the same node: a slot
// freed and taken again holds another.
bool same_node(const Node& a, const Node& b) {
    return !a.is_discarded() && !b.is_discarded() && !a.address.context.is_zero() &&
           a.address.context == b.address.context;
}


rt::Task<std::optional<Node>> read_node(const std::shared_ptr<State>& state, const RepositoryRef& repository,
                                         std::uint32_t index) {
    if (index == INVALID) co_return std::optional<Node>();
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return std::optional<Node>();
    co_return std::optional<Node>(read.value());
}

StateTask<StateChildrenNodes> sorted_children(std::shared_ptr<State> state, RepositoryRef repository,
                                              std::uint32_t index, bool include_staged_deleted) {
    auto listing = state->collect_children_unsorted(repository, index, include_staged_deleted, true);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Err(std::move(listed).error());
    StateChildrenNodes children = std::move(listed).value();
    named_node_sort(children.children);
    co_return children;
}

// The outcome of a spawned task; one that ended abnormally or was cancelled is "Task failure".
template <class T>
StateTask<T> joined(rt::JoinHandle<StateResult<T>>& handle) {
    std::optional<StateResult<T>> out;
    try {
        out.emplace(co_await handle);
    } catch (const std::exception& e) {
        out.emplace(Err(StateErrors::internal_with_context(std::string(e.what()), "Task failure")));
    }
    co_return std::move(*out);
}

StateTask<OwnedChangeSink> recurse_diff_subtree_node(NodeChangeState from, NodeChangeState to,
                                                     RelativePath from_node_path, RelativePath to_node_path,
                                                     OwnedChangeSink task_sink, std::uint16_t filter_flags) {
    {
        ChangeSink view = task_sink.view();
        auto comparing = diff_subtree_node(std::move(from_node_path), std::move(to_node_path), std::move(from),
                                           std::move(to), view, filter_flags);
        auto compared = co_await std::move(comparing);
        if (!compared) co_return Err(std::move(compared).error());
    }
    co_return std::move(task_sink);
}

// One call of the walk: its inputs and the tasks it started.
struct Walk {
    const NodeChangeState& from;
    const NodeChangeState& to;
    const RelativePath& from_node_path;
    const RelativePath& to_node_path;
    ChangeSink& sink;
    std::uint16_t filter_flags;
    const StateChildrenNodes& from_list;
    const StateChildrenNodes& to_list;
    SubtreeTasks& tasks;

    void start_subtree(NodeChangeState f, NodeChangeState t, RelativePath f_path, RelativePath t_path) {
        tasks.spawn(rt::ObservedTask<StateResult<OwnedChangeSink>>(recurse_diff_subtree_node(
            std::move(f), std::move(t), std::move(f_path), std::move(t_path), sink.task_sink(), filter_flags)));
    }

    StateTask<void> solo_to(std::uint32_t index) {
        auto getting = get_filtered_node_and_path(to_list, to_node_path, index, filter_flags);
        auto got = co_await std::move(getting);
        if (!got) co_return Err(std::move(got).error());
        if (!got.value()) co_return StateResult<void>{};
        auto& [record, path] = *got.value();
        // A node the leaving side does not hold at this place and that is gone is no change
        // here: moved here and deleted since, it is the deletion of what the leaving side has
        // at its earlier place, and reported there; added and deleted since (a folder too, with
        // all it held), the next commit stores nothing of it.
        if (marked_deleted(record)) {
            if (!(filter_flags & kListMergeAdditionsGone) || !merge_addition_gone(record)) co_return StateResult<void>{};
            if (from_list.repository->id() == to_list.repository->id()) {
                // Held by the leaving side, it came here by the merge's move: its deletion is
                // reported at its earlier place.
                auto asking = live_at(from_list, index);
                auto came = co_await std::move(asking);
                if (!came) co_return Err(std::move(came).error());
                if (came.value() && same_node(*came.value(), record)) co_return StateResult<void>{};
            }
            NodeChangeState gone = NodeChangeState::of(to_list.repository, to_list.state, index, record);
            auto adding = add_change(sink, from.invalid_like(), std::move(gone), path, std::nullopt,
                                     FileAction::Delete, filter_flags);
            co_return co_await std::move(adding);
        }
        FileAction action = FileAction::Add;
        std::optional<RelativePath> moved_from;
        if (record.node_flags().contains(NodeFlags::StagedDelete)) {
            action = FileAction::Delete;
        } else if (record.node_flags().contains(NodeFlags::StagedMove)) {
            action = FileAction::Move;
        }
        // The node's earlier place, where the other side is of the same repository (an index
        // of another repository's state names some other node).
        if (action == FileAction::Move && from_list.repository->id() == to_list.repository->id()) {
            auto pathing = from_list.state->node_path(from_list.repository, index);
            auto old_path = co_await std::move(pathing);
            if (old_path) {
                auto parsed = RelativePath::new_from_initial_path(old_path.value());
                moved_from = parsed ? std::move(parsed).value() : RelativePath();
            }
        }
        // Staged as moved (renamed in case, say) but never held by the leaving side (what that
        // side holds at the index is of another kind or another lineage): it came from nowhere
        // there, and is the addition it is.
        if (action == FileAction::Move && from_list.repository->id() == to_list.repository->id()) {
            auto asking = live_at(from_list, index);
            auto came = co_await std::move(asking);
            if (!came) co_return Err(std::move(came).error());
            if (!came.value() || !same_kind(*came.value(), record) || of_two_lineages(*came.value(), record)) {
                action = FileAction::Add;
                moved_from.reset();
            }
        }
        NodeChangeState to_side = NodeChangeState::of(to_list.repository, to_list.state, index, record);
        const bool moved_folder = moved_from && record.is_directory();
        auto adding = add_change(sink, from.invalid_like(), to_side, path, moved_from, action, filter_flags);
        if (auto added = co_await std::move(adding); !added || !moved_folder) co_return added;
        // The walk does not enter the moved folder: what changed in it is listed here.
        const NodeChangeState leaving = NodeChangeState::invalid(from_list.repository, from_list.state);
        auto below = add_changed_below_moved(sink, to_side, leaving, path, filter_flags);
        co_return co_await std::move(below);
    }

    StateTask<void> solo_from(std::uint32_t index, const Node& record, const RelativePath& path) {
        if (index != 0 && index != INVALID) {
            // A node moved in the staged state is reported from the arriving side.
            auto loading = to_list.state->try_block_deserialize(to_list.repository, node::block_of(index));
            BlockRef block = co_await std::move(loading);
            if (block) {
                const Node there = block->node(node::slot_of(index));
                bool same = same_node(record, there);
                if (!same && marked_deleted(there) && record.is_directory() && there.is_directory() &&
                    !there.is_link() && !there.is_discarded() && from_list.repository->id() == to_list.repository->id()) {
                    // A folder's address carries no identity of its own (and its deletion took
                    // the place of its move's mark): it is the folder that moved away from here
                    // when it holds what this one held.
                    auto asking = same_node_at(to_list, index, there, from_list, record);
                    auto answer = co_await std::move(asking);
                    if (!answer) co_return Err(std::move(answer).error());
                    same = answer.value();
                }
                if (marked_deleted(there) && same && from_list.repository->id() == to_list.repository->id()) {
                    // Moved in the staged state and deleted at its new place: deleted here,
                    // with the marks of the arriving side.
                    NodeChangeState from_side = NodeChangeState::of(from_list.repository, from_list.state, index, record);
                    NodeChangeState to_side = NodeChangeState::of(to_list.repository, to_list.state, index, there);
                    auto adding = add_change(sink, std::move(from_side), std::move(to_side), path, std::nullopt,
                                             FileAction::Delete, filter_flags);
                    co_return co_await std::move(adding);
                }
                if (there.node_flags().contains(NodeFlags::StagedMove)) {
                    auto reading = from_list.state->node(from_list.repository, index);
                    auto again = co_await std::move(reading);
                    if (again && again.value().address.context == there.address.context) co_return StateResult<void>{};
                }
            }
        }
        NodeChangeState from_side = NodeChangeState::of(from_list.repository, from_list.state, index, record);
        auto adding = add_change(sink, std::move(from_side), to.invalid_like(), path, std::nullopt, FileAction::Delete,
                                 filter_flags);
        co_return co_await std::move(adding);
    }

    static StateTask<std::optional<Node>> live_at(const StateChildrenNodes& side, std::uint32_t index) {
        return live_node_at(side.state, side.repository, index);
    }

    static bool same_kind(const Node& a, const Node& b) {
        const std::uint16_t kind = (NodeFlags::File | NodeFlags::Link).bits();
        return (a.flags & kind) == (b.flags & kind);
    }

    // Whether `there`, the record `side` holds at `index`, is the node `here` the other side
    // holds at that index (under the folder `other` lists): a file of the same content lineage,
    // or a folder holding a child the other side holds under it at that index too, a folder of
    // the same name where the child is a folder. A folder's address carries no identity of its
    // own; an index alone may have been taken again, and in states numbered apart (one side
    // took the folders in through a merge) an unrelated folder can hold another folder at the
    // index of a folder below this one.
    static StateTask<bool> same_node_at(const StateChildrenNodes& side, std::uint32_t index, const Node& there,
                                        const StateChildrenNodes& other, const Node& here) {
        if (!same_kind(there, here)) co_return false;
        if (!there.is_directory()) co_return same_node(there, here);
        auto listing = side.state->node_children(side.repository, index);
        auto listed = co_await std::move(listing);
        if (!listed) co_return Err(std::move(listed).error());
        std::size_t asked = 0;
        for (const std::uint32_t child : listed.value()) {
            if (++asked > 8) break;
            auto reading_here = side.state->node(side.repository, child);
            auto child_here = co_await std::move(reading_here);
            if (!child_here) co_return Err(std::move(child_here).error());
            auto asking = live_at(other, child);
            auto child_there = co_await std::move(asking);
            if (!child_there) co_return Err(std::move(child_there).error());
            const std::optional<Node>& before = child_there.value();
            if (!before || before->parent != index) continue;
            if (child_here.value().is_directory()
                    ? before->is_directory() && before->name_hash == child_here.value().name_hash
                    : same_node(child_here.value(), *before))
                co_return true;
        }
        co_return false;
    }

    // Whether two nodes of one name in two cases, `f` leaving and `t` arriving at different
    // indices, are two nodes: the leaving one is found in another folder or under another name
    // on the arriving side (staged as moved there, or holding what it held), or the arriving one
    // came from another folder of the leaving side.
    StateTask<bool> moved_apart(std::uint32_t f, const Node& f_record, std::uint32_t t, const Node& t_record) {
        auto f_there_asking = live_at(to_list, f);
        auto f_there = co_await std::move(f_there_asking);
        if (!f_there) co_return Err(std::move(f_there).error());
        // Under another name in the same folder only where the working copy marked it (moved or
        // deleted there): between two revisions a slot's record says nothing of the name it had.
        if (const std::optional<Node>& left = f_there.value();
            left && (left->parent != t_record.parent ||
                     (left->name_hash != t_record.name_hash &&
                      (marked_deleted(*left) || left->node_flags().contains(NodeFlags::StagedMove))))) {
            if (left->node_flags().contains(NodeFlags::StagedMove) && same_kind(*left, f_record)) co_return true;
            auto asking = same_node_at(to_list, f, *left, from_list, f_record);
            auto same = co_await std::move(asking);
            if (!same) co_return Err(std::move(same).error());
            if (same.value()) co_return true;
        }
        auto t_before_asking = live_at(from_list, t);
        auto t_before = co_await std::move(t_before_asking);
        if (!t_before) co_return Err(std::move(t_before).error());
        const std::optional<Node>& came = t_before.value();
        if (!came || came->parent == f_record.parent) co_return false;
        auto asking = same_node_at(from_list, t, *came, to_list, t_record);
        co_return co_await std::move(asking);
    }

    StateTask<void> paired(std::uint32_t f, const Node& f_record, const RelativePath& f_path, std::uint32_t t) {
        auto loading = to_list.state->block(to_list.repository, node::block_of(t));
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        const Node t_record = loaded.value()->node(node::slot_of(t));
        // Two nodes that share a name in two cases are still two when one of them is found in
        // another folder on the other side: the leaving one moved away and the arriving one is
        // new here (or came from elsewhere). Paired, the new node would be reported as the old
        // one renamed and be given the old one's content.
        const bool two_lineages = of_two_lineages(f_record, t_record);
        if (from_list.repository->id() == to_list.repository->id() && f_record.name_hash == t_record.name_hash &&
            (f != t || two_lineages)) {
            auto naming_here = to_list.state->node_name_clone(to_list.repository, t);
            auto named_here = co_await std::move(naming_here);
            bool apart = false;
            if (named_here && named_here.value() != f_path.name()) {
                // Two files whose contents come down two lineages are two whatever their indices:
                // a rename of case keeps a file's lineage and a file written anew starts its own,
                // while states numbered apart hold one file at two indices, and a merge may give
                // the new file the slot the old one had on the leaving side.
                apart = two_lineages;
                if (!apart) {
                    auto asking = moved_apart(f, f_record, t, t_record);
                    auto answer = co_await std::move(asking);
                    if (!answer) co_return Err(std::move(answer).error());
                    apart = answer.value();
                }
            } else if (named_here && f != t) {
                // Under the same spelling the leaving node is apart only while it still stands
                // where it was moved to: a file written where a moved one left is new there. Once
                // deleted where it went, the new file is that file changed, as the scan finds it.
                auto left_asking = live_at(to_list, f);
                auto left = co_await std::move(left_asking);
                if (!left) co_return Err(std::move(left).error());
                if (const std::optional<Node>& there = left.value();
                    there && !marked_deleted(*there) && there->node_flags().contains(NodeFlags::StagedMove) &&
                    same_kind(*there, f_record) &&
                    (there->parent != t_record.parent || there->name_hash != t_record.name_hash))
                    apart = true;
            }
            if (apart) {
                auto leaving = solo_from(f, f_record, f_path);
                if (auto left_done = co_await std::move(leaving); !left_done) co_return left_done;
                auto arriving = solo_to(t);
                co_return co_await std::move(arriving);
            }
        }
        // A file and a folder of one name are two as well where the leaving one moved away in the
        // staged state (to another folder or name) and was deleted where it went, or was
        // replaced in its place by the other kind: that deletion is reported from the leaving
        // side, with the marks it has where it went, and the new one is the addition it is.
        if (f != t && !same_kind(f_record, t_record) && from_list.repository->id() == to_list.repository->id()) {
            auto left_asking = live_at(to_list, f);
            auto left = co_await std::move(left_asking);
            if (!left) co_return Err(std::move(left).error());
            if (left.value() && marked_deleted(*left.value()) && same_kind(*left.value(), f_record)) {
                auto leaving = solo_from(f, f_record, f_path);
                if (auto left_done = co_await std::move(leaving); !left_done) co_return left_done;
                auto arriving = solo_to(t);
                co_return co_await std::move(arriving);
            }
        }
        // A node moved here from elsewhere, onto the place of a node that left (moved on as well,
        // or deleted by the move), is two changes: paired by name, the leaving node's change
        // would be lost and the arriving one shown as an edit that came from nowhere.
        if (f != t && from_list.repository->id() == to_list.repository->id() &&
            t_record.node_flags().contains(NodeFlags::StagedMove)) {
            auto came_asking = live_at(from_list, t);
            auto came = co_await std::move(came_asking);
            if (!came) co_return Err(std::move(came).error());
            if (came.value() && same_kind(*came.value(), t_record)) {
                auto leaving = solo_from(f, f_record, f_path);
                if (auto left_done = co_await std::move(leaving); !left_done) co_return left_done;
                auto arriving = solo_to(t);
                co_return co_await std::move(arriving);
            }
        }
        const NodeFlags tf = t_record.node_flags();
        const bool same_address = same_content_address(f_record, t_record);
        const bool same_mode = f_record.mode == t_record.mode;
        const bool changed = !(same_address && same_mode);
        const bool to_staged = tf.contains(NodeFlags::Staged);
        const bool to_merge = tf.contains(NodeFlags::StagedMerge);
        const bool to_dirty = tf.contains(NodeFlags::Dirty);
        NodeChangeState from_side = NodeChangeState::of(from_list.repository, from_list.state, f, f_record);
        NodeChangeState to_side = NodeChangeState::of(to_list.repository, to_list.state, t, t_record);

        if (marked_deleted(t_record)) {
            auto adding = add_change(sink, std::move(from_side), std::move(to_side), f_path, std::nullopt,
                                     FileAction::Delete, filter_flags);
            co_return co_await std::move(adding);
        }
        auto naming = to_list.state->node_name_clone(to_list.repository, t);
        auto to_name = co_await std::move(naming);
        if (!to_name) {
            if (filter_flags & kRefuseInvalidNames)
                co_return Err(refused_name_error(to_node_path, to_name.error().message()));
            DRAV_LOG_WARN(kTarget, "Skipping node " + std::to_string(t) + " with invalid name: " + to_name.error().message());
            co_return StateResult<void>{};
        }
        const bool names_differ = f_path.name() != to_name.value();
        const RelativePath to_child_path = to_node_path.push_into_buf(to_name.value()).freeze();
        const FileAction action = names_differ ? FileAction::Move : FileAction::Keep;
        const std::optional<RelativePath> moved_from = names_differ ? std::optional<RelativePath>(f_path) : std::nullopt;

        const bool f_file = f_record.is_file(), t_file = t_record.is_file();
        // A file moved away and back stands where it stood, as it was: no change, whatever the
        // marks of its moves say. Not inside a folder listed at another path (renamed in case),
        // whose own change covers it.
        const bool moved_back = f == t && !names_differ && !changed && !to_merge &&
                                (tf & NodeFlags::ActionBits) == (NodeFlags::StagedMove & NodeFlags::ActionBits) &&
                                from_node_path.as_str() == to_node_path.as_str();
        if (f_file && t_file) {
            if (moved_back) co_return StateResult<void>{};
            if (changed || to_staged || to_merge || to_dirty || names_differ) {
                auto adding = add_change(sink, std::move(from_side), std::move(to_side), to_child_path, moved_from,
                                         action, filter_flags);
                co_return co_await std::move(adding);
            }
            co_return StateResult<void>{};
        }
        if (f_file != t_file) {
            auto deleting = add_change(sink, from_side, to_side, f_path, std::nullopt, FileAction::Delete, filter_flags);
            auto deleted = co_await std::move(deleting);
            if (!deleted) co_return Err(std::move(deleted).error());
            auto adding = add_change(sink, std::move(from_side), std::move(to_side), to_child_path, std::nullopt,
                                     FileAction::Add, filter_flags);
            co_return co_await std::move(adding);
        }
        // A link's own marks do not carry those of the linked state: it is asked below.
        const bool staged_only = (filter_flags & kStagedChangesOnly) && !t_record.is_link();
        // A folder's hash is made from its entries' lower-cased names: two folders of the same
        // hash can still spell a name in two cases. The same node on both sides keeps its
        // spelling unless a rename rewrote it, which the comparison of renames of case finds;
        // two nodes made apart (a folder that reached one side through a merge) are walked.
        const bool made_apart = f != t && from_list.repository->id() == to_list.repository->id() &&
                                !t_record.is_link() && !staged_only;
        const bool unchanged_below = same_address && !to_staged && !to_merge && (!to_dirty || staged_only) && !made_apart;
        // A folder left in conflict by a merge (the other side holds a file in its place) is a
        // change of its own even where nothing in it changed: status must show the conflict.
        const bool in_conflict = tf.contains(NodeFlags::StagedMergeConflict);
        if (!same_mode || names_differ || in_conflict) {
            if (!unchanged_below && !t_record.is_link()) {
                // The walk below lists what changed in the folder, deletions included: the
                // folder's own change goes without them.
                NodeChange change{action, Flags::from_node_flags(tf), from_side, to_side, to_child_path, moved_from,
                                  std::nullopt};
                auto emitting = sink.emit(std::move(change));
                if (auto emitted = co_await std::move(emitting); !emitted) co_return Err(std::move(emitted).error());
            } else {
                auto adding = add_change(sink, from_side, to_side, to_child_path, moved_from, action, filter_flags);
                auto added = co_await std::move(adding);
                if (!added) co_return Err(std::move(added).error());
            }
        }
        if (unchanged_below) co_return StateResult<void>{};
        if (!t_record.is_link()) {
            start_subtree(std::move(from_side), std::move(to_side), f_path, to_child_path);
            co_return StateResult<void>{};
        }
        // A link: compare inside the linked state only when something is staged there.
        auto linking = to_list.repository->to_link_context(t_record.address.context);
        RepositoryRef linked = co_await std::move(linking);
        auto opening = State::deserialize(linked, t_record.address.hash);
        auto opened = co_await std::move(opening);
        if (!opened) co_return Err(StateErrors::internal_with_context(std::move(opened).error(), "Link error"));
        auto asking = opened.value()->node_has_staged_children(linked, t_record.child);
        auto staged_children = co_await std::move(asking);
        if (!staged_children) co_return Err(std::move(staged_children).error());
        if (to_staged && !staged_children.value()) {
            DRAV_LOG_DEBUG(kTarget, "Diff node " + std::string(to_child_path.as_str()) + " has no linked changes");
            auto adding = add_change(sink, std::move(from_side), std::move(to_side), to_child_path, std::nullopt, action,
                                     filter_flags);
            co_return co_await std::move(adding);
        }
        DRAV_LOG_DEBUG(kTarget, "Diff node " + std::string(to_child_path.as_str()) + " has linked changes, recurse diff");
        start_subtree(std::move(from_side), std::move(to_side), f_path, to_child_path);
        co_return StateResult<void>{};
    }

    // Two file nodes of one name with the same content and mode, nothing marked on the arriving
    // side, and a path the filter keeps: no change, settled without suspending from blocks
    // already in memory. Whatever this cannot settle goes the long way, which reaches the same
    // verdict (and reports what the filter leaves out).
    bool unchanged_file_pair(std::uint32_t f, std::uint32_t t) const {
        const BlockRef from_block = from_list.state->live_block(node::block_of(f));
        const BlockRef to_block = to_list.state->live_block(node::block_of(t));
        if (!from_block || !to_block || !from_block->is_nametable_deserialized() || !to_block->is_nametable_deserialized())
            return false;
        const Node f_record = from_block->node(node::slot_of(f));
        const Node t_record = to_block->node(node::slot_of(t));
        if (!f_record.is_file() || !t_record.is_file()) return false;
        if (!same_content_address(f_record, t_record) || f_record.mode != t_record.mode) return false;
        const NodeFlags tf = t_record.node_flags();
        for (const NodeFlags marked : {NodeFlags::DirtyDelete, NodeFlags::StagedDelete, NodeFlags::Staged,
                                       NodeFlags::StagedMerge, NodeFlags::Dirty}) {
            if (tf.contains(marked)) return false;
        }
        // One block's lock at a time: both names may live in the same block.
        std::string name;
        if (auto f_name = from_block->node_name_ref(node::slot_of(f)); f_name) name = f_name.value().str();
        else return false;
        if (auto t_name = to_block->node_name_ref(node::slot_of(t)); !t_name || t_name.value().str() != name) return false;
        const RelativePath path = from_node_path.push_into_buf(name).freeze();
        return !from_list.repository->filter()->excludes(path, f_record.is_directory(), filter_flags);
    }

    StateTask<void> run() {
        std::size_t j = 0;
        const auto& to_nodes = to_list.children;
        for (const NamedNode& f : from_list.children) {
            if (j < to_nodes.size() && to_nodes[j].name_hash == f.name_hash && unchanged_file_pair(f.index, to_nodes[j].index)) {
                ++j;
                continue;
            }
            // Only the arriving side's names are written; a leaving node has nothing on disk.
        auto getting = get_filtered_node_and_path(from_list, from_node_path, f.index,
                                                  filter_flags & ~kRefuseInvalidNames);
            auto got = co_await std::move(getting);
            if (!got) co_return Err(std::move(got).error());
            if (!got.value()) continue;
            const auto& [f_record, f_path] = *got.value();
            bool was_paired = false;
            while (j < to_nodes.size()) {
                const NamedNode& t = to_nodes[j];
                if (t.name_hash < f.name_hash) {
                    auto solo = solo_to(t.index);
                    auto done = co_await std::move(solo);
                    if (!done) co_return Err(std::move(done).error());
                    ++j;
                    continue;
                }
                if (t.name_hash == f.name_hash) {
                    ++j;
                    auto pairing = paired(f.index, f_record, f_path, t.index);
                    auto done = co_await std::move(pairing);
                    if (!done) co_return Err(std::move(done).error());
                    was_paired = true;
                }
                break;
            }
            if (!was_paired) {
                auto solo = solo_from(f.index, f_record, f_path);
                auto done = co_await std::move(solo);
                if (!done) co_return Err(std::move(done).error());
            }
        }
        for (; j < to_nodes.size(); ++j) {
            auto solo = solo_to(to_nodes[j].index);
            auto done = co_await std::move(solo);
            if (!done) co_return Err(std::move(done).error());
        }
        while (auto finished = co_await tasks.join_next()) {
            StateResult<OwnedChangeSink> outcome = Err(StateErrors::internal("Task failure"));
            try {
                outcome = finished->get();
            } catch (const std::exception& e) {
                outcome = Err(StateErrors::internal_with_context(std::string(e.what()), "Task failure"));
            }
            if (!outcome) co_return Err(std::move(outcome).error());
            sink.finalize_task_sink(std::move(outcome).value());
        }
        co_return StateResult<void>{};
    }
};

}  // namespace

StateTask<std::optional<Node>> live_node_at(const std::shared_ptr<State>& state, const RepositoryRef& repository,
                                            std::uint32_t index) {
    if (index == 0 || index == INVALID || node::block_of(index) >= state->block_count())
        co_return std::optional<Node>();
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    if (read.value().is_discarded() || read.value().name_hash == 0) co_return std::optional<Node>();
    co_return std::optional<Node>(read.value());
}

StateErrors refused_name_error(const RelativePath& parent, std::string_view name_error) {
    // The name itself when the refusal names it, so that the caller sees the whole path.
    constexpr std::string_view kNamed = "invalid node name: ";
    const std::size_t at = name_error.find(kNamed);
    if (at == std::string_view::npos) {
        const std::string where = parent.as_str().empty() ? "the repository root" : std::string(parent.as_str());
        return StateErrors(drav_base::error::InvalidArguments{"invalid name below " + where + ": " + std::string(name_error)});
    }
    const std::string_view name = name_error.substr(at + kNamed.size());
    const std::string path =
        parent.as_str().empty() ? std::string(name) : std::string(parent.as_str()) + "/" + std::string(name);
    return StateErrors(drav_base::error::InvalidArguments{"invalid path: " + path});
}

StateTask<std::optional<std::pair<Node, RelativePath>>> get_node_and_path(const StateChildrenNodes& children,
                                                                         const RelativePath& parent_path,
                                                                         std::uint32_t node) {
    using Out = std::optional<std::pair<Node, RelativePath>>;
    auto loading = children.state->block_with_nametable(children.repository, node::block_of(node));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    const BlockRef& block = loaded.value();
    const Node record = block->node(node::slot_of(node));
    auto name = block->node_name_clone(node::slot_of(node));
    if (!name) {
        DRAV_LOG_WARN(kTarget, "Skipping node " + std::to_string(node) + " with invalid name: " + name.error().message());
        co_return Out();
    }
    co_return Out(std::pair{record, parent_path.push_into_buf(name.value()).freeze()});
}

StateTask<std::optional<std::pair<Node, RelativePath>>> get_filtered_node_and_path(const StateChildrenNodes& children,
                                                                                  const RelativePath& parent_path,
                                                                                  std::uint32_t node,
                                                                                  std::uint16_t filter_flags) {
    using Out = std::optional<std::pair<Node, RelativePath>>;
    auto getting = get_node_and_path(children, parent_path, node);
    auto got = co_await std::move(getting);
    if (!got) co_return Err(std::move(got).error());
    if (!got.value()) {
        if (!(filter_flags & kRefuseInvalidNames)) co_return Out();
        auto naming = children.state->node_name_clone(children.repository, node);
        auto named = co_await std::move(naming);
        const std::string refusal = named ? std::string() : named.error().message();
        co_return Err(refused_name_error(parent_path, refusal));
    }
    const auto& [record, path] = *got.value();
    if (children.repository->filter()->emit_excludes(path, record.is_directory(), filter_flags)) co_return Out();
    co_return std::move(got).value();
}

StateTask<void> diff_subtree_node(RelativePath from_node_path, RelativePath to_node_path, NodeChangeState from,
                                  NodeChangeState to, ChangeSink& sink, std::uint16_t filter_flags) {
    auto from_reading = read_node(from.state, from.repository, from.node);
    const std::optional<Node> from_record = co_await std::move(from_reading);
    auto to_reading = read_node(to.state, to.repository, to.node);
    const std::optional<Node> to_record = co_await std::move(to_reading);
    const bool from_file = from_record && from_record->is_file();
    const bool to_file = to_record && to_record->is_file();

    StateChildrenNodes from_list{{}, from.repository, from.state};
    StateChildrenNodes to_list{{}, to.repository, to.state};
    if (from_file || to_file) {
        // A file compares as a list of itself, under its parent's path.
        if (from.holds_node() && from_record) from_list.children.push_back({from_record->name_hash, from.node});
        if (to.holds_node() && to_record) to_list.children.push_back({to_record->name_hash, to.node});
        from_node_path.pop();
        to_node_path.pop();
    } else {
        auto from_task = rt::spawn(rt::ObservedTask<StateResult<StateChildrenNodes>>(
            sorted_children(from.state, from.repository, from.node, false)));
        auto to_task = rt::spawn(rt::ObservedTask<StateResult<StateChildrenNodes>>(
            sorted_children(to.state, to.repository, to.node, true)));
        auto from_joining = joined(from_task);
        StateResult<StateChildrenNodes> from_children = co_await std::move(from_joining);
        auto to_joining = joined(to_task);
        StateResult<StateChildrenNodes> to_children = co_await std::move(to_joining);
        if (!from_children) co_return Err(std::move(from_children).error());
        if (!to_children) co_return Err(std::move(to_children).error());
        from_list = std::move(from_children).value();
        to_list = std::move(to_children).value();
    }

    SubtreeTasks tasks;
    Walk walk{from, to, from_node_path, to_node_path, sink, filter_flags, from_list, to_list, tasks};
    auto walking = walk.run();
    StateResult<void> result = co_await std::move(walking);
    // Every task started here ends before the call returns, whatever the walk's outcome.
    while (auto finished = co_await tasks.join_next()) {
        StateResult<OwnedChangeSink> outcome = Err(StateErrors::internal("Task failure"));
        try {
            outcome = finished->get();
        } catch (const std::exception& e) {
            outcome = Err(StateErrors::internal_with_context(std::string(e.what()), "Task failure"));
        }
        if (result && !outcome) result = Err(std::move(outcome).error());
    }
    co_return result;
}

}  // namespace drav_revision::state
