// The directory walk of the working-tree scan: disk entries paired with the children of the
// directory's node in the scanned and the reference state, one task per subdirectory.
#include <algorithm>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/state/scan/mtime_records.h"
#include "walk.h"
#include "drav_storage/content_hash/hash.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
using drav_base::Err;
using node::INVALID;
using util::fs::DirectoryEntry;
using util::path::RelativePathBuf;

std::optional<std::size_t> find_hash(const std::vector<NamedNode>& nodes, std::uint64_t hash) {
    auto it = std::upper_bound(nodes.begin(), nodes.end(), hash,
                               [](std::uint64_t h, const NamedNode& n) { return h < n.name_hash; });
    if (it == nodes.begin()) return std::nullopt;
    --it;
    if (it->name_hash != hash) return std::nullopt;
    return static_cast<std::size_t>(it - nodes.begin());
}

namespace {

bool is_dir(const DirectoryEntry& entry) { return (entry.metadata.st_mode & 0xF000) == 0x4000; }
bool is_regular(const DirectoryEntry& entry) { return (entry.metadata.st_mode & 0xF000) == 0x8000; }

bool is_staged_arrival(const Node& node) {
    const NodeFlags flags = node.node_flags();
    return flags.contains(NodeFlags::StagedMove) || flags.contains(NodeFlags::StagedCopy);
}

struct Side {
    RepositoryRef repository;
    std::shared_ptr<State> state;
    std::uint32_t node = INVALID;
};

}  // namespace

void DirectoryWalk::start_task(DiffFilesystemContext child) {
    tasks.spawn(rt::ObservedTask<StateResult<SubtreeScanResult>>(diff_filesystem_subtree_impl(std::move(child))));
}

DiffFilesystemContext DirectoryWalk::child_context(RelativePath path, const DirectoryEntry& entry) const {
    DiffFilesystemContext child;
    child.path = std::move(path);
    if (is_dir(entry)) child.listed = entry.metadata;
    child.layers = context.layers;
    child.filter_flags = context.filter_flags;
    child.mark_dirty = context.mark_dirty;
    return child;
}

const node::NodeBlock* BlockCache::get(const State& state, std::uint32_t block_index) {
    if (block_index < blocks_.size() && blocks_[block_index]) return blocks_[block_index].get();
    BlockRef live = state.live_block(block_index);
    if (!live) return nullptr;
    if (block_index >= blocks_.size()) blocks_.resize(block_index + 1);
    blocks_[block_index] = std::move(live);
    return blocks_[block_index].get();
}

bool passes_by_time(const DiffFilesystemContext& context, const StateChildrenNodes& state_nodes,
                    const StateChildrenNodes& base_nodes, std::size_t i, const DirectoryEntry& entry,
                    std::string_view lower_path, BlockCache& state_blocks, BlockCache& base_blocks,
                    const drav_base::Hash* key) {
    if (!is_regular(entry)) return false;
    // Entry names are valid UTF-8 and hold no slash; a backslash, which no node name holds,
    // leaves the verdict to the long way.
    if (entry.name.find('\\') != std::string::npos) return false;
    const std::uint32_t index = state_nodes.children[i].index;
    const node::NodeBlock* block = state_blocks.get(*state_nodes.state, node::block_of(index));
    if (!block || !block->is_nametable_deserialized()) return false;
    const std::optional<Node> scanned = block->node_named(node::slot_of(index), entry.name);
    if (!scanned || !scanned->is_file()) return false;
    // A Dirty mark to clear, or a new file to report, needs the long way.
    if (context.mark_dirty && scanned->node_flags().contains(NodeFlags::Dirty)) return false;
    // The reference side's pair: where it stands in the scanned side's list when both sides
    // hold the same list (a working copy without a staged state of its own), else looked for.
    const std::vector<NamedNode>& base_list = base_nodes.children;
    const bool same_place = i < base_list.size() && base_list[i].name_hash == entry.name_hash &&
                            (i + 1 == base_list.size() || base_list[i + 1].name_hash != entry.name_hash);
    const std::optional<std::size_t> j = same_place ? std::optional<std::size_t>(i) : find_hash(base_list, entry.name_hash);
    if (!j) return false;
    const std::uint32_t base_index = base_list[*j].index;
    if (base_index == 0 || base_index == INVALID) return false;
    if (base_nodes.state != state_nodes.state || base_index != index) {
        const node::NodeBlock* base_block = base_blocks.get(*base_nodes.state, node::block_of(base_index));
        if (!base_block || !base_block->is_nametable_deserialized()) return false;
        if (!base_block->node_name_ref(node::slot_of(base_index))) return false;
        if (base_block->node(node::slot_of(base_index)).address.hash != scanned->address.hash) return false;
    }
    if (executable_mode(entry.metadata) != (scanned->mode & 1)) return false;
    if (static_cast<std::uint64_t>(entry.metadata.st_size) != scanned->size) return false;
    if (key) return file_mtime_record_matches_key(state_nodes.repository, *key, file_times(entry.metadata));
    return file_mtime_record_matches_lowercase(state_nodes.repository, lower_path, file_times(entry.metadata));
}

