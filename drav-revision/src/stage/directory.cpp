// Staging a directory: its entries on disk one after another, each subdirectory in a task of
// its own, then the children its node has that the disk no longer has staged for deletion.
// Entries whose names differ only in letter case are one node: folders are merged on disk
// into one spelling when the call says which, anything else stops the walk before anything of
// the directory is staged.
#include <algorithm>
#include <exception>
#include <span>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/children.h"
#include "drav_revision/state/scan/mtime_records.h"
#include "drav_revision/stage/case_folders.h"
#include "drav_revision/util/fs/scan_listing.h"

namespace drav_revision::stage {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::stage";
using Tasks = rt::JoinSet<StageResult<void>>;

StageTask<void> subdirectory_task(RepositoryRef repository, std::shared_ptr<State> state, std::filesystem::path path,
                                  RelativePath relative_path, std::uint32_t index, StageOptions options,
                                  CountsRef counts, bool in_place) {
    using Out = StageResult<void>;
    if (index == 0 || index == node::INVALID) co_return Out();
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), "Failed to resolve node path in state")));
    auto naming = state->node_name_clone(repository, index);
    auto name = co_await std::move(naming);
    if (!name) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(name).error(), "Failed to resolve node name")));
    if (!read.value().is_link()) {
        auto walking = stage_directory(repository, state, path / name.value(), relative_path.join(name.value()), index,
                                       options, counts, in_place);
        co_return co_await std::move(walking);
    }
    // The mount point of a linked repository: its contents belong to the linked state.
    auto resolving = link::enter_link(options.link_tracker, repository, index, read.value(),
                                      relative_path.join(name.value()));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(resolved).error(), "Failed to deserialize linked state")));
    auto walking = stage_directory(resolved.value().first, resolved.value().second, path / name.value(),
                                   relative_path.join(name.value()), read.value().child, options, counts, in_place);
    auto walked = co_await std::move(walking);
    link::note_change(options.link_tracker, resolved.value().first, resolved.value().second);
    co_return walked;
}

bool is_excluded(const StageOptions& options, const RelativePath& directory, const std::string& name) {
    if (!options.excluded_directories) return false;
    const std::string path = directory.is_root() ? name : std::string(directory.as_str()) + "/" + name;
    for (const std::string& excluded : *options.excluded_directories) {
        if (excluded.empty()) continue;
        if (path == excluded) return true;
        if (path.size() > excluded.size() && path.compare(0, excluded.size(), excluded) == 0 &&
            path[excluded.size()] == '/') {
            return true;
        }
    }
    return false;
}

// The first failure of the finished tasks, collected without waiting.
template <class Finished>
void note(Finished& finished, std::optional<StageError>& first) {
    std::optional<StageResult<void>> outcome;
    try {
        outcome.emplace(finished.get());
    } catch (const std::exception& e) {
        if (!first) first = StageError::internal_with_context(drav_error_set::StringError{e.what()}, "Recursion task failed");
        return;
    }
    if (!*outcome && !first) first = std::move(*outcome).error();
}

// The blocks of one state that a walk found at hand, by block index: it meets the same few
// blocks for thousands of entries.
class NowBlocks {
public:
    const node::NodeBlock* get(State& state, const state::StateRepository& repository, std::uint32_t block_index) {
        if (block_index < blocks_.size() && blocks_[block_index]) return blocks_[block_index].get();
        state::BlockRef block = state.block_with_nametable_now(repository, block_index);
        if (!block) return nullptr;
        if (block_index >= blocks_.size()) blocks_.resize(block_index + 1);
        blocks_[block_index] = std::move(block);
        return blocks_[block_index].get();
    }

private:
    std::vector<state::BlockRef> blocks_;
};

