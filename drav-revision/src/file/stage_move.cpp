// Staging a move the caller already made on disk: the source node leaves its directory in the
// staged state and is linked under the destination directory with the destination name, so
// that its content travels with it. Whatever the staged state held at the destination is
// staged as deleted first.
#include <sys/stat.h>

#include "drav_base/log/log.h"
#include "drav_revision/file/stage.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/stage/stage_paths.h"
#include "relink.h"
#include "staged_write_back.h"

namespace drav_revision::file::stage {

namespace st = drav_revision::stage;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;
using st::StageError;
using st::StageResult;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::file::stage";
constexpr const char* kLinksNotYet = "Links not yet implemented, cannot perform actions in other repositories";
constexpr const char* kBlock = "Failed deserializing state node block";

bool force_flag() {
    auto context = interface::try_execution_context();
    return context && context->options().force != 0;
}

std::string quoted(const RelativePath& path) { return "\"" + std::string(path.as_str()) + "\""; }

StageResult<RelativePath> convert(const std::filesystem::path& root, const std::string& user_path) {
    auto relative = RelativePath::new_from_user_path(root, std::filesystem::path(user_path));
    if (!relative) return Err(drav_error_set::forward_error<StageError>(std::move(relative).error(), "Invalid path " + user_path));
    return std::move(relative).value();
}

bool own(const std::shared_ptr<repository::RepositoryContext>& repository, const drav_base::Partition& id) {
    return id.bytes == repository->id().bytes;
}

void send_anchor(const std::shared_ptr<repository::RepositoryContext>& repository, const Hash& hash) {
    DravFileStageStateEventData event{};
    const drav_base::Context id = repository->id();
    std::copy(id.bytes.begin(), id.bytes.end(), event.repository);
    std::copy(hash.bytes.begin(), hash.bytes.end(), event.staged);
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_STATE, event));
}

// Every node below a moved directory carries the move too, except additions that were never
// committed, which stay additions.
st::StageTask<void> mark_children_moved(std::shared_ptr<repository::RepositoryContext> repository,
                                        std::shared_ptr<state::State> staged, std::uint32_t directory,
                                        NodeFlags flags) {
    using Out = StageResult<void>;
    auto listing = staged->node_children(repository, directory);
    auto listed = co_await std::move(listing);
    if (!listed) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(listed).error(), "Failed to mark node as staged")));
    for (std::uint32_t child : listed.value()) {
        auto reading = staged->node(repository, child);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), "Failed to mark node as staged")));
        const NodeFlags mark = read.value().node_flags().contains(NodeFlags::StagedAdd) ? NodeFlags::StagedAdd : flags;
        auto marking = staged->node_mark(repository, child, mark, false);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
        if (read.value().is_directory()) {
            auto recursing = mark_children_moved(repository, staged, child, flags);
            auto recursed = co_await std::move(recursing);
            if (!recursed) co_return Out(Err(std::move(recursed).error()));
        }
    }
    co_return Out();
}

}  // namespace