TimePrefetch::TimePrefetch(const StateChildrenNodes& state_nodes, std::span<const DirectoryEntry> entries,
                           const RelativePathBuf& directory, BlockCache& state_blocks)
    : state_nodes_(state_nodes), entries_(entries), scratch_(directory), blocks_(state_blocks) {}

void TimePrefetch::first_step(std::size_t k) {
    Made& made = ring_[k % ring_.size()];
    made = Made{};
    made.k = k;
    const DirectoryEntry& entry = entries_[k];
    made.child = find_hash(state_nodes_.children, entry.name_hash);
    // Only a regular file is settled by its time.
    if (!is_regular(entry) || entry.name.find('\\') != std::string::npos) return;
    const RelativePathBuf::Mark directory_end = scratch_.mark();
    scratch_.push(entry.name);
    const std::optional<drav_base::Hash> key = file_mtime_key_lowercase(state_nodes_.repository, scratch_.lowercase());
    scratch_.back_to(directory_end);
    if (key) {
        made.key = *key;
        made.keyed = true;
    }
    if (!made.child) return;
    const std::uint32_t index = state_nodes_.children[*made.child].index;
    made.block = blocks_.get(*state_nodes_.state, node::block_of(index));
    made.slot = node::slot_of(index);
    if (made.block) made.block->prefetch(made.slot, false);
}

void TimePrefetch::second_step(std::size_t k) {
    const Made& made = ring_[k % ring_.size()];
    if (made.keyed) file_mtime_record_prefetch(state_nodes_.repository, made.key);
    if (made.block && made.block->is_nametable_deserialized()) made.block->prefetch(made.slot, true);
}

const TimePrefetch::Made& TimePrefetch::before(std::size_t k) {
    static_assert(2 * kSpacing < std::tuple_size_v<decltype(ring_)>, "an entry's turn comes before its place is reused");
    const std::size_t n = entries_.size();
    for (; first_next_ < n && first_next_ <= k + 2 * kSpacing; ++first_next_) first_step(first_next_);
    for (; second_next_ < n && second_next_ <= k + kSpacing; ++second_next_) second_step(second_next_);
    return ring_[k % ring_.size()];
}

bool DirectoryWalk::unchanged_by_time(std::size_t i, const DirectoryEntry& entry, std::string_view lower_path,
                                      const drav_base::Hash* key) {
    if (!passes_by_time(context, state_nodes, base_nodes, i, entry, lower_path, state_blocks, base_blocks, key))
        return false;
    stats.unchanged.fetch_add(1, std::memory_order_relaxed);
    return true;
}

