// Staging a directory: its entries on disk one after another, each subdirectory in a task of
// its own, then the children its node has that the disk no longer has staged for deletion.
// Two entries whose names differ only in letter case stop the walk before anything of the
// directory is staged: one node cannot stand for both.
#include <algorithm>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/children.h"
#include "drav_revision/util/fs/scan_listing.h"

namespace drav_revision::stage {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::stage";
using Tasks = rt::JoinSet<StageResult<void>>;

StageTask<void> subdirectory_task(RepositoryRef repository, std::shared_ptr<State> state, std::filesystem::path path,
                                  RelativePath relative_path, std::uint32_t index, StageOptions options,
                                  CountsRef counts) {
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
                                       options, counts);
        co_return co_await std::move(walking);
    }
    // The mount point of a linked repository: its contents belong to the linked state.
    auto resolving = link::enter_link(options.link_tracker, repository, index, read.value(),
                                      relative_path.join(name.value()));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(resolved).error(), "Failed to deserialize linked state")));
    auto walking = stage_directory(resolved.value().first, resolved.value().second, path / name.value(),
                                   relative_path.join(name.value()), read.value().child, options, counts);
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

}  // namespace

StageTask<void> stage_directory(RepositoryRef repository, std::shared_ptr<State> state, std::filesystem::path path,
                                RelativePath relative_path, std::uint32_t node, StageOptions options,
                                CountsRef counts) {
    using Out = StageResult<void>;
    // 1. The children the state has, with their name hashes.
    auto listing_children = state->collect_children_unsorted(repository, node, true, false);
    auto children = co_await std::move(listing_children);
    if (!children) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(children).error(), "Failed to list directory node children")));
    // In the order of the node's child list, with a mark for each child an entry stands for;
    // entries find their child through the same pairs sorted by name hash, so that a folder of
    // thousands of entries is not walked once per entry.
    const std::vector<state::NamedNode>& pending = children.value().children;
    std::vector<std::uint8_t> on_disk(pending.size(), 0);
    std::vector<std::size_t> by_hash(pending.size());
    for (std::size_t k = 0; k < by_hash.size(); ++k) by_hash[k] = k;
    // Equal hashes keep their list order: an entry pairs with the first of them, as a walk of
    // the list would find it.
    std::stable_sort(by_hash.begin(), by_hash.end(),
                     [&](std::size_t a, std::size_t b) { return pending[a].name_hash < pending[b].name_hash; });
    auto child_named = [&](std::uint64_t hash) -> std::optional<std::size_t> {
        auto it = std::lower_bound(by_hash.begin(), by_hash.end(), hash,
                                   [&](std::size_t k, std::uint64_t h) { return pending[k].name_hash < h; });
        if (it == by_hash.end() || pending[*it].name_hash != hash) return std::nullopt;
        return *it;
    };

    // 2. The entries on disk: regular files and directories, a link to a file read as the file.
    //    The temporaries killed calls left go on the way (see list_scan_directory).
    instance::WorkingCopy* wc = repository->working_copy();
    const util::fs::LeftBefore left_before = wc ? wc->writer_since : std::nullopt;
    auto [sender, receiver] = rt::make_channel<util::fs::ListingItem>(0);
    (void)rt::spawn_blocking([path, left_before, sender = std::move(sender)]() mutable {
        util::fs::list_scan_directory_body(path, left_before, std::move(sender));
    });
    std::vector<util::fs::DirectoryEntry> entries;
    for (;;) {
        auto receiving = receiver.recv();
        auto item = co_await std::move(receiving);
        if (!item) break;
        if (!*item) {
            co_return Out(Err(StageError::internal_with_context(drav_error_set::StringError{item->error()},
                                                                "Failed to list directory files in " + path.string())));
        }
        entries.push_back(std::move(item->value()));
    }

    // 3. Names that differ only in letter case: one node cannot stand for both.
    {
        std::vector<const util::fs::DirectoryEntry*> sorted;
        for (const auto& e : entries) sorted.push_back(&e);
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
            return a->name_hash != b->name_hash ? a->name_hash < b->name_hash : a->name < b->name;
        });
        for (std::size_t i = 0; i < sorted.size();) {
            std::size_t j = i + 1;
            while (j < sorted.size() && sorted[j]->name_hash == sorted[i]->name_hash) ++j;
            if (j - i > 1) {
                std::string names;
                std::string paths;
                for (std::size_t k = i; k < j; ++k) {
                    names += (k == i ? "" : ", ") + sorted[k]->name;
                    paths += std::string(k == i ? "\"" : k + 1 == j ? " and \"" : ", \"") +
                             std::string(relative_path.join(sorted[k]->name).as_str()) + "\"";
                }
                DRAV_LOG_ERROR(kTarget, "Multiple files with case-only differences found: " + names +
                                            " - remove duplicates before staging");
                interface::send_error_detail(paths + " differ only in letter case and cannot both be tracked: "
                                             "rename or remove all but one of them, whatever case_change holds");
                co_return Out(Err(StageError::internal("A name case mismatch was detected")));
            }
            i = j;
        }
    }

    // 4. The entries, one after another; a task per subdirectory.
    Tasks tasks;
    std::optional<StageError> first;
    for (const util::fs::DirectoryEntry& entry : entries) {
        if (first) break;
        // A mounted layer is neither staged nor walked here, and whatever the state holds at
        // its place stays pending.
        if ((entry.metadata.st_mode & S_IFMT) == S_IFDIR && is_excluded(options, relative_path, entry.name)) continue;
        const std::optional<std::size_t> match = child_named(entry.name_hash);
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
                subdirectory_task(repository, state, path, relative_path, staged.value().node, options, counts)));
        }
    }

    // 5. Children the disk no longer has, unless the filter keeps them out of view.
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (first) break;
        if (on_disk[k]) continue;
        const state::NamedNode& child = pending[k];
        auto naming = state->node_name_clone(repository, child.index);
        auto name = co_await std::move(naming);
        if (!name) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(name).error(), "Failed to resolve node name")));
        if (repository->filter()->emit_excludes(relative_path.join(name.value()), true, 3)) continue;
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
