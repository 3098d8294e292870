// Restoring one directory of the working tree to a parent revision's content: the differences
// between the disk and that revision are turned into the changes that undo them, the staged
// marks of the nodes concerned are withdrawn, the changes are written into the working
// directory, and every changed path is staged again from the disk.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/stage/stage_parent.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/state/tracked_paths.h"
#include "drav_revision/util/fs/scan_listing.h"

namespace drav_revision::stage {

namespace rt = drav_base::runtime;
using change::NodeChange;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::stage";
constexpr const char* kBlock = "Failed deserializing state node block";
constexpr const char* kResolve = "Failed to resolve node path in state";
// Bits a node keeps when its staged mark is withdrawn: with Dirty the action bits stay (they
// then read as the dirty action); without it only the type bits and Discarded.
constexpr std::uint16_t kKeepDirty = 0x83EF;
constexpr std::uint16_t kKeepClean = 0x8007;

template <class T, class E>
StageResult<T> forward(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<StageError>(std::move(result), context);
}

bool names_node(std::uint32_t index) { return index != 0 && index != node::INVALID; }

std::size_t path_depth(const RelativePath& path) {
    const std::string_view text = path.as_str();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

// Clears the staged mark of the node at `path` of the holding state, if it has one there.
StageTask<void> withdraw_mark(const RepositoryRef& repository, const std::shared_ptr<State>& state,
                              const RelativePath& path) {
    using Out = StageResult<void>;
    if (path.is_root()) co_return Out();
    auto finding = state->find_relative_node_link(repository, std::string(path.as_str()), 0);
    auto found = co_await std::move(finding);
    if (!found || !names_node(found.value().node) || found.value().repository.bytes != repository->id().bytes)
        co_return Out();
    const std::uint32_t index = found.value().node;
    auto loading = state->block(repository, node::block_of(index));
    auto loaded = forward(co_await std::move(loading), kBlock);
    if (!loaded) co_return Out(Err(std::move(loaded).error()));
    bool newly = false;
    {
        auto writer = loaded.value()->write();
        Node& slot = writer.node(node::slot_of(index));
        slot.flags &= slot.node_flags().contains(NodeFlags::Dirty) ? kKeepDirty : kKeepClean;
        newly = !writer.set_modified();
    }
    if (newly) state->block_modified(loaded.value(), node::block_of(index));
    state->mark_dirty();
    co_return Out();
}

// The paths of the entries below node `index` of `state` (at `path`) that `wanted` takes, every
// one by default; links' contents left out.
StageTask<std::vector<RelativePath>> subtree_paths(
    const RepositoryRef& repository, const std::shared_ptr<State>& state, std::uint32_t index, const RelativePath& path,
    std::function<bool(const Node&)> wanted = [](const Node&) { return true; }) {
    using Out = StageResult<std::vector<RelativePath>>;
    std::vector<RelativePath> out;
    std::vector<std::pair<std::uint32_t, RelativePath>> pending{{index, path}};
    while (!pending.empty()) {
        auto [at, at_path] = std::move(pending.back());
        pending.pop_back();
        auto listing = state->node_children(repository, at);
        auto listed = forward(co_await std::move(listing), kBlock);
        if (!listed) co_return Out(Err(std::move(listed).error()));
        for (const std::uint32_t child : listed.value()) {
            auto reading = state->node(repository, child);
            auto read = forward(co_await std::move(reading), kBlock);
            if (!read) co_return Out(Err(std::move(read).error()));
            const bool folder = read.value().is_directory();
            const bool taken = wanted(read.value());
            if (!taken && !folder) continue;
            auto naming = state->node_name_clone(repository, child);
            auto named = forward(co_await std::move(naming), kBlock);
            if (!named) co_return Out(Err(std::move(named).error()));
            RelativePath child_path = at_path.join(named.value());
            if (folder) pending.emplace_back(child, child_path);
            if (taken) out.push_back(std::move(child_path));
        }
    }
    co_return Out(std::move(out));
}

// Entries that stand in conflict, unsettled, and the files the merge staged.
bool unsettled_or_merged(const Node& record) {
    const NodeFlags marks = record.node_flags();
    return (marks.contains(NodeFlags::StagedMergeConflict) && !marks.contains(NodeFlags::StagedMergeResolved)) ||
           (!record.is_directory() && marks.contains(NodeFlags::StagedMerge));
}

// Stages one changed path again from the disk under its parent, or its deletion when the
// restoration removed it.
StageTask<void> restage_path(RepositoryRef repository, std::shared_ptr<State> state, std::filesystem::path root,
                             RelativePath path, CountsRef counts, StageOptions options) {
    using Out = StageResult<void>;
    const std::filesystem::path absolute = path.to_absolute_path(root);
    auto status = util::fs::scan_entry_status(absolute);
    if (!status) {
        co_return Out(Err(StageError::internal("Failed to query file system metadata for path " + absolute.string())));
    }
    if (!status.value()) {
        // Gone from the disk: its node, when the state still has one, is staged as deleted.
        auto finding = state->find_relative_node_link(repository, std::string(path.as_str()), 0);
        auto found = co_await std::move(finding);
        if (!found || !names_node(found.value().node)) co_return Out();
        auto reading = state->node(repository, found.value().node);
        auto read = co_await std::move(reading);
        if (read && read.value().node_flags().contains(NodeFlags::StagedDelete)) co_return Out();
        auto deleting = stage_delete(repository, state, counts, found.value().node, options.node_flags);
        co_return co_await std::move(deleting);
    }
    RelativePath parent;
    if (auto text = path.parent(); text && !text->empty()) parent = RelativePath::parse(*text);
    std::uint32_t parent_index = 0;
    if (!parent.is_root()) {
        auto finding = state->find_relative_node_link(repository, std::string(parent.as_str()), 0);
        auto found = forward(co_await std::move(finding), "Failed to find subnode");
        if (!found) co_return Out(Err(std::move(found).error()));
        parent_index = found.value().node;
    }
    auto staging = stage_node_from_metadata(std::string(path.name()), repository, state, absolute.parent_path(), parent,
                                            counts, *status.value(), options, parent_index);
    auto staged = co_await std::move(staging);
    if (!staged) co_return Out(Err(std::move(staged).error()));
    co_return Out();
}

// The identity a file staged anew at `path` takes: the chosen revision's file there keeps its
// own, so that later merges meet it as the same file the chosen side has, not one written anew.
// Elsewhere (a folder, a link, nothing there) the settling's own identity stands.
StageTask<StageOptions> chosen_identity(const RepositoryRef& repository, const std::shared_ptr<State>& chosen,
                                        const RelativePath& path, StageOptions options) {
    auto finding = chosen->find_relative_node_link(repository, std::string(path.as_str()), 0);
    auto found = co_await std::move(finding);
    if (!found || !names_node(found.value().node) || found.value().repository.bytes != repository->id().bytes) {
        co_return options;
    }
    auto reading = chosen->node(repository, found.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(drav_error_set::forward_error<StageError>(std::move(read).error(), kBlock));
    if (read.value().is_file() && !read.value().is_link() && !read.value().address.context.is_zero()) {
        options.file_id = read.value().address.context;
    }
    co_return options;
}

// One changed path staged again with the identity the chosen revision gives its file, looked up
// in the path's own task beside the others of its depth.
StageTask<void> restage_as_chosen(RepositoryRef repository, std::shared_ptr<State> chosen,
                                  RepositoryRef holding_repository, std::shared_ptr<State> holding,
                                  std::filesystem::path root, RelativePath path, CountsRef counts,
                                  StageOptions options) {
    auto naming = chosen_identity(repository, chosen, path, options);
    auto named = co_await std::move(naming);
    if (!named) co_return StageResult<void>(Err(std::move(named).error()));
    auto staging = restage_path(holding_repository, holding, root, path, counts, std::move(named).value());
    co_return co_await std::move(staging);
}

}  // namespace

// Whether the entry at `path` is the user's own rather than the state's: the state holds no node
// there, one a scan only marked as added, or a file the user staged as added during the merge
// without any mark of the merge's (no revision holds its bytes: taking a side keeps it).
StageTask<bool> is_users_own(RepositoryRef repository, std::shared_ptr<State> state, RelativePath path) {
    auto finding = state->find_relative_node_link(repository, std::string(path.as_str()), 0);
    auto found = co_await std::move(finding);
    if (!found) {
        if (found.error().template get<kinds::NodeNotFound>()) co_return true;
        co_return Err(drav_error_set::forward_error<StageError>(std::move(found).error(), "Failed to find subnode"));
    }
    if (!names_node(found.value().node) || found.value().repository.bytes != repository->id().bytes) co_return false;
    auto reading = state->node(repository, found.value().node);
    auto read = forward(co_await std::move(reading), kBlock);
    if (!read) co_return Err(std::move(read).error());
    co_return state::is_users_own_node(read.value(), state::UsersOwn::NotTheMerges);
}

StageTask<void> stage_from_parent_state(RepositoryRef repository, std::shared_ptr<State> staged,
                                        std::shared_ptr<State> target, CountsRef counts, RelativePath path,
                                        std::uint32_t node, StageOptions options) {
    using Out = StageResult<void>;
    // 1. The directory's node in the chosen revision.
    auto loading = target->block(repository, node::block_of(node));
    auto loaded = forward(co_await std::move(loading), kBlock);
    if (!loaded) co_return Out(Err(std::move(loaded).error()));

    // 2. The repository and state that hold the path.
    state::NodeLink link = state::NodeLink::invalid();
    {
        auto finding = staged->find_node_link(repository, std::string(path.as_str()));
        auto found = co_await std::move(finding);
        if (found) link = found.value();
    }
    auto resolving = state::resolve_link(link, repository, staged);
    auto resolved = forward(co_await std::move(resolving), kResolve);
    if (!resolved) co_return Out(Err(std::move(resolved).error()));
    auto [holding_repository, holding] = std::move(resolved).value();

    // 4-5. What leads from the disk back to the chosen revision; ignored paths are left alone.
    auto scanning = state::diff_filesystem_ex(path, repository, target, holding_repository, holding, nullptr, 3, false);
    auto scanned = forward(co_await std::move(scanning), "Failed to calculate diff between file system and target state");
    if (!scanned) co_return Out(Err(std::move(scanned).error()));
    std::vector<NodeChange> changes = std::move(scanned.value().changes);
    change::reverse(changes);
    // The user's own entries below the directory (never staged, or only marked by a scan) are
    // neither side's version: the comparison lists them as what the chosen side lacks, and they
    // stay, with the folders that hold them.
    {
        std::vector<NodeChange> taken;
        for (NodeChange& change : changes) {
            if (change.action == change::FileAction::Delete) {
                auto asking = is_users_own(holding_repository, holding, change.path);
                auto own = co_await std::move(asking);
                if (!own) co_return Out(Err(std::move(own).error()));
                if (own.value()) continue;
            }
            taken.push_back(std::move(change));
        }
        changes = std::move(taken);
    }
    DRAV_LOG_DEBUG(kTarget, "Stage " + std::string(path.as_str()) + " to parent revision, found " +
                                std::to_string(changes.size()) + " changes");

    // Every changed path is staged again; so is the directory itself when it is in conflict of
    // its own (the other side has a file there), which settling must clear even when nothing
    // below it changes, or when the state holds a file there.
    // A path is staged once, not twice side by side: its second restaging would withdraw the
    // marks the first has just staged.
    std::vector<RelativePath> restaged;
    std::unordered_set<std::string> restaged_once;
    const auto restage = [&](RelativePath changed) {
        if (restaged_once.emplace(changed.as_str()).second) restaged.push_back(std::move(changed));
    };
    for (const NodeChange& change : changes) restage(change.path);
    if (!path.is_root() && !restaged_once.count(std::string(path.as_str()))) {
        auto finding = holding->find_relative_node_link(holding_repository, std::string(path.as_str()), 0);
        auto found = co_await std::move(finding);
        if (found && names_node(found.value().node)) {
            auto reading = holding->node(holding_repository, found.value().node);
            auto read = co_await std::move(reading);
            const Node chosen = loaded.value()->node(node::slot_of(node));
            // The chosen folder already stands on disk where the state holds a file: a merge lays
            // the other side's folder down beside the local file, and the user may have put this
            // side's folder back in place of the other side's file the merge wrote cleanly. The
            // comparison with the disk finds nothing to write, yet the state holds the file:
            // everything in the folder is staged from the disk with it.
            const bool file_for_the_folder = read && chosen.is_directory() && !read.value().is_directory();
            if (read && (read.value().node_flags().contains(NodeFlags::StagedMergeConflict) || file_for_the_folder)) {
                restage(path);
                if (file_for_the_folder) {
                    auto listing = subtree_paths(repository, target, node, path);
                    auto listed = co_await std::move(listing);
                    if (!listed) co_return Out(Err(std::move(listed).error()));
                    for (RelativePath& below : listed.value()) restage(std::move(below));
                }
            }
        }
    }

    // So is every entry below it that stands in conflict, and every file there the merge staged:
    // its bytes may already be the chosen side's (a resolve cut short wrote them), and the side
    // taken settles it all the same.
    if (!path.is_root()) {
        auto finding = holding->find_relative_node_link(holding_repository, std::string(path.as_str()), 0);
        auto found = co_await std::move(finding);
        if (found && names_node(found.value().node) &&
            found.value().repository.bytes == holding_repository->id().bytes) {
            auto listing = subtree_paths(holding_repository, holding, found.value().node, path, unsettled_or_merged);
            auto listed = co_await std::move(listing);
            if (!listed) co_return Out(Err(std::move(listed).error()));
            for (RelativePath& below : listed.value()) restage(std::move(below));
        }
    }

    // 7. Staged marks withdrawn, so that re-staging starts from the node's own state. Nodes
    // are found by path in the holding state: an index of the chosen revision's state names
    // an unrelated slot there.
    for (auto it = restaged.rbegin(); it != restaged.rend(); ++it) {
        auto withdrawing = withdraw_mark(holding_repository, holding, *it);
        if (auto withdrawn = co_await std::move(withdrawing); !withdrawn) co_return withdrawn;
    }

    // 8. The working directory brought to the chosen revision; nothing is staged by it.
    auto shared = std::make_shared<const std::vector<NodeChange>>(changes);
    auto operation = fs::begin_working_copy_operation(holding_repository);
    auto realizing = fs::realize_changes(nullptr, holding_repository, operation, shared,
                                         std::make_shared<fs::SyncProgress>(), false, false);
    auto realized = forward(co_await std::move(realizing), "Unable to restore path to selected state");
    if (!realized) co_return Out(Err(std::move(realized).error()));

    // 9-10. Every changed path staged again, shallower paths first so that a directory the
    // restoration added exists in the state before its entries are staged under it; the paths
    // of one depth run as tasks side by side, and every task is waited for.
    instance::WorkingCopy* working_copy = holding_repository->working_copy();
    if (!working_copy || !working_copy->root) {
        co_return Out(Err(StageError(kinds::InvalidArguments{"repository context has no working-tree path"})));
    }
    const std::filesystem::path root = *working_copy->root;
    std::map<std::size_t, std::vector<RelativePath>> by_depth;
    for (const RelativePath& changed : restaged) by_depth[path_depth(changed)].push_back(changed);
    std::optional<StageError> first;
    for (auto& [level, level_paths] : by_depth) {
        if (first) break;
        rt::JoinSet<StageResult<void>> tasks;
        const bool own_repository = holding_repository->id().bytes == repository->id().bytes;
        for (const RelativePath& changed : level_paths) {
            if (own_repository) {
                tasks.spawn(rt::ObservedTask<StageResult<void>>(restage_as_chosen(
                    repository, target, holding_repository, holding, root, changed, counts, options)));
            } else {
                tasks.spawn(rt::ObservedTask<StageResult<void>>(
                    restage_path(holding_repository, holding, root, changed, counts, options)));
            }
        }
        while (auto finished = co_await tasks.join_next()) {
            std::optional<StageResult<void>> outcome;
            try {
                outcome.emplace(finished->get());
            } catch (const std::exception& e) {
                if (!first) first = StageError::internal_with_context(drav_error_set::StringError{e.what()}, "Failed to join task");
                continue;
            }
            if (!*outcome && !first) first = std::move(*outcome).error();
        }
    }
    if (first) co_return Out(Err(std::move(*first)));
    co_return Out();
}

}  // namespace drav_revision::stage
