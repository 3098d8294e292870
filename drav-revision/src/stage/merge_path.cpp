// Staging the results of a pending merge: the files below a node that carry a merge result,
// and one path's merge results marked merged or conflicted from what the working directory
// holds (conflict side files beside a file, or conflict-marker lines in it).
#include <sys/stat.h>

#include "drav_base/log/log.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/realize/realize_merge.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/children.h"

namespace drav_revision::stage {

using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::stage";
constexpr const char* kBlock = "Failed deserializing state node block";

// Whether the working file still shows an unresolved conflict: a side file left beside it, or
// a conflict-marker line in it. What cannot be examined counts as resolved.
drav_base::runtime::Task<bool> conflicted_on_disk(std::filesystem::path file) {
    if (fs::exist_merge_mine_theirs_base(file)) co_return true;
    auto scanning = infer::infer_is_conflicted_by_path(file);
    auto scanned = co_await std::move(scanning);
    co_return scanned && scanned.value();
}

}  // namespace

StageTask<std::vector<RelativePath>> collect_staged_merge_files(RepositoryRef repository, std::shared_ptr<State> state,
                                                                std::uint32_t node, RelativePath path,
                                                                bool whole_folders,
                                                                std::vector<RelativePath>* settled_folders) {
    using Out = StageResult<std::vector<RelativePath>>;
    auto loading = state->block(repository, node::block_of(node));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(loaded).error(), kBlock)));
    const Node record = loaded.value()->node(node::slot_of(node));
    if (record.is_link()) {
        co_return Out(Err(StageError::internal("Links not yet implemented, cannot perform actions in other repositories")));
    }
    std::vector<RelativePath> found;
    if (record.is_file()) {
        if (record.node_flags().contains(NodeFlags::StagedMerge)) found.push_back(path);
        co_return Out(std::move(found));
    }
    if (whole_folders && node != 0 && record.node_flags().contains(NodeFlags::StagedMergeConflict)) {
        if (settled_folders && record.node_flags().contains(NodeFlags::StagedMergeResolved))
            settled_folders->push_back(path);
        else
            found.push_back(path);
        co_return Out(std::move(found));
    }
    auto collecting = collect_staged_merge_files_below(repository, state, node, path, whole_folders, settled_folders);
    co_return co_await std::move(collecting);
}

StageTask<std::vector<RelativePath>> collect_staged_merge_files_below(RepositoryRef repository,
                                                                      std::shared_ptr<State> state, std::uint32_t node,
                                                                      RelativePath path, bool whole_folders,
                                                                      std::vector<RelativePath>* settled_folders) {
    using Out = StageResult<std::vector<RelativePath>>;
    std::vector<RelativePath> found;
    auto starting = state::StateNodeChildrenWithNameIterator::make(state, repository, node);
    auto started = co_await std::move(starting);
    if (!started) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(started).error(), kBlock)));
    state::StateNodeChildrenWithNameIterator children = std::move(started).value();
    for (;;) {
        auto stepping = children.next();
        auto stepped = co_await std::move(stepping);
        if (!stepped) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(stepped).error(), kBlock)));
        if (!stepped.value()) break;
        const std::uint32_t child = std::get<0>(*stepped.value());
        const RelativePath child_path = path.join(std::get<2>(*stepped.value()).str());
        stepped.value().reset();  // the name's block lock is not held across the recursion
        auto collecting = collect_staged_merge_files(repository, state, child, child_path, whole_folders, settled_folders);
        auto collected = co_await std::move(collecting);
        if (!collected) co_return Out(Err(std::move(collected).error()));
        for (RelativePath& p : collected.value()) found.push_back(std::move(p));
    }
    co_return Out(std::move(found));
}

