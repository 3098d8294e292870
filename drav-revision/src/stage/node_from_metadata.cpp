// Staging one working-directory entry under its staged parent from its name and metadata: a
// new node, a node of the other kind replaced, a changed node restaged, a node staged for
// deletion revived, names that differ only in letter case settled. No content is read here
// except by the modification check; content is hashed and stored when the state is committed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "drav_base/log/log.h"
#include "drav_base/types/thread_random.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/stage/case_folders.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::stage {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::stage";

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Filters unless the call forces; a forced call still keeps the built-in exclusions away.
bool excluded(const RepositoryRef& repository, const RelativePath& path) {
    auto context = interface::try_execution_context();
    const bool force = context && context->options().force != 0;
    if (force) return filter::Filter::builtin_excludes(path, true);
    return repository->filter()->emit_excludes(path, true, 3);
}

// Renames `from` to `to`, names that differ only in letter case, and makes the rename durable
// before the stage records anything of it. Where `to` names nothing (a volume that tells case
// apart) one rename does it, so that the user's file is under one of its two names at every
// moment, a power cut included. A volume that ignores letter case finds `to` already there (it
// is `from`), and would take a plain rename for one that changes nothing: the entry goes
// through a temporary name beside it, under which the user's file lives between the two
// renames; that name is none the library takes for its own leftovers (which walks remove), and
// no filter hides it. All of it goes through the file seam, as the working tree's other writes.
std::optional<std::string> rename_case(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace local = drav_storage::local;
    std::error_code error;
    struct stat existing {};
    if (drav_storage::local::path_status(to.c_str(), &existing, false) != 0 && errno == ENOENT) {
        error = local::rename_path(from, to);
    } else {
        const std::filesystem::path temporary = from.parent_path() / (from.filename().string() + ".~dravcase");
        error = local::rename_path(from, temporary);
        if (!error) error = local::rename_path(temporary, to);
    }
    if (!error) error = local::sync_directory(to.parent_path());
    if (!error) return std::nullopt;
    return "Unable to rename file system path " + from.string() + " to " + to.string() + ": " + error.message();
}

constexpr int kSettleAttempts = 8;

// Whether two reads of a file's metadata saw the same version of it.
bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void note_block(State& state, const state::BlockRef& block, std::uint32_t index, bool newly) {
    if (newly) state.block_modified(block, node::block_of(index));
    state.mark_dirty();
}

}  // namespace

NodeFlags keeping_settled(NodeFlags mark, NodeFlags own) {
    if (!own.contains(NodeFlags::StagedMergeResolved) || mark.contains(NodeFlags::StagedMergeConflict)) return mark;
    mark |= NodeFlags::StagedMergeResolved;
    if (!mark.contains(NodeFlags::StagedMergeMine) && !mark.contains(NodeFlags::StagedMergeTheirs)) {
        if (own.contains(NodeFlags::StagedMergeMine)) mark |= NodeFlags::StagedMergeMine;
        if (own.contains(NodeFlags::StagedMergeTheirs)) mark |= NodeFlags::StagedMergeTheirs;
    }
    return mark;
}

bool is_reserved_name(std::string_view name) {
    return name == ".drav" || name == ".zorq" || ends_with(name, ".~dravtemp") || ends_with(name, "~base") ||
           ends_with(name, "~theirs");
}

std::vector<std::string> files_on_disk_below(const std::filesystem::path& root, std::string_view path,
                                             std::error_code& error) {
    std::vector<std::string> found;
    const std::filesystem::path absolute = root / std::filesystem::path(std::string(path));
    for (std::filesystem::recursive_directory_iterator it(absolute, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) continue;
        const std::string name = it->path().filename().string();
        if (is_reserved_name(name) || name.ends_with("~mine")) continue;
        found.push_back(std::string(path) + "/" + it->path().lexically_relative(absolute).generic_string());
    }
    if (error == std::errc::no_such_file_or_directory) error.clear();
    return found;
}