StateTask<void> DirectoryWalk::pair_entry(std::size_t i, const DirectoryEntry& entry, const RelativePath& entry_path) {
    const std::uint32_t scanned_index = state_nodes.children[i].index;
    // The base node with the same name hash, when there is one.
    std::optional<std::pair<Node, RelativePath>> base;
    std::uint32_t base_index = INVALID;
    if (auto j = find_hash(base_nodes.children, entry.name_hash)) {
        auto getting = get_node_and_path(base_nodes, context.base_path, base_nodes.children[*j].index);
        auto got = co_await std::move(getting);
        if (!got) co_return Err(std::move(got).error());
        if (got.value()) {
            base = std::move(got).value();
            base_index = base_nodes.children[*j].index;
        }
    }
    auto getting = get_node_and_path(state_nodes, context.state_path, scanned_index);
    auto got = co_await std::move(getting);
    if (!got) co_return Err(std::move(got).error());
    if (!got.value()) co_return StateResult<void>{};
    const auto& [scanned, scanned_path] = *got.value();
    const bool names_differ = entry.name != scanned_path.name();
    bool has_base = base_index != 0 && base_index != INVALID;
    // The reference node of this name, in any case, is not this one when the scanned state
    // has it staged as moved to another folder or name: this one is new here. So it is when that node,
    // deleted where it went since (which takes the move's mark), is of another kind: a file
    // where a moved folder was is no edit of the folder; or when the entry spells the name
    // otherwise: a file written where the moved one left is that file changed only under its
    // own spelling, as the scan that first found the entry decided.
    if (has_base && base_index != scanned_index && base_nodes.repository->id() == state_nodes.repository->id() &&
        node::block_of(base_index) < state_nodes.state->block_count()) {
        auto reading = state_nodes.state->node(state_nodes.repository, base_index);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(std::move(read).error());
        const Node there = read.value();
        const bool moved_away =
            there.node_flags().contains(NodeFlags::StagedMove) ||
            (marked_deleted(there) && (there.is_file() != scanned.is_file() || entry.name != base->second.name()));
        const bool elsewhere = there.parent != scanned.parent || there.name_hash != entry.name_hash;
        if (!there.is_discarded() && moved_away && elsewhere) {
            has_base = false;
            base.reset();
            base_index = INVALID;
        }
    }
    // A node staged as moved or copied here has its counterpart at another path of the
    // reference state: it is compared with its file, never taken for a new one, which would
    // replace the staged move by an addition.
    const bool staged_arrival = is_staged_arrival(scanned);
    const change::FileDiffContext file_context{scanned, context.state_node, state_nodes.repository, state_nodes.state,
                                               scanned_index, context.mark_dirty, std::nullopt};
    ChangeSink sink(changes);

    if (scanned.is_file() && is_regular(entry)) {
        if (context.mark_dirty && !has_base && !staged_arrival) {
            auto adding = emit_unstaged_add(state_nodes.repository, state_nodes.state, entry_path, sink, stats.added,
                                            scanned, scanned_index, context.filter_flags);
            co_return co_await std::move(adding);
        }
        auto comparing = compare_single_file_against_state(scanned, has_base ? std::optional<Node>(base->first) : std::nullopt,
                                                           state_nodes.repository, entry.metadata, entry_path);
        auto compared = co_await std::move(comparing);
        if (!compared) co_return Err(std::move(compared).error());
        auto handling = handle_single_file_compare_result(
            file_context, names_differ ? std::optional<RelativePath>(scanned_path) : std::nullopt, entry_path, sink,
            stats, context.filter_flags, compared.value(), false);
        co_return co_await std::move(handling);
    }
    if (scanned.is_link() && is_dir(entry)) {
        auto resolving = resolve_link(NodeLink::of_record(scanned), context.repository, context.state);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Err(std::move(resolved).error());
        Side linked{resolved.value().first, resolved.value().second, scanned.child};
        Side base_side = linked;
        if (base && base->first.is_link()) {
            auto base_resolving = resolve_link(NodeLink::of_record(base->first), context.base_repository, context.base_state);
            auto base_resolved = co_await std::move(base_resolving);
            if (!base_resolved) co_return Err(std::move(base_resolved).error());
            base_side = Side{base_resolved.value().first, base_resolved.value().second, base->first.child};
        }
        DiffFilesystemContext child = child_context(entry_path, entry);
        child.repository = linked.repository;
        child.state = linked.state;
        child.state_path = scanned_path;
        child.state_node = linked.node;
        child.base_repository = base_side.repository;
        child.base_state = base_side.state;
        child.base_path = base ? base->second : RelativePath();
        child.base_node = base_side.node;
        start_task(std::move(child));
        co_return StateResult<void>{};
    }
    if (!scanned.is_directory() || !is_dir(entry)) {
        const CompareOutcome outcome = is_regular(entry) ? CompareOutcome::BecameFile : CompareOutcome::BecameNonFile;
        // The node replaced goes under the path the state spells it with, also where only a
        // folder above it was renamed in case on disk.
        const bool spelled_apart = names_differ || scanned_path.as_str() != entry_path.as_str();
        auto handling = handle_single_file_compare_result(
            file_context, spelled_apart ? std::optional<RelativePath>(scanned_path) : std::nullopt, entry_path, sink,
            stats, context.filter_flags, outcome, is_dir(entry));
        auto handled = co_await std::move(handling);
        if (!handled || !is_dir(entry)) co_return handled;
        // A folder where a file was: what it holds is new, and reported as such. No node stands
        // for the folder, so nothing below it is marked.
        DiffFilesystemContext child = child_context(entry_path, entry);
        child.repository = context.repository;
        child.state = context.state;
        child.base_repository = context.base_repository;
        child.base_state = context.base_state;
        child.mark_dirty = false;
        start_task(std::move(child));
        co_return StateResult<void>{};
    }
    // Two directories. A folder staged as new (made by a move into it, or staged with what it
    // holds) and renamed in case on disk since is that rename, as a tracked folder's is: the
    // user sees the spelling the next commit takes.
    const bool staged_new = scanned.node_flags().contains(NodeFlags::Staged) && !has_base;
    if (context.mark_dirty && !has_base && !staged_arrival && !(staged_new && names_differ)) {
        auto adding = emit_dirty_add_node_single(state_nodes.repository, state_nodes.state, entry_path, sink,
                                                 stats.added, scanned_index);
        auto added = co_await std::move(adding);
        if (!added) co_return Err(std::move(added).error());
    } else if (names_differ) {
        NodeChangeState from = NodeChangeState::of(state_nodes.repository, state_nodes.state, scanned_index, scanned);
        NodeChangeState to = has_base ? NodeChangeState::of(base_nodes.repository, base_nodes.state, base_index, base->first)
                                      : NodeChangeState::invalid(base_nodes.repository, base_nodes.state);
        auto adding = add_change(sink, std::move(from), std::move(to), entry_path, scanned_path, FileAction::Move,
                                 context.filter_flags);
        auto added = co_await std::move(adding);
        if (!added) co_return Err(std::move(added).error());
    }
    DiffFilesystemContext child = child_context(entry_path, entry);
    child.repository = state_nodes.repository;
    child.state = state_nodes.state;
    child.state_path = scanned_path;
    child.state_node = scanned_index;
    child.base_repository = base_nodes.repository;
    child.base_state = base_nodes.state;
    child.base_path = base ? base->second : RelativePath();
    child.base_node = has_base ? base_index : INVALID;
    if (base && base->first.is_link()) {
        auto base_resolving = resolve_link(NodeLink::of_record(base->first), context.base_repository, context.base_state);
        auto base_resolved = co_await std::move(base_resolving);
        if (!base_resolved) co_return Err(std::move(base_resolved).error());
        child.base_repository = base_resolved.value().first;
        child.base_state = base_resolved.value().second;
        child.base_node = base->first.child;
    }
    start_task(std::move(child));
    co_return StateResult<void>{};
}

