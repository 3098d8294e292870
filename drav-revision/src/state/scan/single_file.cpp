// One working file against its node: the outcome, then the changes, counts and marks it
// gives.
#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::state {

using drav_base::Err;
using node::INVALID;

namespace {

bool valid_index(std::uint32_t index) { return index != 0 && index != INVALID; }

// A folder replaced by something else on disk takes what was staged in it along: each staged
// node below is marked deleted in the working tree, so that the staged report does not go on
// showing a move or an addition whose file is gone. Links are not entered.
StateTask<void> mark_staged_below_deleted(const std::shared_ptr<State>& state, const RepositoryRef& repository,
                                          std::uint32_t folder) {
    auto listing = state->node_children(repository, folder);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Err(std::move(listed).error());
    for (const std::uint32_t child : listed.value()) {
        auto reading = state->node(repository, child);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(std::move(read).error());
        const Node record = read.value();
        if (record.is_link() || record.is_discarded()) continue;
        if (record.is_directory()) {
            auto descending = mark_staged_below_deleted(state, repository, child);
            if (auto descended = co_await std::move(descending); !descended) co_return descended;
            continue;
        }
        if (!record.node_flags().contains(NodeFlags::Staged) || in_unsettled_conflict(record)) continue;
        auto marking = state->node_mark_dirty(repository, child, NodeFlags::DirtyDelete, true);
        if (auto marked = co_await std::move(marking); !marked) co_return marked;
    }
    co_return StateResult<void>{};
}

// Whether the folder of `path` holds a regular file whose name is the last name of `path` in
// any letter case.
bool regular_file_in_any_case(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::uint64_t wanted = drav_storage::hash::hash_string(name);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
        const std::string other = entry.path().filename().string();
        if (other == name || drav_storage::hash::hash_string(other) != wanted) continue;
        struct stat metadata {};
        if (drav_storage::local::path_status(entry.path().c_str(), &metadata, false) == 0 && (metadata.st_mode & 0xF000) == 0x8000) return true;
    }
    return false;
}

