// The scan's findings for added entries and for subtrees missing from disk, as changes and,
// in mark-dirty mode, as Dirty marks on the scanned state.
#include "drav_revision/state/scan/scan.h"

namespace drav_revision::state {

using change::Flags;
using drav_base::Err;

namespace {

// Gives a copy of the record as its block holds it now. A copy taken before a mark was set does
// not show that mark, so the emitters read again through here after marking.
StateTask<Node> read_fresh(const std::shared_ptr<State>& state, const RepositoryRef& repository, std::uint32_t index) {
    auto loading = state->block(repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    co_return loaded.value()->node(node::slot_of(index));
}

}  // namespace

// Runs in a fixed order: mark, read again, emit, count. A failure at one step returns at once, and
// a mark already set is not undone.
StateTask<void> emit_unstaged_add(RepositoryRef repository, std::shared_ptr<State> state, RelativePath path,
                                  ChangeSink& sink, std::atomic<std::uint64_t>& counter, Node node,
                                  std::uint32_t node_index, std::uint16_t filter_flags) {
    // The passed node serves only to decide whether the mark is needed. No mode is tested here, so
    // a caller that must leave the state unmarked has to pass a node that already has DirtyAdd or
    // not call this.
    if (!node.node_flags().contains(NodeFlags::DirtyAdd)) {
        auto marking = state->node_mark_dirty(repository, node_index, NodeFlags::DirtyAdd, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Err(std::move(marked).error());
    }
    // The node parameter predates the mark, so a change built from it could lack DirtyAdd.
    auto reading = read_fresh(state, repository, node_index);
    auto record = co_await std::move(reading);
    if (!record) co_return Err(std::move(record).error());
    NodeChangeState to = NodeChangeState::of(repository, state, node_index, record.value());
    auto adding = add_change(sink, NodeChangeState::invalid(repository, state), std::move(to), path, std::nullopt,
                             FileAction::Add, filter_flags);
    auto added = co_await std::move(adding);
    if (!added) co_return Err(std::move(added).error());
    // Counted only once the change was accepted. Relaxed order is enough for a tally, because the
    // increment publishes no other data.
    counter.fetch_add(1, std::memory_order_relaxed);
    co_return StateResult<void>{};
}

// Differs from emit_unstaged_add in that it reads the record itself and hands the change straight
// to the sink, without filter flags.
StateTask<void> emit_dirty_add_node_single(RepositoryRef repository, std::shared_ptr<State> state,
                                           RelativePath path, ChangeSink& sink,
                                           std::atomic<std::uint64_t>& counter, std::uint32_t node_index) {
    auto reading = read_fresh(state, repository, node_index);
    auto record = co_await std::move(reading);
    if (!record) co_return Err(std::move(record).error());
    if (!record.value().node_flags().contains(NodeFlags::DirtyAdd)) {
        auto marking = state->node_mark_dirty(repository, node_index, NodeFlags::DirtyAdd, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Err(std::move(marked).error());
        // The second read replaces the first, so the flags put in the change include the new mark.
        // The reference r must be taken after this point.
        auto again = read_fresh(state, repository, node_index);
        record = co_await std::move(again);
        if (!record) co_return Err(std::move(record).error());
    }
    const Node& r = record.value();
    // An addition has no earlier side, so its from state is invalid; a deletion below has the
    // invalid state on the other side.
    NodeChange change{FileAction::Add, Flags::from_node_flags(r.node_flags()), NodeChangeState::invalid(repository, state),
                      NodeChangeState::of(repository, state, node_index, r), path, std::nullopt, std::nullopt};
    auto emitting = sink.emit(std::move(change));
    auto emitted = co_await std::move(emitting);
    if (!emitted) co_return Err(std::move(emitted).error());
    counter.fetch_add(1, std::memory_order_relaxed);
    co_return StateResult<void>{};
}

namespace {

// Whether a folder gone from disk is, or holds, a conflict not settled yet. A merge marks every
// folder it reaches, so a folder without its mark holds none and is not walked.
StateTask<bool> holds_unsettled_conflict(const std::shared_ptr<State>& state, const RepositoryRef& repository,
                                         std::uint32_t folder, const Node& record) {
    // The folder's own conflict is tested first, so it counts even when the folder lacks
    // StagedMerge.
    if (in_unsettled_conflict(record)) co_return true;
    if (!record.node_flags().contains(NodeFlags::StagedMerge)) co_return false;
    auto making = StateNodeChildrenIterator::make(state, repository, folder);
    auto made = co_await std::move(making);
    if (!made) co_return Err(std::move(made).error());
    StateNodeChildrenIterator children = std::move(made).value();
    while (true) {
        auto stepping = children.next();
        auto stepped = co_await std::move(stepping);
        if (!stepped) co_return Err(std::move(stepped).error());
        if (!stepped.value()) break;
        const auto [child, below] = *stepped.value();
        // Links are not entered, and neither they nor discarded nodes count as holding a conflict.
        if (below.is_discarded() || below.is_link()) continue;
        if (in_unsettled_conflict(below)) co_return true;
        if (!below.is_directory()) continue;
        // The call repeats the StagedMerge test on the child folder, so one without the mark costs
        // no listing. The first conflict found ends the walk at each level.
        auto descending = holds_unsettled_conflict(state, repository, child, below);
        auto descended = co_await std::move(descending);
        if (!descended) co_return Err(std::move(descended).error());
        if (descended.value()) co_return true;
    }
    co_return false;
}

}  // namespace

// Sets no mark and raises no counter. The flags of the change come from the record as it is now,
// so a caller that marks must do so before this call.
StateTask<void> emit_single_delete(std::shared_ptr<State> state, RepositoryRef repository, RelativePath path,
                                   ChangeSink& sink, std::uint32_t node_index) {
    auto reading = read_fresh(state, repository, node_index);
    auto record = co_await std::move(reading);
    if (!record) co_return Err(std::move(record).error());
    const Node& r = record.value();
    NodeChange change{FileAction::Delete, Flags::from_node_flags(r.node_flags()),
                      NodeChangeState::of(repository, state, node_index, r), NodeChangeState::invalid(repository, state),
                      path, std::nullopt, std::nullopt};
    auto emitting = sink.emit(std::move(change));
    co_return co_await std::move(emitting);
}

// Entries were pushed on the way down, so going from front to back reports a parent before the
// folders in it.
StateTask<void> flush_pending_dir_deletes(std::shared_ptr<State> state, RepositoryRef repository, ChangeSink& sink,
                                          std::vector<PendingDirDelete>& pending, bool mark_dirty) {
    // The list is emptied before the first emission, so a later flush cannot report the same
    // folder twice. If an entry fails, the ones after it are not put back.
    std::vector<PendingDirDelete> taken = std::move(pending);
    pending.clear();
    for (const PendingDirDelete& entry : taken) {
        // A folder holding an unsettled conflict has mark false: it is still reported as deleted,
        // but its node gets no DirtyDelete.
        if (mark_dirty && entry.mark) {
            auto marking = state->node_mark_dirty(repository, entry.node, NodeFlags::DirtyDelete, true);
            auto marked = co_await std::move(marking);
            if (!marked) co_return Err(std::move(marked).error());
        }
        auto deleting = emit_single_delete(state, repository, entry.path, sink, entry.node);
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return Err(std::move(deleted).error());
    }
    co_return StateResult<void>{};
}

// Returns true when at least one deletion was emitted in the subtree. Folders wait in pending
// until something below proves them deleted. For a/b/f.txt with f.txt committed, pending grows to
// a, then a/b; the file flushes both, giving Delete a, a/b, a/b/f.txt, and true travels up. The
// caller shares one pending list through the whole recursion.
StateTask<bool> emit_filesystem_subtree_deletes(std::shared_ptr<State> state, RepositoryRef repository,
                                                Node node, RelativePath path, ChangeSink& sink,
                                                std::vector<PendingDirDelete>& pending, std::uint32_t node_index,
                                                std::uint16_t filter_flags, bool mark_dirty) {
    // A node only a scan ever saw was only ever added here: gone, it is no deletion, and a
    // folder that held nothing else is no deletion either.
    if (!node.is_directory()) {
        if (scan_only(node)) co_return false;
        // Held-back ancestor directories are reported before the first deletion below them.
        auto flushing = flush_pending_dir_deletes(state, repository, sink, pending, mark_dirty);
        auto flushed = co_await std::move(flushing);
        if (!flushed) co_return Err(std::move(flushed).error());
        // A file in an unsettled conflict is reported like the others but keeps its flags, as the
        // mark would replace its action bits.
        if (mark_dirty && !in_unsettled_conflict(node)) {
            auto marking = state->node_mark_dirty(repository, node_index, NodeFlags::DirtyDelete, true);
            auto marked = co_await std::move(marking);
            if (!marked) co_return Err(std::move(marked).error());
        }
        auto deleting = emit_single_delete(state, repository, path, sink, node_index);
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return Err(std::move(deleted).error());
        co_return true;
    }
    // Without mark_dirty the conflict walk is skipped, since its answer decides nothing but the
    // mark.
    bool mark_folder = mark_dirty;
    if (mark_dirty) {
        auto asking = holds_unsettled_conflict(state, repository, node_index, node);
        auto held = co_await std::move(asking);
        if (!held) co_return Err(std::move(held).error());
        mark_folder = !held.value();
    }
    // Pushed before the children are walked, so that the first deletion below flushes this folder
    // ahead of itself.
    pending.push_back(PendingDirDelete{node_index, path, mark_folder});
    const std::size_t length = pending.size();
    const std::shared_ptr<const filter::Filter> filter = repository->filter();
    bool seen_child = false, emitted_below = false;
    auto making = StateNodeChildrenWithNameIterator::make(state, repository, node_index);
    auto made = co_await std::move(making);
    if (!made) co_return Err(std::move(made).error());
    StateNodeChildrenWithNameIterator children = std::move(made).value();
    while (true) {
        auto stepping = children.next();
        auto stepped = co_await std::move(stepping);
        if (!stepped) co_return Err(std::move(stepped).error());
        if (!stepped.value()) break;
        auto& [index, record, name] = *stepped.value();
        // Noted before the filter is asked: a folder whose committed children are all filtered out
        // counts as having content, and so is not reported as an empty folder deleted.
        if (!scan_only(record)) seen_child = true;
        const RelativePath child_path = path.push_into_buf(name.str()).freeze();
        name.release();
        // An excluded child is neither reported nor marked, and nothing below it is visited.
        if (filter->excludes(child_path, record.is_directory(), filter_flags)) continue;
        const Node child = record;
        auto recursing = emit_filesystem_subtree_deletes(state, repository, child, child_path, sink, pending, index,
                                                         filter_flags, mark_dirty);
        auto recursed = co_await std::move(recursing);
        if (!recursed) co_return Err(std::move(recursed).error());
        if (recursed.value()) emitted_below = true;
    }
    // This must return before the resize below: the flush has emptied pending, and with length 3 a
    // resize to 2 would add two blank entries that a later flush would report.
    if (emitted_below) co_return true;
    // A committed folder with no children, or only ones a scan alone saw, has no deletion below to
    // bring it out, so it flushes itself along with its waiting ancestors.
    if (!seen_child && !scan_only(node) && !filter->excludes(path, true, filter_flags)) {
        auto flushing = flush_pending_dir_deletes(state, repository, sink, pending, mark_dirty);
        auto flushed = co_await std::move(flushing);
        if (!flushed) co_return Err(std::move(flushed).error());
        co_return true;
    }
    // Nothing was flushed on this path and each child took its own entry off, so the last entry is
    // this folder's. With two ancestors waiting, length is 3 and the resize leaves those two for
    // the next sibling.
    pending.resize(length - 1);
    co_return false;
}

}  // namespace drav_revision::state