// Whether staging the file `entry` would leave its tracked child `index` as it is, told without
// suspending from blocks at hand: the child has the entry's name and is a file neither staged
// for deletion nor added, nor an unresolved merge result; and it is staged already (staging
// leaves such a node alone), or the file has its mode and size and a recorded time that
// vouches for its content. `block` is the child's block with its names, when at hand, and
// `lower_path` the entry's path in lower case; `filter` the repository's, taken once for the
// folder rather than once per file by every part at once. Whatever this cannot tell goes the
// long way, which reaches the same verdict. Reads alone: the parts of an examination run it at
// once.
bool unchanged_by_time(const RepositoryRef& repository, const filter::Filter& filter, const node::NodeBlock* block,
                       std::uint32_t index, const util::fs::DirectoryEntry& entry, std::string_view lower_path) {
    if ((entry.metadata.st_mode & S_IFMT) != S_IFREG || is_reserved_name(entry.name)) return false;
    // Entry names are valid UTF-8 and hold no slash; a backslash, which no node name holds,
    // leaves the verdict to the long way.
    if (entry.name.find('\\') != std::string::npos) return false;
    if (filter.excludes_lowercase(lower_path, true, 3)) return false;
    if (!block) return false;
    const std::optional<Node> record = block->node_named(node::slot_of(index), entry.name);
    if (!record || !record->is_file()) return false;
    const NodeFlags flags = record->node_flags();
    if (flags.contains(NodeFlags::StagedDelete) || flags.contains(NodeFlags::DirtyAdd) ||
        (flags.contains(NodeFlags::StagedMergeConflict) && !flags.contains(NodeFlags::StagedMergeResolved)))
        return false;
    if (flags.contains(NodeFlags::Staged)) return true;
    return state::executable_mode(entry.metadata) == (record->mode & 1) &&
           static_cast<std::uint64_t>(entry.metadata.st_size) == record->size &&
           state::file_mtime_record_matches_lowercase(repository, lower_path, state::file_times(entry.metadata));
}

}  // namespace