// Whether the working file at `path`, which stands for the reference file `replaced` deleted
// at that very place (the user deleted it, and a stage recorded that), holds that file's bytes
// and mode again: then nothing changed, and, when the scan marks, the deletion is taken back
// (the scanned state's node is the reference file again), as a scan drops an addition whose
// file is gone. The next commit stores nothing of either. A file deleted where a move took it,
// or in a folder deleted with it, is not taken back here: its node stands at another place.
StateTask<bool> restored_as_it_was(const change::FileDiffContext& context, const NodeChangeState& replaced,
                                   const RelativePath& path) {
    const std::uint32_t index = replaced.node;
    if (!valid_index(index) || !replaced.state || replaced.state == context.state || !context.state ||
        node::block_of(index) >= context.state->block_count())
        co_return false;
    auto reading = replaced.state->node(replaced.repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const Node committed = read.value();
    auto here_reading = context.state->node(context.repository, index);
    auto here_read = co_await std::move(here_reading);
    if (!here_read) co_return Err(std::move(here_read).error());
    const Node here = here_read.value();
    // Only in the folder the node still stands in: a folder deleted and made again is walked as
    // a new node, which the deleted file's node does not belong to.
    if (!context.parent_node || *context.parent_node != here.parent) co_return false;
    if (!committed.is_file() || committed.is_link() || !marked_deleted(here) || here.parent != committed.parent ||
        here.name_hash != committed.name_hash || in_unsettled_conflict(here) ||
        here.node_flags().contains(NodeFlags::StagedMerge))
        co_return false;
    auto naming = context.state->node_name_clone(context.repository, index);
    auto named = co_await std::move(naming);
    if (!named || named.value() != path.name()) co_return false;
    instance::WorkingCopy* wc = context.repository->working_copy();
    if (!wc || !wc->root) co_return false;
    struct stat metadata {};
    const std::filesystem::path file = path.to_absolute_path(*wc->root);
    if (drav_storage::local::path_status(file.c_str(), &metadata, false) != 0 || (metadata.st_mode & 0xF000) != 0x8000) co_return false;
    if (executable_mode(metadata) != (committed.mode & 1)) co_return false;
    auto checking = is_file_modified(context.repository, committed, path, file_times(metadata),
                                     static_cast<std::uint64_t>(metadata.st_size), true);
    auto checked = co_await std::move(checking);
    if (!checked) co_return Err(std::move(checked).error());
    if (checked.value().modified) co_return false;
    if (!context.mark_dirty) co_return true;
    auto loading = context.state->block(context.repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    const BlockRef block = loaded.value();
    bool newly_modified = false;
    {
        node::NodeBlockWriter writer = block->write();
        Node& record = writer.node(node::slot_of(index));
        record.flags = committed.flags;
        record.address = committed.address;
        record.size = committed.size;
        record.mode = committed.mode;
        newly_modified = !writer.set_modified();
    }
    if (newly_modified) context.state->block_modified(block, node::block_of(index));
    context.state->mark_dirty();
    auto clearing = context.state->clear_dirty_ancestors(context.repository, index);
    if (auto cleared = co_await std::move(clearing); !cleared) co_return Err(std::move(cleared).error());
    co_return true;
}

}  // namespace

StateTask<std::optional<NodeChangeState>> reference_file_left_here(const DiffFilesystemContext& context,
                                                                   std::uint32_t base_index, std::string_view name) {
    using Out = std::optional<NodeChangeState>;
    if (!valid_index(base_index) || !context.base_state || !context.state || context.base_state == context.state ||
        !context.base_repository || !context.repository || context.base_repository->id() != context.repository->id())
        co_return Out();
    auto reading = context.base_state->node(context.base_repository, base_index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(std::move(read).error());
    const Node record = read.value();
    if (record.is_discarded() || !record.is_file()) co_return Out();
    auto naming = context.base_state->node_name_clone(context.base_repository, base_index);
    auto named = co_await std::move(naming);
    if (!named) co_return Err(std::move(named).error());
    // Another spelling of the name is another file to the working tree.
    if (named.value() != name) co_return Out();
    const Out left = NodeChangeState::of(context.base_repository, context.base_state, base_index, record);
    // Only the scanned state's own copy of that node tells where it went: a state that is no
    // copy of the reference (a revision a folder is restored from) holds other nodes there.
    if (node::block_of(base_index) >= context.state->block_count()) co_return Out();
    auto here_reading = context.state->node(context.repository, base_index);
    auto here_read = co_await std::move(here_reading);
    if (!here_read) co_return Err(std::move(here_read).error());
    const Node here = here_read.value();
    const bool same_file = !here.is_discarded() && here.is_file() && !record.address.context.is_zero() &&
                           here.address.context == record.address.context;
    if (!same_file) co_return Out();
    if (marked_deleted(here)) co_return left;
    // The node stands elsewhere now; the scan of that place may not have been made yet, so the
    // disk tells whether its file is still there.
    instance::WorkingCopy* wc = context.repository->working_copy();
    if (!wc || !wc->root) co_return Out();
    auto pathing = context.state->node_path(context.repository, base_index);
    auto pathed = co_await std::move(pathing);
    if (!pathed) co_return Err(std::move(pathed).error());
    struct stat metadata {};
    const std::filesystem::path there = *wc->root / std::filesystem::u8path(pathed.value());
    if (drav_storage::local::path_status(there.c_str(), &metadata, false) == 0 && (metadata.st_mode & 0xF000) == 0x8000) co_return Out();
    // Renamed in case on disk since, it is still there: one node whatever the case.
    if (errno == ENOENT && regular_file_in_any_case(there)) co_return Out();
    co_return left;
}

StateTask<CompareOutcome> compare_single_file_against_state(std::optional<Node> node,
                                                            std::optional<Node> base_node,
                                                            RepositoryRef repository, struct stat metadata,
                                                            RelativePath path) {
    if (!node) co_return CompareOutcome::Missing;
    const bool regular = (metadata.st_mode & 0xF000) == 0x8000;
    if (!regular) co_return node->is_file() ? CompareOutcome::BecameNonFile : CompareOutcome::Unchanged;
    if (!node->is_file()) co_return CompareOutcome::BecameFile;
    // chmod leaves the modification time alone, so an executable bit changed on its own would
    // pass the time shortcut below unnoticed.
    if (executable_mode(metadata) != (node->mode & 1)) co_return CompareOutcome::Modified;
    // The recorded time only stands for this node when the base holds the same content.
    const bool ignore_record = !base_node || base_node->address.hash != node->address.hash;
    auto checking = is_file_modified(repository, *node, path, file_times(metadata),
                                     static_cast<std::uint64_t>(metadata.st_size), ignore_record);
    auto checked = co_await std::move(checking);
    if (!checked) co_return Err(std::move(checked).error());
    co_return checked.value().modified ? CompareOutcome::Modified : CompareOutcome::Unchanged;
}

StateTask<void> handle_single_file_compare_result(change::FileDiffContext context,
                                                  std::optional<RelativePath> moved_from,
                                                  RelativePath path, ChangeSink& sink,
                                                  FilesystemDiffStats& stats, std::uint16_t filter_flags,
                                                  CompareOutcome outcome, bool disk_is_directory) {
    auto emit = [&](NodeChangeState from, NodeChangeState to, std::optional<RelativePath> from_path,
                    FileAction action) -> StateTask<void> {
        auto adding = add_change(sink, std::move(from), std::move(to), path, from_path, action, filter_flags);
        co_return co_await std::move(adding);
    };
    switch (outcome) {
        case CompareOutcome::Unchanged: {
            if (moved_from) {
                auto emitting = emit(context.create_from_change_state(), context.new_file_change_state(), moved_from,
                                     FileAction::Move);
                auto emitted = co_await std::move(emitting);
                if (!emitted) co_return Err(std::move(emitted).error());
                stats.modified.fetch_add(1, std::memory_order_relaxed);
                co_return StateResult<void>{};
            }
            stats.unchanged.fetch_add(1, std::memory_order_relaxed);
            if (context.mark_dirty && valid_index(context.node_index) && context.node &&
                context.node->node_flags().contains(NodeFlags::Dirty)) {
                auto clearing = context.state->node_clear_dirty(context.repository, context.node_index);
                co_return co_await std::move(clearing);
            }
            co_return StateResult<void>{};
        }
        case CompareOutcome::Modified: {
            const FileAction action = moved_from ? FileAction::Move : FileAction::Keep;
            if (context.mark_dirty && valid_index(context.node_index)) {
                // A dirty mark replaces the node's action bits: a node staged as moved or
                // copied keeps that action beside the modification.
                NodeFlags mark = moved_from ? NodeFlags::DirtyMove : NodeFlags::DirtyModify;
                if (context.node && context.node->node_flags().contains(NodeFlags::StagedMove)) mark |= NodeFlags::DirtyMove;
                if (context.node && context.node->node_flags().contains(NodeFlags::StagedCopy)) mark |= NodeFlags::DirtyCopy;
                auto marking = context.state->node_mark_dirty(context.repository, context.node_index, mark, true);
                auto marked = co_await std::move(marking);
                if (!marked) co_return Err(std::move(marked).error());
            }
            auto emitting = emit(context.create_from_change_state(), context.new_file_change_state(), moved_from, action);
            auto emitted = co_await std::move(emitting);
            if (!emitted) co_return Err(std::move(emitted).error());
            stats.modified.fetch_add(1, std::memory_order_relaxed);
            co_return StateResult<void>{};
        }
        case CompareOutcome::Missing: {
            if (context.replaced && !disk_is_directory) {
                auto asking = restored_as_it_was(context, *context.replaced, path);
                auto restored = co_await std::move(asking);
                if (!restored) co_return Err(std::move(restored).error());
                if (restored.value()) {
                    stats.unchanged.fetch_add(1, std::memory_order_relaxed);
                    co_return StateResult<void>{};
                }
            }
            NodeChangeState to = disk_is_directory ? context.new_directory_change_state() : context.new_file_change_state();
            if (!disk_is_directory && context.mark_dirty) {
                std::uint32_t parent = 0;
                if (context.parent_node) {
                    parent = *context.parent_node;
                } else if (auto parent_text = path.parent(); parent_text && !parent_text->empty()) {
                    auto looking = context.state->find_node_link(context.repository, std::string(*parent_text));
                    auto looked = co_await std::move(looking);
                    if (!looked)
                        co_return Err(drav_error_set::forward<StateErrors>(
                                          std::move(looked), "scan add: parent directory node missing for nested add")
                                          .error());
                    parent = looked.value().node;
                }
                Node record;
                record.flags = static_cast<std::uint16_t>(NodeFlags::File.bits() | NodeFlags::DirtyAdd.bits());
                record.name_hash = drav_storage::hash::hash_string(path.name());
                auto adding = context.state->node_add(context.repository, parent, std::string(path.name()), record);
                auto added = co_await std::move(adding);
                const std::uint32_t index = added ? added.value() : INVALID;
                auto marking = context.state->node_mark_dirty(context.repository, parent, NodeFlags::Dirty, false);
                (void)co_await std::move(marking);
                to = NodeChangeState{context.repository, context.state, index, NodeFlags(record.flags), {}, record.mode};
            }
            if (context.replaced && !disk_is_directory) {
                auto emitting = emit(*context.replaced, std::move(to), std::nullopt, FileAction::Keep);
                auto emitted = co_await std::move(emitting);
                if (!emitted) co_return Err(std::move(emitted).error());
                stats.modified.fetch_add(1, std::memory_order_relaxed);
                co_return StateResult<void>{};
            }
            auto emitting = emit(context.invalid_change_state(), std::move(to), std::nullopt, FileAction::Add);
            auto emitted = co_await std::move(emitting);
            if (!emitted) co_return Err(std::move(emitted).error());
            stats.added.fetch_add(1, std::memory_order_relaxed);
            co_return StateResult<void>{};
        }
        case CompareOutcome::BecameFile:
        case CompareOutcome::BecameNonFile: {
            if (outcome == CompareOutcome::BecameFile && context.mark_dirty && valid_index(context.node_index) &&
                context.node && context.node->is_directory()) {
                auto marking = mark_staged_below_deleted(context.state, context.repository, context.node_index);
                if (auto marked = co_await std::move(marking); !marked) co_return marked;
            }
            // A staged file the user replaced by a folder goes the same way: a file staged as
            // moved here is then the deletion of the committed file at its earlier place.
            if (outcome == CompareOutcome::BecameNonFile && context.mark_dirty && valid_index(context.node_index) &&
                context.node && context.node->is_file() && context.node->node_flags().contains(NodeFlags::Staged) &&
                !in_unsettled_conflict(*context.node)) {
                auto marking = context.state->node_mark_dirty(context.repository, context.node_index,
                                                              NodeFlags::DirtyDelete, true);
                if (auto marked = co_await std::move(marking); !marked) co_return marked;
            }
            // What only a scan ever saw (marked added, never staged) was never part of the
            // revision: its replacement is an addition, and nothing was deleted.
            if (!(context.node && scan_only(*context.node))) {
                // The node goes under its own spelling: the entry that took its place may spell
                // the name in another case.
                auto deleting = add_change(sink, context.create_from_change_state(), context.invalid_change_state(),
                                           moved_from ? *moved_from : path, std::nullopt, FileAction::Delete,
                                           filter_flags);
                auto deleted = co_await std::move(deleting);
                if (!deleted) co_return Err(std::move(deleted).error());
            }
            NodeChangeState to = outcome == CompareOutcome::BecameFile ? context.new_file_change_state()
                                                                       : context.new_directory_change_state();
            auto adding = emit(context.invalid_change_state(), std::move(to), std::nullopt, FileAction::Add);
            co_return co_await std::move(adding);
        }
    }
    co_return StateResult<void>{};
}

}  // namespace drav_revision::state