StateTask<bool> DirectoryWalk::base_holds(std::uint32_t index, const Node& record) const {
    if (!context.base_state || !context.base_repository || !state_nodes.repository) co_return false;
    if (context.base_repository->id() != state_nodes.repository->id() || record.address.context.is_zero())
        co_return false;
    if (node::block_of(index) >= context.base_state->block_count()) co_return false;
    auto reading = context.base_state->node(context.base_repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const Node there = read.value();
    co_return !there.is_discarded() && there.is_file() && there.address.context == record.address.context;
}

StateTask<void> DirectoryWalk::missing_node(std::uint32_t index) {
    auto getting = get_filtered_node_and_path(state_nodes, context.state_path, index, context.filter_flags);
    auto got = co_await std::move(getting);
    if (!got) co_return Err(std::move(got).error());
    if (!got.value()) co_return StateResult<void>{};
    const auto& [record, path] = *got.value();
    ChangeSink sink(changes);
    if (record.is_directory()) {
        std::vector<PendingDirDelete> pending;
        auto deleting = emit_filesystem_subtree_deletes(state_nodes.state, state_nodes.repository, record, path, sink,
                                                        pending, index, context.filter_flags, context.mark_dirty);
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return Err(std::move(deleted).error());
        co_return StateResult<void>{};
    }
    if (context.mark_dirty) {
        // A file the reference state never had was only ever added here: it goes, unreported.
        // One staged as moved here is a committed file the user deleted at its new place. One
        // a merge brought is the merge's result: it stays, marked deleted in the working tree,
        // unless it stands in a conflict not settled yet (then nothing is marked on it).
        const bool merged = record.node_flags().contains(NodeFlags::StagedMerge);
        if (record.is_file() && !merged && !find_hash(base_nodes.children, record.name_hash)) {
            auto asking = base_holds(index, record);
            auto held = co_await std::move(asking);
            if (!held) co_return Err(std::move(held).error());
            if (!held.value()) {
                pending_discards.push_back(index);
                co_return StateResult<void>{};
            }
        }
        if (!in_unsettled_conflict(record)) {
            auto marking = state_nodes.state->node_mark_dirty(state_nodes.repository, index, NodeFlags::DirtyDelete, true);
            auto marked = co_await std::move(marking);
            if (!marked) co_return Err(std::move(marked).error());
        }
    }
    auto adding = add_change(sink, NodeChangeState::of(state_nodes.repository, state_nodes.state, index, record),
                             NodeChangeState::invalid(state_nodes.repository, state_nodes.state), path, std::nullopt,
                             FileAction::Delete, context.filter_flags);
    co_return co_await std::move(adding);
}

StateTask<void> DirectoryWalk::unpaired_entry(const DirectoryEntry& entry, const RelativePath& entry_path) {
    ChangeSink sink(changes);
    change::FileDiffContext file_context{std::nullopt, context.state_node, context.repository, context.state,
                                         INVALID, context.mark_dirty, std::nullopt};
    if (!is_dir(entry)) {
        // A file written where the reference state has one whose node moved away (and is gone
        // from where it went) is that file changed, as the commit will store it. Only where
        // this folder stands at the same path on both sides and in the working tree.
        const std::optional<std::size_t> j = find_hash(base_nodes.children, entry.name_hash);
        if (j && context.base_path.as_str() == context.path.as_str() &&
            context.state_path.as_str() == context.path.as_str()) {
            auto asking = reference_file_left_here(context, base_nodes.children[*j].index, entry.name);
            auto asked = co_await std::move(asking);
            if (!asked) co_return Err(std::move(asked).error());
            file_context.replaced = std::move(asked).value();
        }
        auto handling = handle_single_file_compare_result(file_context, std::nullopt, entry_path, sink, stats,
                                                          context.filter_flags, CompareOutcome::Missing, false);
        co_return co_await std::move(handling);
    }
    if (context.layers) {
        for (const ScanLayer& layer : *context.layers) {
            if (layer.path != entry_path.as_str()) continue;
            DiffFilesystemContext child = child_context(entry_path, entry);
            child.repository = child.base_repository = layer.repository;
            child.state = child.base_state = layer.state;
            child.state_path = child.base_path = entry_path;
            child.state_node = child.base_node = layer.node;
            child.layers = std::make_shared<const std::vector<ScanLayer>>();
            start_task(std::move(child));
            co_return StateResult<void>{};
        }
    }
    DiffFilesystemContext child = child_context(entry_path, entry);
    child.repository = context.repository;
    child.state = context.state;
    child.base_repository = context.base_repository;
    child.base_state = context.base_state;
    // A folder of the revision that the scanned state holds as deleted (the user deleted it, and
    // a stage or an earlier scan recorded that) and that the user made again: it is that folder,
    // no new one, and what it holds is compared with what the revision holds there, as a file
    // written again where it was deleted is. The next scan finds the folder so, and lists the
    // same changes.
    auto recalling = deleted_folder_made_again(entry);
    auto recalled = co_await std::move(recalling);
    if (!recalled) co_return Err(std::move(recalled).error());
    const std::optional<std::uint32_t> made_again = recalled.value();
    if (made_again) {
        child.base_path = entry_path;
        child.base_node = *made_again;
    }
    if (context.mark_dirty && made_again) {
        // The folder's own node takes its place again, as the revision holds it: what the user
        // wrote in it is compared with the revision's files, each taken back where it holds the
        // revision's bytes again, so that the next scan walks that same node.
        auto restoring = restore_deleted_folder(*made_again);
        auto restored = co_await std::move(restoring);
        if (!restored) co_return Err(std::move(restored).error());
        child.state_path = entry_path;
        child.state_node = *made_again;
        start_task(std::move(child));
        co_return StateResult<void>{};
    }
    if (context.mark_dirty) {
        Node record;
        record.flags = NodeFlags::DirtyAdd.bits();
        record.name_hash = entry.name_hash;
        auto adding = context.state->node_add(context.repository, context.state_node, entry.name, record);
        auto added = co_await std::move(adding);
        if (!added)
            co_return Err(drav_error_set::forward<StateErrors>(std::move(added), "scan add: failed to add new directory node")
                              .error());
        const std::uint32_t index = added.value();
        if (!made_again) {
            auto emitting =
                emit_dirty_add_node_single(context.repository, context.state, entry_path, sink, stats.added, index);
            auto emitted = co_await std::move(emitting);
            if (!emitted) co_return Err(std::move(emitted).error());
        }
        auto marking = context.state->node_mark_dirty(context.repository, context.state_node, NodeFlags::Dirty, false);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Err(std::move(marked).error());
        child.state_path = entry_path;
        child.state_node = index;
        start_task(std::move(child));
        co_return StateResult<void>{};
    }
    start_task(std::move(child));
    if (made_again) co_return StateResult<void>{};
    auto handling = handle_single_file_compare_result(file_context, std::nullopt, entry_path, sink, stats,
                                                      context.filter_flags, CompareOutcome::Missing, true);
    co_return co_await std::move(handling);
}

StateTask<void> DirectoryWalk::restore_deleted_folder(std::uint32_t index) const {
    auto reading = context.base_state->node(context.base_repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const Node committed = read.value();
    auto loading = context.state->block(context.repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    const BlockRef block = loaded.value();
    bool newly_modified = false;
    {
        node::NodeBlockWriter writer = block->write();
        Node& record = writer.node(node::slot_of(index));
        // Its Staged mark stays: what is staged below it (a file of it not made again is still
        // staged as deleted) is found through it.
        record.flags = static_cast<std::uint16_t>(committed.flags | (record.flags & NodeFlags::Staged.bits()));
        record.mode = committed.mode;
        newly_modified = !writer.set_modified();
    }
    if (newly_modified) context.state->block_modified(block, node::block_of(index));
    context.state->mark_dirty();
    co_return StateResult<void>{};
}

StateTask<std::optional<std::uint32_t>> DirectoryWalk::deleted_folder_made_again(const DirectoryEntry& entry) const {
    using Out = std::optional<std::uint32_t>;
    // Only where this folder stands at the same path on both sides and in the working tree.
    if (context.base_path.as_str() != context.path.as_str() || context.state_path.as_str() != context.path.as_str())
        co_return Out();
    if (!context.base_state || !context.state || context.base_state == context.state || !context.base_repository ||
        !context.repository || context.base_repository->id() != context.repository->id())
        co_return Out();
    const std::optional<std::size_t> j = find_hash(base_nodes.children, entry.name_hash);
    if (!j) co_return Out();
    const std::uint32_t index = base_nodes.children[*j].index;
    if (index == 0 || index == INVALID || node::block_of(index) >= context.state->block_count()) co_return Out();
    auto reading = context.base_state->node(context.base_repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    if (read.value().is_discarded() || !read.value().is_directory()) co_return Out();
    // Another spelling of the name is another folder to the working tree.
    auto naming = context.base_state->node_name_clone(context.base_repository, index);
    auto named = co_await std::move(naming);
    if (!named) co_return Err(std::move(named).error());
    if (named.value() != entry.name) co_return Out();
    // The scanned state's own copy of that node tells what became of it: deleted, not moved.
    auto here_reading = context.state->node(context.repository, index);
    auto here_read = co_await std::move(here_reading);
    if (!here_read) co_return Err(std::move(here_read).error());
    const Node here = here_read.value();
    if (here.is_discarded() || !here.is_directory() || !marked_deleted(here) || here.parent != read.value().parent)
        co_return Out();
    co_return Out(index);
}

StateTask<void> DirectoryWalk::run(util::fs::DirectoryListing listing) {
    const std::shared_ptr<const filter::Filter> filter = context.repository->filter();
    std::vector<std::pair<DirectoryEntry, RelativePath>> unpaired;
    // The entry each node was paired with (the entries stay in place while the loop runs).
    std::vector<const std::string*> paired_names(state_nodes.children.size(), nullptr);
    // Each entry's path is written here and taken back after it; most entries of a tree
    // that has not changed are settled from its texts, and only the others are made a path.
    RelativePathBuf scratch = context.path.push_into_buf("");
    // Two entries whose names differ only in letter case both pair with one node: the one spelled
    // as the node is named is that node, and the other is the duplicate the warning names. The
    // listing's order does not decide, or an empty folder left in another spelling would take the
    // node's place, and the files of the folder of the node's own name would read as deleted.
    // Each such entry keeps the node's name here, for the warning to name both spellings.
    std::vector<std::string> tracked_spelling(listing.entries.size());
    {
        // The entries' name hashes sorted with their places find the twins without a node
        // allocated for each entry of a large folder.
        std::vector<std::pair<std::uint64_t, std::size_t>> by_hash(listing.entries.size());
        for (std::size_t k = 0; k < listing.entries.size(); ++k) by_hash[k] = {listing.entries[k].name_hash, k};
        std::sort(by_hash.begin(), by_hash.end());
        std::vector<std::pair<std::size_t, std::size_t>> twins;  // (first entry, later entry)
        for (std::size_t r = 1, first = 0; r < by_hash.size(); ++r) {
            if (by_hash[r].first != by_hash[first].first) {
                first = r;
                continue;
            }
            twins.emplace_back(by_hash[first].second, by_hash[r].second);
        }
        std::sort(twins.begin(), twins.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [first, later] : twins) {
            const std::optional<std::size_t> i = find_hash(state_nodes.children, listing.entries[first].name_hash);
            if (!i) continue;
            auto naming = state_nodes.state->node_name_clone(state_nodes.repository, state_nodes.children[*i].index);
            auto named = co_await std::move(naming);
            if (!named) continue;
            const std::uint64_t hash = listing.entries[first].name_hash;
            bool spelled = false;
            for (std::size_t k = first; k < listing.entries.size(); ++k)
                spelled |= listing.entries[k].name_hash == hash && listing.entries[k].name == named.value();
            if (!spelled) continue;
            for (std::size_t k = first; k < listing.entries.size(); ++k)
                if (listing.entries[k].name_hash == hash && listing.entries[k].name != named.value())
                    tracked_spelling[k] = named.value();
        }
    }
    // An examined listing has had its entries tried by their times already.
    std::optional<TimePrefetch> prefetch;
    if (!passed) prefetch.emplace(state_nodes, listing.entries, scratch, state_blocks);
    for (std::size_t k = 0; k < listing.entries.size(); ++k) {
        const TimePrefetch::Made* made = prefetch ? &prefetch->before(k) : nullptr;
        DirectoryEntry& entry = listing.entries[k];
        if (!tracked_spelling[k].empty()) {
            DRAV_LOG_WARN("drav_revision::state", "Multiple files with case-only differences found: " +
                                                      tracked_spelling[k] + ", " + entry.name +
                                                      " - remove duplicates before staging");
            continue;
        }
        // An entry settled where it was examined is passed here without a path: it is no
        // library folder, the filter keeps it, and only two entries of one name are told.
        if (passed && (*passed)[k] != kNotPassed) {
            const std::size_t i = (*passed)[k];
            if (seen[i]) {
                DRAV_LOG_WARN("drav_revision::state", "Multiple files with case-only differences found: " +
                                                          *paired_names[i] + ", " + entry.name +
                                                          " - remove duplicates before staging");
                continue;
            }
            seen[i] = 1;
            paired_names[i] = &entry.name;
            stats.unchanged.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // The repository's own folder is never walked, nor reported.
        if (entry.name == ".drav" || entry.name == ".zorq") continue;
        const RelativePathBuf::Mark directory_end = scratch.mark();
        scratch.push(entry.name);
        struct Restore {
            RelativePathBuf& buf;
            RelativePathBuf::Mark mark;
            ~Restore() { buf.back_to(mark); }
        } restore{scratch, directory_end};
        if (filter->emit_excludes(scratch.as_str(), scratch.lowercase(), is_dir(entry), context.filter_flags)) continue;
        auto entry_path = [&scratch] {
            RelativePathBuf copy = scratch;
            return std::move(copy).freeze();
        };
        const std::optional<std::size_t> i = made ? made->child : find_hash(state_nodes.children, entry.name_hash);
        if (!i) {
            unpaired.emplace_back(std::move(entry), entry_path());
            continue;
        }
        if (seen[*i]) {
            // Two entries whose names differ only in letter case would both pair with one node.
            DRAV_LOG_WARN("drav_revision::state", "Multiple files with case-only differences found: " + *paired_names[*i] +
                                                      ", " + entry.name + " - remove duplicates before staging");
            continue;
        }
        seen[*i] = 1;
        paired_names[*i] = &entry.name;
        // An examined listing has had its entries tried by their times already.
        if (!passed && unchanged_by_time(*i, entry, scratch.lowercase(), made ? made->record_key() : nullptr)) continue;
        // A task holds its arguments by reference: the path lives here until it ends.
        const RelativePath paired_path = entry_path();
        auto pairing = pair_entry(*i, entry, paired_path);
        auto paired = co_await std::move(pairing);
        if (!paired) co_return Err(std::move(paired).error());
    }
    // A listing cut short must not read as deleted paths.
    if (listing.error) co_return Err(StateErrors::internal(std::move(*listing.error)));
    for (std::size_t i = 0; i < state_nodes.children.size(); ++i) {
        if (seen[i]) continue;
        auto handling = missing_node(state_nodes.children[i].index);
        auto handled = co_await std::move(handling);
        if (!handled) co_return Err(std::move(handled).error());
    }
    for (const auto& [entry, entry_path] : unpaired) {
        auto handling = unpaired_entry(entry, entry_path);
        auto handled = co_await std::move(handling);
        if (!handled) co_return Err(std::move(handled).error());
    }
    while (auto finished = co_await tasks.join_next()) {
        std::optional<StateResult<SubtreeScanResult>> outcome;
        try {
            outcome.emplace(finished->get());
        } catch (const std::exception& e) {
            outcome.emplace(Err(StateErrors::internal_with_context(std::string(e.what()), "Task failure")));
        }
        if (!*outcome) co_return Err(std::move(*outcome).error());
        SubtreeScanResult& result = outcome->value();
        changes.insert(changes.end(), std::make_move_iterator(result.changes.begin()),
                       std::make_move_iterator(result.changes.end()));
        stats.append(result.stats);
    }
    co_return StateResult<void>{};
}

StateTask<StateChildrenNodes> collect_node_list(RepositoryRef repository, std::shared_ptr<State> state,
                                                std::uint32_t node) {
    if (node == INVALID) co_return StateChildrenNodes{{}, std::move(repository), std::move(state)};
    auto reading = state->node(repository, node);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    if (!read.value().is_directory())
        co_return StateChildrenNodes{{{read.value().name_hash, node}}, std::move(repository), std::move(state)};
    auto listing = state->collect_children_unsorted(repository, node, false, true);
    co_return co_await std::move(listing);
}

StateTask<std::uint32_t> ensure_scan_dir_chain(RepositoryRef repository, std::shared_ptr<State> state,
                                               std::string_view path) {
    std::uint32_t current = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view component = path.substr(start, slash - start);
        start = slash + 1;
        if (component.empty()) continue;
        const std::uint64_t hash = drav_storage::hash::hash_string(component);
        auto finding = state->find_subnode(repository, current, hash);
        auto found = co_await std::move(finding);
        if (found) {
            current = found.value();
            continue;
        }
        Node record;
        record.flags = NodeFlags::DirtyAdd.bits();
        record.name_hash = hash;
        auto adding = state->node_add(repository, current, std::string(component), record);
        auto added = co_await std::move(adding);
        if (!added)
            co_return Err(
                drav_error_set::forward<StateErrors>(std::move(added), "scan add: failed to create entry directory node")
                    .error());
        current = added.value();
    }
    co_return current;
}

}  // namespace drav_revision::state