StageTask<void> stage_directory(RepositoryRef repository, std::shared_ptr<State> state, std::filesystem::path path,
                                RelativePath relative_path, std::uint32_t node, StageOptions options,
                                CountsRef counts, std::optional<bool> in_place) {
    using Out = StageResult<void>;
    // The regular files and directories on disk (a link to a file read as the file) are listed
    // on the blocking pool while the state's children are collected here: for a folder of
    // thousands both take about as long. The temporaries killed calls left go on the way (see
    // list_scan_directory). A small folder is listed here instead, once the children are
    // collected (see lists_in_place).
    instance::WorkingCopy* wc = repository->working_copy();
    auto list = [path, left_before = wc ? wc->writer_since : std::nullopt] {
        return util::fs::list_scan_directory(path, left_before);
    };
    using Listing = decltype(rt::spawn_blocking(list));
    std::optional<Listing> listing;
    if (!(in_place ? *in_place : util::fs::lists_in_place(path))) listing.emplace(rt::spawn_blocking(list));
    // 1. The children the state has, with their name hashes.
    auto listing_children = state->collect_children_unsorted(repository, node, true, false);
    auto children = co_await std::move(listing_children);
    if (!children) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(children).error(), "Failed to list directory node children")));
    // In the order of the node's child list, with a mark for each child an entry stands for;
    // entries find their child through the same pairs sorted by name hash, so that a folder of
    // thousands of entries is not walked once per entry.
    const std::vector<state::NamedNode>& pending = children.value().children;
    std::vector<std::uint8_t> on_disk(pending.size(), 0);
    // Equal hashes keep their list order: an entry pairs with the first of them, as a walk of
    // the list would find it.
    std::vector<std::pair<std::uint64_t, std::size_t>> by_hash(pending.size());
    for (std::size_t k = 0; k < by_hash.size(); ++k) by_hash[k] = {pending[k].name_hash, k};
    std::sort(by_hash.begin(), by_hash.end());
    auto child_named = [&](std::uint64_t hash) -> std::optional<std::size_t> {
        auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::pair<std::uint64_t, std::size_t>{hash, 0});
        if (it == by_hash.end() || it->first != hash) return std::nullopt;
        return it->second;
    };

    // 2. The entries on disk, listed meanwhile.
    std::optional<util::fs::DirectoryListing> listed;
    try {
        if (listing) {
            listed.emplace(co_await std::move(*listing));
        } else {
            listed.emplace(list());
        }
    } catch (const std::exception& e) {
        listed.emplace();
        listed->error = e.what();
    }
    const std::shared_ptr<const filter::Filter> folder_filter = repository->filter();
    // Files settled by their times are only counted; a forced or merging stage restages all.
    auto context = interface::try_execution_context();
    const bool by_time = !(context && context->options().force != 0) && !options.node_flags.contains(NodeFlags::StagedMerge);
    // The entries of a folder of many are examined in parts at once, and each part tries the
    // files it examined by their times: for thousands of files those tries take longer than
    // the rest of the walk. The parts read the children's records from blocks held here, their
    // names read first.
    const bool in_parts = listed->by_name();
    std::vector<std::uint32_t> settled;
    if (in_parts) {
        std::vector<state::BlockRef> held;
        if (by_time) {
            for (const state::NamedNode& child : pending) {
                const std::uint32_t b = node::block_of(child.index);
                if (b >= held.size()) held.resize(b + 1);
                if (held[b]) continue;
                // A block that cannot be read leaves its files to the long way, which reports why.
                auto reading = state->block_with_nametable(repository, b);
                if (auto read = co_await std::move(reading)) held[b] = std::move(read).value();
            }
        }
        util::fs::SettleNames settle;
        if (by_time) {
            settle = [&](std::span<const util::fs::DirectoryEntry> found) {
                std::vector<std::uint32_t> out;
                out.reserve(found.size());
                util::path::RelativePathBuf scratch = relative_path.push_into_buf("");
                for (const util::fs::DirectoryEntry& entry : found) {
                    bool passed = false;
                    if (const std::optional<std::size_t> match = child_named(entry.name_hash)) {
                        const std::uint32_t index = pending[*match].index;
                        const std::uint32_t b = node::block_of(index);
                        const util::path::RelativePathBuf::Mark directory_end = scratch.mark();
                        scratch.push(entry.name);
                        passed = unchanged_by_time(repository, *folder_filter, b < held.size() ? held[b].get() : nullptr,
                                                   index, entry, scratch.lowercase());
                        scratch.back_to(directory_end);
                    }
                    out.push_back(passed ? 1 : 0);
                }
                return out;
            };
        }
        auto examining = util::fs::examine_in_parts(*listed, std::move(settle), settled);
        co_await std::move(examining);
    }
    if (listed->error) {
        // The listing's message names the folder and the cause already.
        co_return Out(Err(StageError::internal(std::move(*listed->error))));
    }
    std::vector<util::fs::DirectoryEntry>& entries = listed->entries;

    // 3. Names that differ only in letter case: one node stands for all of them. Folders are
    // merged on disk into one spelling, the tracked one with case_change 1 and the greatest
    // with 2, when nothing of one would replace anything of another; anything else in two
    // spellings stops the walk before anything of the directory is staged.
    std::vector<std::uint8_t> merged_away(entries.size(), 0);
    {
        struct Merge {
            std::size_t stays;                 // the entry that stands for the run afterwards
            std::string canonical;             // its name then
            std::vector<std::size_t> merged;   // the entries merged into it
        };
        std::vector<Merge> merges;
        std::vector<std::pair<std::uint64_t, std::size_t>> sorted(entries.size());
        for (std::size_t k = 0; k < sorted.size(); ++k) sorted[k] = {entries[k].name_hash, k};
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < sorted.size();) {
            std::size_t j = i + 1;
            while (j < sorted.size() && sorted[j].first == sorted[i].first) ++j;
            if (j - i > 1) {
                std::vector<std::size_t> run;
                for (std::size_t k = i; k < j; ++k) run.push_back(sorted[k].second);
                std::sort(run.begin(), run.end(),
                          [&](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });
                std::string names;
                std::string paths;
                bool folders = true;
                for (std::size_t k = 0; k < run.size(); ++k) {
                    const util::fs::DirectoryEntry& entry = entries[run[k]];
                    names += std::string(k == 0 ? "" : ", ") + entry.name;
                    paths += std::string(k == 0 ? "\"" : k + 1 == run.size() ? " and \"" : ", \"") +
                             std::string(relative_path.join(entry.name).as_str()) + "\"";
                    folders = folders && (entry.metadata.st_mode & S_IFMT) == S_IFDIR;
                }
                if (!folders) co_return Out(Err(refuse_case_variants(names, paths)));
                if (options.case_change == StageCaseChange::Error) {
                    DRAV_LOG_ERROR(kTarget, "Multiple files with case-only differences found: " + names +
                                                " - remove duplicates before staging");
                    interface::send_error_detail(paths + " are folders whose names differ only in letter case, which "
                                                         "are one folder here: case_change 1 merges them into the "
                                                         "tracked spelling, 2 into the greatest, or rename or remove "
                                                         "all but one of them");
                    co_return Out(Err(StageError::internal("A name case mismatch was detected")));
                }
                std::string canonical = entries[run.back()].name;
                if (options.case_change == StageCaseChange::Keep) {
                    if (const std::optional<std::size_t> tracked = child_named(sorted[i].first)) {
                        auto naming = state->node_name_clone(repository, pending[*tracked].index);
                        if (auto name = co_await std::move(naming)) canonical = std::move(name).value();
                    }
                }
                Merge merge{run.front(), canonical, {}};
                for (const std::size_t k : run)
                    if (entries[k].name == canonical) merge.stays = k;
                for (const std::size_t k : run)
                    if (k != merge.stays) merge.merged.push_back(k);
                // What each brings in must not meet what another brings in either.
                std::optional<std::string> why;
                for (std::size_t a = 0; a < run.size() && !why; ++a) {
                    for (std::size_t b = a + 1; b < run.size() && !why; ++b) {
                        auto checking = case_folder_merge_blocker(path, relative_path, entries[run[b]].name,
                                                                  entries[run[a]].name);
                        why = co_await std::move(checking);
                    }
                }
                if (why) {
                    co_return Out(Err(refuse_case_folder_merge(names, path, paths,
                                                               std::string(relative_path.join(canonical).as_str()), *why)));
                }
                merges.push_back(std::move(merge));
            }
            i = j;
        }
        // Only once no run refuses: a refused walk leaves the disk as it found it.
        for (const Merge& merge : merges) {
            std::vector<std::size_t> order;
            if (entries[merge.stays].name != merge.canonical) order.push_back(merge.stays);
            order.insert(order.end(), merge.merged.begin(), merge.merged.end());
            for (const std::size_t k : order) {
                auto merging = merge_case_folder(path, relative_path, entries[k].name, merge.canonical);
                if (auto merged = co_await std::move(merging); !merged) co_return Out(Err(std::move(merged).error()));
            }
            entries[merge.stays].name = merge.canonical;
            for (const std::size_t k : merge.merged) merged_away[k] = 1;
        }
    }

    // 4. The entries, one after another; a task per subdirectory.
    Tasks tasks;
    std::optional<StageError> first;
    NowBlocks blocks;
    util::path::RelativePathBuf scratch = relative_path.push_into_buf("");
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const util::fs::DirectoryEntry& entry = entries[k];
        if (first) break;
        if (merged_away[k]) continue;
        // A mounted layer is neither staged nor walked here, and whatever the state holds at
        // its place stays pending.
        if ((entry.metadata.st_mode & S_IFMT) == S_IFDIR && is_excluded(options, relative_path, entry.name)) continue;
        const std::optional<std::size_t> match = child_named(entry.name_hash);
        if (match && by_time) {
            bool passed;
            if (in_parts) {
                passed = k < settled.size() && settled[k] != 0;
            } else {
                const std::uint32_t index = pending[*match].index;
                const util::path::RelativePathBuf::Mark directory_end = scratch.mark();
                scratch.push(entry.name);
                passed = unchanged_by_time(repository, *folder_filter, blocks.get(*state, *repository, node::block_of(index)),
                                           index, entry, scratch.lowercase());
                scratch.back_to(directory_end);
            }
            if (passed) {
                on_disk[*match] = 1;
                counts->add(StageCounts::files_visited);
                continue;
            }
        }
        const KnownChild known{match ? std::optional<std::uint32_t>(pending[*match].index) : std::nullopt};
        auto staging = stage_node_from_metadata(entry.name, repository, state, path, relative_path, counts,
                                                entry.metadata, options, node, known);
        auto staged = co_await std::move(staging);
        if (match) on_disk[*match] = 1;
        if (!staged) {
            first = std::move(staged).error();
            break;
        }
        if ((entry.metadata.st_mode & S_IFMT) == S_IFDIR) {
            tasks.spawn(rt::ObservedTask<StageResult<void>>(
                subdirectory_task(repository, state, path, relative_path, staged.value().node, options, counts,
                                  util::fs::lists_in_place(entry.metadata))));
        }
    }

    // 5. Children the disk no longer has, unless the filter keeps them out of view. A file a
    // merge left in conflict stays as the merge laid it out when the user's stage of the tree
    // finds it gone: only resolving it, or taking a side (whose restaging stages merge marks,
    // and goes on as ever), settles it.
    const bool users_stage = !options.node_flags.contains(NodeFlags::StagedMerge);
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (first) break;
        if (on_disk[k]) continue;
        const state::NamedNode& child = pending[k];
        auto naming = state->node_name_clone(repository, child.index);
        auto name = co_await std::move(naming);
        if (!name) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(name).error(), "Failed to resolve node name")));
        if (repository->filter()->emit_excludes(relative_path.join(name.value()), true, 3)) continue;
        if (users_stage) {
            auto reading = state->node(repository, child.index);
            auto read = co_await std::move(reading);
            if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), "Failed deserializing state node block")));
            const NodeFlags marks = read.value().node_flags();
            if (read.value().is_file() && marks.contains(NodeFlags::StagedMergeConflict) &&
                !marks.contains(NodeFlags::StagedMergeResolved)) {
                DRAV_LOG_DEBUG(kTarget, "Keeping node " + std::to_string(child.index) + " in merge conflict, absent on disk");
                continue;
            }
        }
        auto deleting = stage_delete(repository, state, counts, child.index, options.node_flags);
        auto deleted = co_await std::move(deleting);
        if (!deleted && !first) first = std::move(deleted).error();
    }

    // 6. Every subdirectory task ends before the directory does.
    while (auto finished = co_await tasks.join_next()) note(*finished, first);
    if (first) co_return Out(Err(std::move(*first)));
    co_return Out();
}

}  // namespace drav_revision::stage