st::StageTask<void> stage_move(std::shared_ptr<repository::RepositoryContext> repository, std::string from_user_path,
                               std::string to_user_path, st::StageOptions options) {
    using Out = StageResult<void>;
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_START, DravFileStageStartEventData{1}));
    const auto root = repository->require_path();
    if (!root) co_return Out(Err(StageError(st::kinds::NotSupported{"repository context has no working-tree path"})));
    auto from = convert(root.value(), from_user_path);
    if (!from) co_return Out(Err(std::move(from).error()));
    auto to = convert(root.value(), to_user_path);
    if (!to) co_return Out(Err(std::move(to).error()));
    DRAV_LOG_DEBUG(kTarget, "Stage move " + std::string(from.value().as_str()) + " -> " + std::string(to.value().as_str()) +
                                " in repository " + root.value().string());
    if (from.value().as_str() == to.value().as_str()) co_return Out(Err(StageError::internal("Cannot move a path to itself")));

    auto loading = state::State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(loaded).error(), "Failed to deserialize revision state")));
    const std::shared_ptr<state::State> current = loaded.value().current;
    const std::shared_ptr<state::State> staged = loaded.value().staged ? loaded.value().staged : current;
    const Hash current_revision = current->revision();

    // Force skips the ignore and view sets, never the built-in exclusions.
    const bool excluded = force_flag() ? filter::Filter::builtin_excludes(to.value(), true)
                                       : repository->filter()->emit_excludes(to.value(), true, 3);
    if (excluded) co_return Out(Err(StageError::internal("Ignored path " + quoted(to.value()))));

    const std::string missing_source = "Path " + quoted(from.value()) + " does not exist in repository ";
    if (from.value().is_root()) co_return Out(Err(StageError::internal(missing_source)));
    auto finding = staged->find_node_link(repository, std::string(from.value().as_str()));
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(found).error(), missing_source)));
    const std::uint32_t index = found.value().node;
    if (index == 0 || index == node::INVALID) co_return Out(Err(StageError::internal(missing_source)));
    if (!own(repository, found.value().repository)) co_return Out(Err(StageError::internal(kLinksNotYet)));
    auto reading = staged->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), kBlock)));
    const Node moved = read.value();

    auto target_finding = staged->find_node_link(repository, std::string(to.value().as_str()));
    auto target = co_await std::move(target_finding);

    // The move must already have happened on disk.
    struct stat metadata {};
    const std::filesystem::path on_disk = to.value().to_absolute_path(root.value());
    if (::stat(on_disk.c_str(), &metadata) != 0) {
        co_return Out(Err(StageError::internal("Path " + quoted(to.value()) + " does not exist in repository ")));
    }
    const bool destination_is_directory = S_ISDIR(metadata.st_mode);
    if (!moved.is_directory() && destination_is_directory) {
        co_return Out(Err(StageError::internal("Cannot move a file to a directory")));
    }
    if (moved.is_directory() && !destination_is_directory) {
        co_return Out(Err(StageError::internal("Cannot move a directory to a file")));
    }

    auto counts = std::make_shared<st::StageCounts>();
    // A case-only rename finds the moved node itself at the destination: nothing to delete.
    if (target && target.value().node != 0 && target.value().node != node::INVALID && target.value().node != index) {
        DRAV_LOG_DEBUG(kTarget, "Staging existing target node " + std::to_string(target.value().node) + " as deleted");
        if (!own(repository, target.value().repository)) co_return Out(Err(StageError::internal(kLinksNotYet)));
        // Deleting an ancestor of the source would take the moved node with it.
        auto climbing = is_ancestor_or_self<StageError>(repository, staged, target.value().node, moved.parent, kBlock);
        auto climbed = co_await std::move(climbing);
        if (!climbed) co_return Out(Err(std::move(climbed).error()));
        if (climbed.value()) co_return Out(Err(StageError::internal("Cannot move a path into its own parent")));
        auto deleting = st::stage_delete(repository, staged, counts, target.value().node, options.node_flags);
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return Out(Err(std::move(deleted).error()));
    }

    // The destination directory, staged alone (made when it is new on disk).
    RelativePath parent_path = to.value();
    parent_path.pop();
    DRAV_LOG_DEBUG(kTarget, "New parent node path: \"" + std::string(parent_path.as_str()) + "\"/ (" +
                                parent_path.to_absolute_path(root.value()).string() + ")");
    st::StageOptions parent_options = options;
    parent_options.no_children = true;
    parent_options.scan = false;
    auto parenting = st::stage_filesystem_path(root.value(), repository, staged, parent_path, counts, parent_options);
    auto parent = co_await std::move(parenting);
    if (!parent) co_return Out(Err(std::move(parent).error()));
    if (parent.value().node == node::INVALID) {
        co_return Out(Err(StageError::internal("Ignored path \"" + std::string(parent_path.as_str()) + "\"")));
    }
    if (!parent_path.is_root() && !own(repository, parent.value().repository)) {
        co_return Out(Err(StageError::internal(kLinksNotYet)));
    }
    const std::uint32_t new_parent = parent.value().node;

    // The staged tree must stay free of cycles.
    auto climbing = is_ancestor_or_self<StageError>(repository, staged, index, new_parent, kBlock);
    auto climbed = co_await std::move(climbing);
    if (!climbed) co_return Out(Err(std::move(climbed).error()));
    if (climbed.value()) co_return Out(Err(StageError::internal("Cannot move a directory into itself")));

    std::optional<std::string> new_name;
    if (to.value().name() != from.value().name()) {
        new_name = std::string(to.value().name());
        DRAV_LOG_DEBUG(kTarget, "Rename node " + std::to_string(index) + ": " + std::string(from.value().name()) + " -> " +
                                    *new_name);
    }
    auto relinking = relink_node<StageError>(repository, staged, index, moved, new_parent, new_name,
                                             RelinkTexts{kBlock, "Invalid node hierarchy in stage walk",
                                                         "Failed deserializing name table", "Storing renamed node name",
                                                         true});
    auto relinked = co_await std::move(relinking);
    if (!relinked) co_return Out(Err(std::move(relinked).error()));

    const bool addition = moved.node_flags().contains(NodeFlags::StagedAdd);
    const NodeFlags mark = addition ? NodeFlags::StagedAdd : NodeFlags::StagedMove;
    auto marking = staged->node_mark(repository, index, mark, true);
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
    // Dirty as well, as every staged node is: unstaging the move later leaves it a dirty move
    // instead of a clean node that silently sits at its new place.
    auto dirtying = st::mark_staged_node_dirty(repository, staged, index,
                                               addition ? NodeFlags::DirtyAdd : NodeFlags::DirtyMove, mark);
    auto dirtied = co_await std::move(dirtying);
    if (!dirtied) co_return Out(Err(std::move(dirtied).error()));
    if (moved.is_directory()) {
        auto children = mark_children_moved(repository, staged, index, mark);
        auto done = co_await std::move(children);
        if (!done) co_return Out(Err(std::move(done).error()));
    }
    if (moved.is_directory()) {
        counts->add(addition ? st::StageCounts::directories_added : st::StageCounts::directories_moved);
    } else {
        counts->add(addition ? st::StageCounts::files_added : st::StageCounts::files_moved);
    }
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_END, counts->event_data()));

    auto writing = staged_write_back<StageError>(repository, staged, current_revision, AnchorWrite::always);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(std::move(written).error()));
    send_anchor(repository, written.value());
    co_return Out();
}

}  // namespace drav_revision::file::stage
