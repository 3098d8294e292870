// Staging the results of a pending merge: the files below a node that carry a merge result,
// and one path's merge results marked merged or conflicted from what the working directory
// holds (conflict side files beside a file, or conflict-marker lines in it).
#include <sys/stat.h>

#include "drav_base/log/log.h"
#include "drav_revision/infer/infer.h"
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
                                                                std::uint32_t node, RelativePath path) {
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
        auto collecting = collect_staged_merge_files(repository, state, child, child_path);
        auto collected = co_await std::move(collecting);
        if (!collected) co_return Out(Err(std::move(collected).error()));
        for (RelativePath& p : collected.value()) found.push_back(std::move(p));
    }
    co_return Out(std::move(found));
}

StageTask<void> stage_merge_path(std::filesystem::path root, RepositoryRef repository, std::shared_ptr<State> staged,
                                 RelativePath path) {
    using Out = StageResult<void>;
    DRAV_LOG_DEBUG(kTarget, "Staging merge path: " + root.string() + "/" + std::string(path.as_str()));
    auto finding = staged->find_node_link(repository, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    if (!found || found.value().node == node::INVALID) co_return Out();  // nothing of the merge lies there
    if (found.value().repository.bytes != repository->id().bytes) {
        co_return Out(Err(StageError::internal("Links not yet implemented, cannot perform actions in other repositories")));
    }
    auto collecting = collect_staged_merge_files(repository, staged, found.value().node, path);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return Out(Err(std::move(collected).error()));
    DRAV_LOG_DEBUG(kTarget, "Merge path holds " + std::to_string(collected.value().size()) + " merge results");
    for (const RelativePath& file : collected.value()) {
        auto looking = staged->find_node_link(repository, std::string(file.as_str()));
        auto looked = co_await std::move(looking);
        if (!looked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(looked).error(), "Failed to find subnode")));
        const std::uint32_t index = looked.value().node;
        DRAV_LOG_DEBUG(kTarget, "Merge change: \"" + std::string(file.as_str()) + "\" (node " + std::to_string(index) + ")");
        auto checking = conflicted_on_disk(file.to_absolute_path(root));
        const bool conflicted = co_await std::move(checking);
        if (conflicted) DRAV_LOG_DEBUG(kTarget, "Merge change filesystem state is conflicted: \"" + std::string(file.as_str()) + "\"");
        const NodeFlags mark = conflicted ? NodeFlags::StagedMergeConflict : NodeFlags::StagedMerge;
        auto marking = staged->node_mark(repository, index, mark, false);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
    }
    co_return Out();
}

}  // namespace drav_revision::stage