drav_base::Context new_file_id() {
    std::mt19937_64& random = drav_base::thread_random_engine();
    const std::uint64_t ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    drav_base::Context id;
    const std::uint64_t a = random();
    const std::uint64_t b = random();
    for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    for (int i = 6; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>((i < 11 ? a : b) >> (8 * (i % 8)));
    id.bytes[6] = static_cast<std::uint8_t>(0x70 | (id.bytes[6] & 0x0F));  // version 7
    id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));  // variant
    return id;
}

StageTask<state::NodeLink> stage_node_from_metadata(std::string name, RepositoryRef repository,
                                                    std::shared_ptr<State> state, std::filesystem::path directory,
                                                    RelativePath relative_path, CountsRef counts,
                                                    struct stat metadata, StageOptions options,
                                                    std::uint32_t parent, std::optional<KnownChild> known) {
    using Out = StageResult<state::NodeLink>;
    const drav_base::Partition repository_id(repository->id().bytes);
    auto link_of = [&](std::uint32_t index) { return state::NodeLink{index, repository_id, state->revision()}; };
    if (relative_path.is_root() && (name.empty() || name == ".")) co_return Out(link_of(parent));
    if (is_reserved_name(name)) co_return Out(state::NodeLink::invalid());
    const RelativePath entry_path = relative_path.join(name);
    if (excluded(repository, entry_path)) co_return Out(state::NodeLink::invalid());

    const bool is_directory = (metadata.st_mode & S_IFMT) == S_IFDIR;
    const NodeFlags F = options.node_flags;
    const std::uint64_t name_hash = drav_storage::hash::hash_string(name);
    std::optional<std::uint32_t> existing;
    // A name looked up here is held from the lookup until its node is added, or found to be
    // there: another task staging a path through the same folder finds that node then.
    std::optional<rt::Semaphore::Permit> claim;
    if (known) {
        existing = known->index;
    } else {
        auto claiming = state->name_claims().acquire();
        claim = co_await std::move(claiming);
        if (!claim) co_return Out(Err(StageError::internal("Failed to add a node to revision tree")));
        auto looking = state->find_subnode(repository, parent, name_hash);
        auto looked = co_await std::move(looking);
        if (looked && looked.value() != 0) {
            existing = looked.value();
        } else if (!looked && !looked.error().template get<kinds::NodeNotFound>()) {
            co_return Out(Err(StageError::internal_with_context(std::move(looked).error(), "Failed to find subnode")));
        }
    }
    if (existing) {
        auto loading = state->block_with_nametable(repository, node::block_of(*existing));
        auto block = co_await std::move(loading);
        if (!block) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(block).error(), "Failed deserializing state node block")));
        const Node record = block.value()->node(node::slot_of(*existing));
        const bool fits = record.is_directory() || record.is_link() ? is_directory : (record.is_file() && !is_directory);
        if (!fits && !F.contains(NodeFlags::StagedMerge) && record.node_flags().contains(NodeFlags::StagedMergeConflict) &&
            !record.node_flags().contains(NodeFlags::StagedMergeResolved)) {
            // A conflict of a file against a folder, laid out with the other kind at the path:
            // the user's stage leaves the entry as the merge laid it out. Staged, the laid-out
            // entry would stand beside the conflicted one under the same name, where no side
            // taken nor any resolve reaches the conflict again. Taking a side or resolving the
            // path settles it; what the user put in the folder stays on disk for them.
            DRAV_LOG_INFO(kTarget, "Not staging " + std::string(entry_path.as_str()) +
                                       ": it is in conflict, settled by taking a side or resolving it");
            interface::send_path_ignored(entry_path.as_str());
            co_return Out(state::NodeLink::invalid());
        }
        if (!fits) {
            DRAV_LOG_DEBUG(kTarget, "Directory/file different, stage delete of node " + std::to_string(*existing) +
                                        " and recreate new node");
            auto deleting = stage_delete(repository, state, counts, *existing, F);
            auto deleted = co_await std::move(deleting);
            if (!deleted) co_return Out(Err(std::move(deleted).error()));
            existing.reset();
        }
    }

    if (!existing) {
        // A new node: a file gets a file identity but no content yet.
        Node record;
        record.name_hash = name_hash;
        if (!is_directory) {
            record.flags = NodeFlags::File.bits();
            record.mode = state::executable_mode(metadata);
            record.size = static_cast<std::uint64_t>(metadata.st_size);
            record.address.context = options.file_id ? *options.file_id : new_file_id();
        }
        auto adding = state->node_add(repository, parent, name, record);
        auto added = co_await std::move(adding);
        if (!added) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(added).error(), "Failed to add a node to revision tree")));
        const std::uint32_t n = added.value();
        auto marking = state->node_mark(repository, n, F | NodeFlags::StagedAdd, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
        claim.reset();
        auto dirtying = mark_staged_node_dirty(repository, state, n, NodeFlags::DirtyAdd, F);
        auto dirtied = co_await std::move(dirtying);
        if (!dirtied) co_return Out(Err(std::move(dirtied).error()));
        DRAV_LOG_DEBUG(kTarget, "Staged new node " + std::to_string(n) + " for " + name);
        if (is_directory) {
            counts->add(StageCounts::directories_visited);
            counts->add(StageCounts::directories_added);
        } else {
            counts->add(StageCounts::files_visited);
            counts->add(StageCounts::files_added);
            send_stage_file_event(std::nullopt, entry_path.as_str(), 1);
        }
        co_return Out(link_of(n));
    }

    // An existing node of the same kind: found by any later lookup, so the name is free again
    // before the file is compared.
    claim.reset();
    const std::uint32_t i = *existing;
    auto loading = state->block_with_nametable(repository, node::block_of(i));
    auto block = co_await std::move(loading);
    if (!block) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(block).error(), "Failed deserializing state node block")));
    Node copy = block.value()->node(node::slot_of(i));
    const NodeFlags flags = copy.node_flags();
    std::optional<change::FileAction> action;
    std::optional<std::string> from_path;
    RelativePath path = entry_path;
    if (flags.contains(NodeFlags::StagedDelete)) {
        // Found on disk again: back to a plain node, then restaged as modified.
        bool newly;
        {
            auto writer = block.value()->write();
            Node& slot = writer.node(node::slot_of(i));
            slot.flags &= flags.contains(NodeFlags::Dirty) ? 0x83EF : 0x8007;
            newly = !writer.set_modified();
        }
        note_block(*state, block.value(), i, newly);
        auto marking = state->node_mark(repository, i, F | NodeFlags::StagedModify, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
        auto dirtying = mark_staged_node_dirty(repository, state, i, NodeFlags::DirtyModify, F);
        auto dirtied = co_await std::move(dirtying);
        if (!dirtied) co_return Out(Err(std::move(dirtied).error()));
        action = change::FileAction::Add;
    }
    {
        auto name_ref = block.value()->node_name_ref(node::slot_of(i));
        if (!name_ref) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(name_ref).error(), "Failed to resolve node name")));
        const std::string stored(name_ref.value().str());
        name_ref.value().release();
        if (stored != name) {
            if (options.case_change == StageCaseChange::Error) {
                DRAV_LOG_ERROR(kTarget, "Node name " + stored + " does not match file system name " + name + " in path " +
                                            std::string(relative_path.as_str()) +
                                            " - use case rename if you want to rename the repository to match the "
                                            "file system, or case keep if you want to update the file system to "
                                            "match the repository");
                const std::string tracked(relative_path.join(stored).as_str());
                interface::send_error_detail(
                    "\"" + tracked + "\" is named \"" + name + "\" on disk, a name that differs only in letter case: "
                    "set case_change of DravFileStageArgs to 1 to keep \"" + stored + "\" (the file on disk is renamed "
                    "to it) or to 2 to stage the rename to \"" + name + "\"");
                co_return Out(Err(StageError::internal("A name case mismatch was detected")));
            }
            // On a disk that tells case apart, the tracked spelling may stand beside the one
            // staged as an entry of its own. Two folders are one folder here: they are merged on
            // disk, as a walk of their directory merges them, into the tracked spelling with Keep
            // and the greater of the two with Rename, unless something of one would come under a
            // name the other holds. Anything else cannot be tracked under one name: a rename of
            // case onto it would replace the user's entry, and a node respelled over it would
            // leave it untracked.
            const std::filesystem::path tracked = directory / stored;
            struct stat beside {};
            bool merged_into_tracked = false;
            if (drav_storage::local::path_status(tracked.c_str(), &beside, false) != 0) {
                if (errno != ENOENT) {
                    co_return Out(Err(StageError::internal("Failed to query file system metadata for path " +
                                                           tracked.string())));
                }
            } else if (beside.st_ino != metadata.st_ino || beside.st_dev != metadata.st_dev) {
                const std::string shown_given(entry_path.as_str());
                const std::string shown_tracked(relative_path.join(stored).as_str());
                const std::string pair = "\"" + std::min(shown_given, shown_tracked) + "\" and \"" +
                                         std::max(shown_given, shown_tracked) + "\"";
                if (!is_directory || (beside.st_mode & S_IFMT) != S_IFDIR)
                    co_return Out(Err(refuse_case_variants(stored + ", " + name, pair)));
                const bool keep = options.case_change == StageCaseChange::Keep || stored > name;
                const std::string& from = keep ? name : stored;
                const std::string& to = keep ? stored : name;
                auto checking = case_folder_merge_blocker(directory, relative_path, from, to);
                if (const std::optional<std::string> why = co_await std::move(checking)) {
                    co_return Out(Err(refuse_case_folder_merge(stored + ", " + name, directory, pair,
                                                               keep ? shown_tracked : shown_given, *why)));
                }
                auto merging = merge_case_folder(directory, relative_path, from, to);
                if (auto merged = co_await std::move(merging); !merged) co_return Out(Err(std::move(merged).error()));
                merged_into_tracked = keep;
            }
            if (merged_into_tracked) {
                DRAV_LOG_DEBUG(kTarget, "Case mismatch handling, keep node " + stored + ", the other folder merged into it");
                path = relative_path.join(stored);
            } else if (options.case_change == StageCaseChange::Keep) {
                DRAV_LOG_DEBUG(kTarget, "Case mismatch handling, keep node and update file system to match " + stored);
                auto renaming = util::fs::on_blocking_pool(
                    [from = directory / name, to = directory / stored] { return rename_case(from, to); },
                    std::optional<std::string>("the blocking task failed"));
                if (auto failed = co_await std::move(renaming)) co_return Out(Err(StageError::internal(*failed)));
                path = relative_path.join(stored);
            } else {
                DRAV_LOG_DEBUG(kTarget, "Case mismatch handling, staging a move of node from " + stored + " to " + name);
                from_path = std::string(relative_path.join(stored).as_str());
                action = change::FileAction::Move;
                bool newly;
                {
                    auto writer = block.value()->write();
                    Node& slot = writer.node(node::slot_of(i));
                    auto storing = writer.node_name_store(name, slot.name_offset, slot.name_length);
                    if (!storing) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(storing).error(), "storing node name on stage move")));
                    slot.name_offset = storing.value().first;
                    slot.name_length = storing.value().second;
                    slot.name_hash = name_hash;
                    copy.name_offset = slot.name_offset;
                    copy.name_length = slot.name_length;
                    newly = !writer.set_modified();
                }
                note_block(*state, block.value(), i, newly);
                auto marking = state->node_mark(repository, i, F | NodeFlags::StagedMove, true);
                auto marked = co_await std::move(marking);
                if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
            }
        }
    }
    auto context = interface::try_execution_context();
    const bool force = context && context->options().force != 0;
    const bool merge = F.contains(NodeFlags::StagedMerge);
    const bool unresolved = flags.contains(NodeFlags::StagedMergeConflict) && !flags.contains(NodeFlags::StagedMergeResolved);
    const bool dirty_added = flags.contains(NodeFlags::DirtyAdd);
    const bool already_staged = flags.contains(NodeFlags::Staged) && !force && !merge && !unresolved;
    if (!already_staged) {
        bool restage = false;
        if (copy.is_directory() || copy.is_link()) {
            if (copy.mode != 0) {
                copy.mode = 0;
                restage = true;
            } else {
                restage = dirty_added;
            }
        } else {
            // The check may read the file while a writer replaces it: the size recorded and the
            // decision must come from one version, so the metadata is read again after the check
            // and the check repeated while they differ; a file that keeps changing is reported.
            std::optional<state::FileModified> checked;
            for (int attempt = 0; attempt < kSettleAttempts && !checked; ++attempt) {
                auto checking = state::is_file_modified(repository, copy, path, state::file_times(metadata),
                                                        static_cast<std::uint64_t>(metadata.st_size), false);
                auto outcome = co_await std::move(checking);
                if (!outcome) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(outcome).error(), "Failed to determine if file is modified")));
                const std::filesystem::path on_disk = directory / std::string(path.name());
                struct stat after {};
                if (drav_storage::local::path_status(on_disk.c_str(), &after, true) != 0) {
                    // Deleted while it was read: the stage stands as if the deletion came just
                    // after it, the node as it was; the next stage or status finds it gone.
                    if (errno == ENOENT || errno == ENOTDIR) co_return Out(link_of(i));
                    co_return Out(Err(StageError::internal("Failed to query file system metadata for path " +
                                                           on_disk.string() + ": " + std::strerror(errno))));
                }
                if (same_version(metadata, after)) checked = outcome.value();
                else metadata = after;
            }
            if (!checked) {
                co_return Out(Err(StageError::internal("File " + std::string(path.as_str()) +
                                                       " kept changing while it was being staged")));
            }
            if (checked->modified) {
                copy.flags |= NodeFlags::File.bits();
                copy.child = 0;
                copy.mode = state::executable_mode(metadata);
                copy.size = static_cast<std::uint64_t>(metadata.st_size);
                restage = true;
            } else if ((copy.mode & 1) != state::executable_mode(metadata)) {
                // Same content, but the executable bit was changed on its own.
                copy.mode = state::executable_mode(metadata);
                restage = true;
            } else {
                restage = dirty_added;
            }
        }
        if (!restage && (force || merge || unresolved)) restage = true;
        if (restage) {
            bool newly;
            {
                auto writer = block.value()->write();
                Node& slot = writer.node(node::slot_of(i));
                const std::uint16_t kept_flags = slot.flags;
                slot = copy;
                slot.flags = kept_flags;
                newly = !writer.set_modified();
            }
            note_block(*state, block.value(), i, newly);
            // A folder is marked again with the merge marks it is staged with: its own when it is
            // the path (a side taken for a folder in conflict), the merge's mark alone when a path
            // below is staged through it; what the folder itself settled is kept either way.
            NodeFlags mark = F | (dirty_added ? NodeFlags::StagedAdd : NodeFlags::StagedModify);
            if (copy.is_directory() && merge) mark = keeping_settled(mark, flags);
            auto marking = state->node_mark(repository, i, mark, true);
            auto marked = co_await std::move(marking);
            if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
            auto dirtying = mark_staged_node_dirty(repository, state, i,
                                                   dirty_added ? NodeFlags::DirtyAdd : NodeFlags::DirtyModify, F);
            auto dirtied = co_await std::move(dirtying);
            if (!dirtied) co_return Out(Err(std::move(dirtied).error()));
            DRAV_LOG_DEBUG(kTarget, "Staged existing node " + std::to_string(i) + " as modified for " +
                                        std::string(path.as_str()));
            if (!action) action = dirty_added ? change::FileAction::Add : change::FileAction::Keep;
        }
    }
    const bool file_like = copy.is_file() || copy.is_link();
    counts->add(file_like ? StageCounts::files_visited : StageCounts::directories_visited);
    if (action) {
        const auto a = static_cast<std::size_t>(*action);
        counts->add(static_cast<StageCounts::Index>((file_like ? StageCounts::files_modified : StageCounts::directories_modified) + a));
        if (file_like) send_stage_file_event(from_path, path.as_str(), static_cast<std::uint32_t>(*action));
    }
    co_return Out(link_of(i));
}

}  // namespace drav_revision::stage