StageTask<void> stage_merge_path(std::filesystem::path root, RepositoryRef repository, std::shared_ptr<State> staged,
                                 RelativePath path, std::shared_ptr<link::LinkTracker> link_tracker) {
    using Out = StageResult<void>;
    DRAV_LOG_DEBUG(kTarget, "Staging merge path: " + root.string() + "/" + std::string(path.as_str()));
    auto finding = staged->find_node_link(repository, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    if (!found || found.value().node == node::INVALID) co_return Out();  // nothing of the merge lies there
    // The merge results of a link are marked in the linked repository's merge state, the one
    // the link pins; the caller stores it and pins the link to it again.
    RepositoryRef holder_repository = repository;
    std::shared_ptr<State> holder = staged;
    std::uint32_t start = found.value().node;
    const auto kLinks = "Links not yet implemented, cannot perform actions in other repositories";
    if (found.value().repository.bytes != repository->id().bytes) {
        if (!link_tracker) co_return Out(Err(StageError::internal(kLinks)));
        auto entering = link::enter_link_above(link_tracker, repository, staged, path,
                                               drav_base::Context(found.value().repository.bytes));
        auto entered = co_await std::move(entering);
        if (!entered) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(entered).error(), "Failed to find subnode")));
        holder_repository = entered.value().first;
        holder = entered.value().second;
    } else if (start != 0) {
        auto reading = staged->node(repository, start);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), kBlock)));
        if (read.value().is_link()) {
            if (!link_tracker) co_return Out(Err(StageError::internal(kLinks)));
            auto entering = link::enter_link(link_tracker, repository, start, read.value(), path);
            auto entered = co_await std::move(entering);
            if (!entered) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(entered).error(), "Failed to deserialize linked state")));
            holder_repository = entered.value().first;
            holder = entered.value().second;
            start = read.value().child;
        } else if (read.value().is_file() && !read.value().node_flags().contains(NodeFlags::StagedMerge) &&
                   read.value().node_flags().contains(NodeFlags::StagedDelete)) {
            // A file the merge left alone whose deletion the user staged, put back on disk since:
            // no merge result lies there to mark, and the staged deletion would go into the
            // merge's commit with the file standing in the tree. Staged again from the disk, as a
            // stage of the path does.
            struct stat entry {};
            if (::lstat(path.to_absolute_path(root).c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
                StageOptions options;
                options.link_tracker = link_tracker;
                auto staging = stage_filesystem_path(root, repository, staged, path, std::make_shared<StageCounts>(),
                                                     options);
                auto restaged = co_await std::move(staging);
                if (!restaged) co_return Out(Err(std::move(restaged).error()));
                co_return Out();
            }
        }
    }
    auto collecting = collect_staged_merge_files(holder_repository, holder, start, path);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return Out(Err(std::move(collected).error()));
    DRAV_LOG_DEBUG(kTarget, "Merge path holds " + std::to_string(collected.value().size()) + " merge results");
    for (const RelativePath& file : collected.value()) {
        // The files were collected below `start`: their paths below `path` lead there again.
        std::string_view rest = file.as_str().substr(path.as_str().size());
        if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        auto looking = holder->find_relative_node_link(holder_repository, std::string(rest), start);
        auto looked = co_await std::move(looking);
        if (!looked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(looked).error(), "Failed to find subnode")));
        const std::uint32_t index = looked.value().node;
        DRAV_LOG_DEBUG(kTarget, "Merge change: \"" + std::string(file.as_str()) + "\" (node " + std::to_string(index) + ")");
        auto checking = conflicted_on_disk(file.to_absolute_path(root));
        const bool conflicted = co_await std::move(checking);
        if (conflicted) DRAV_LOG_DEBUG(kTarget, "Merge change filesystem state is conflicted: \"" + std::string(file.as_str()) + "\"");
        const NodeFlags mark = conflicted ? NodeFlags::StagedMergeConflict : NodeFlags::StagedMerge;
        auto marking = holder->node_mark(holder_repository, index, mark, false);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
    }
    if (holder != staged) link_tracker->on_node_changed(holder_repository->id());
    co_return Out();
}

}  // namespace drav_revision::stage
