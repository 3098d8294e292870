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
#include "drav_revision/link/tracked.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_storage/local/long_path.h"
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
// committed, which stay additions, and committed nodes moved into a new directory, which stay
// their own moves: below a directory that is an addition, they would be taken for new files.
st::StageTask<void> mark_children_moved(state::RepositoryRef repository,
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
        const NodeFlags own = read.value().node_flags();
        const NodeFlags mark = own.contains(NodeFlags::StagedAdd)    ? NodeFlags::StagedAdd
                               : own.contains(NodeFlags::StagedMove) ? NodeFlags::StagedMove
                                                                     : flags;
        auto marking = staged->node_mark(repository, child, st::keeping_settled(mark, own), false);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
        if (read.value().is_directory()) {
            auto recursing = mark_children_moved(repository, staged, child, mark);
            auto recursed = co_await std::move(recursing);
            if (!recursed) co_return Out(Err(std::move(recursed).error()));
        }
    }
    co_return Out();
}

// The path of the nearest link node at or above `path` (its own node included when
// `inclusive`); none when the path lies in the working copy's own repository.
st::StageTask<std::optional<std::string>> nearest_link(std::shared_ptr<repository::RepositoryContext> repository,
                                                       std::shared_ptr<state::State> staged, RelativePath path,
                                                       bool inclusive) {
    using Out = StageResult<std::optional<std::string>>;
    RelativePath above = path;
    if (!inclusive) above.pop();
    for (; !above.is_root(); above.pop()) {
        auto finding = staged->find_node_link(repository, std::string(above.as_str()));
        auto found = co_await std::move(finding);
        // A directory this call has just staged is not in the pinned linked state yet.
        if (!found || found.value().node == node::INVALID) continue;
        auto resolving = state::resolve_link(found.value(), repository, staged);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(resolved).error(), "Failed to find subnode")));
        auto [holder_repository, holder] = std::move(resolved).value();
        auto reading = holder->node(holder_repository, found.value().node);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), kBlock)));
        if (read.value().is_link()) co_return Out(std::optional<std::string>(std::string(above.as_str())));
    }
    co_return Out(std::optional<std::string>());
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
    auto refusing = refuse_during_interrupted_switch(repository);
    if (auto allowed = co_await std::move(refusing); !allowed) co_return Out(Err(std::move(allowed).error()));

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
    // A source inside a link moves inside the linked repository's state, the one the call's
    // tracker holds for the link; that state is written and the link re-pinned at the end.
    options.link_tracker = link::LinkTracker::make();
    state::RepositoryRef holder_repository = repository;
    std::shared_ptr<state::State> holder = staged;
    const bool in_link = !own(repository, found.value().repository);
    if (in_link) {
        auto entering = link::enter_link_above(options.link_tracker, repository, staged, from.value(),
                                               drav_base::Context(found.value().repository.bytes));
        auto entered = co_await std::move(entering);
        if (!entered) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(entered).error(), "Failed to find subnode")));
        holder_repository = entered.value().first;
        holder = entered.value().second;
    }
    auto reading = holder->node(holder_repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(), kBlock)));
    const Node moved = read.value();

    auto target_finding = staged->find_node_link(repository, std::string(to.value().as_str()));
    auto target = co_await std::move(target_finding);

    // The move must already have happened on disk.
    struct stat metadata {};
    const std::filesystem::path on_disk = to.value().to_absolute_path(root.value());
    if (drav_storage::local::path_status(on_disk.c_str(), &metadata, true) != 0) {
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
    const bool moved_itself = target && target.value().node == index && target.value().repository == found.value().repository;
    if (target && target.value().node != 0 && target.value().node != node::INVALID && !moved_itself) {
        DRAV_LOG_DEBUG(kTarget, "Staging existing target node " + std::to_string(target.value().node) + " as deleted");
        // What stands at the destination is deleted only in the working copy's own repository.
        if (in_link || !own(repository, target.value().repository)) co_return Out(Err(StageError::internal(kLinksNotYet)));
        // Deleting an ancestor of the source would take the moved node with it.
        auto climbing = is_ancestor_or_self<StageError>(repository, staged, target.value().node, moved.parent, kBlock);
        auto climbed = co_await std::move(climbing);
        if (!climbed) co_return Out(Err(std::move(climbed).error()));
        if (climbed.value()) co_return Out(Err(StageError::internal("Cannot move a path into its own parent")));
        auto reading_target = staged->node(repository, target.value().node);
        auto target_read = co_await std::move(reading_target);
        if (!target_read) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(target_read).error(), kBlock)));
        const NodeFlags target_flags = target_read.value().node_flags();
        if (target_flags.contains(NodeFlags::DirtyAdd) && !target_flags.intersects(NodeFlags::Staged)) {
            // Only a scan's mark of a new file stands there, most often the moved file itself
            // seen at its new name: the move takes its place instead of deleting what was never
            // recorded, so the move is reported once and counted as the commit will count it.
            DRAV_LOG_DEBUG(kTarget, "Dropping dirty add node " + std::to_string(target.value().node) + " at destination");
            if (target_read.value().is_directory()) {
                auto listing = staged->node_children(repository, target.value().node);
                auto listed = co_await std::move(listing);
                if (!listed) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(listed).error(), kBlock)));
                for (const std::uint32_t child : listed.value()) {
                    auto freeing = state::node_discard_nopatch(staged, repository, child, true, true, nullptr);
                    auto freed = co_await std::move(freeing);
                    if (!freed) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(freed).error(), kBlock)));
                }
            }
            auto discarding = state::apply_pending_discards({target.value().node}, repository, staged);
            auto discarded = co_await std::move(discarding);
            if (!discarded) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(discarded).error(), kBlock)));
        } else {
            auto deleting = st::stage_delete(repository, staged, counts, target.value().node, options.node_flags);
            auto deleted = co_await std::move(deleting);
            if (!deleted) co_return Out(Err(std::move(deleted).error()));
        }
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
    // A node cannot travel between repositories: the move has to stay inside the working copy's
    // own repository or inside one link.
    const drav_base::Partition parent_repository =
        parent_path.is_root() ? drav_base::Partition(repository->id().bytes) : parent.value().repository;
    if (parent_repository != found.value().repository) co_return Out(Err(StageError::internal(kLinksNotYet)));
    if (in_link) {
        auto source_linking = nearest_link(repository, staged, from.value(), false);
        auto source_link = co_await std::move(source_linking);
        if (!source_link) co_return Out(Err(std::move(source_link).error()));
        auto parent_linking = nearest_link(repository, staged, parent_path, true);
        auto parent_link = co_await std::move(parent_linking);
        if (!parent_link) co_return Out(Err(std::move(parent_link).error()));
        // One repository linked at two places: each link pins its own revision.
        if (source_link.value() != parent_link.value()) co_return Out(Err(StageError::internal(kLinksNotYet)));
    }
    const std::uint32_t new_parent = parent.value().node;

    // The staged tree must stay free of cycles.
    auto climbing = is_ancestor_or_self<StageError>(holder_repository, holder, index, new_parent, kBlock);
    auto climbed = co_await std::move(climbing);
    if (!climbed) co_return Out(Err(std::move(climbed).error()));
    if (climbed.value()) co_return Out(Err(StageError::internal("Cannot move a directory into itself")));

    std::optional<std::string> new_name;
    if (to.value().name() != from.value().name()) {
        new_name = std::string(to.value().name());
        DRAV_LOG_DEBUG(kTarget, "Rename node " + std::to_string(index) + ": " + std::string(from.value().name()) + " -> " +
                                    *new_name);
    }
    auto relinking = relink_node<StageError>(holder_repository, holder, index, moved, new_parent, new_name,
                                             RelinkTexts{kBlock, "Invalid node hierarchy in stage walk",
                                                         "Failed deserializing name table", "Storing renamed node name",
                                                         true});
    auto relinked = co_await std::move(relinking);
    if (!relinked) co_return Out(Err(std::move(relinked).error()));

    const bool addition = moved.node_flags().contains(NodeFlags::StagedAdd);
    const NodeFlags mark = addition ? NodeFlags::StagedAdd : NodeFlags::StagedMove;
    auto marking = holder->node_mark(holder_repository, index, st::keeping_settled(mark, moved.node_flags()), true);
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(marked).error(), "Failed to mark node as staged")));
    if (moved.parent != new_parent && moved.parent != 0) {
        // The folder the node left has lost a child: the commit rebuilds its hash, and every
        // comparison walks into it, so that the move's old place is seen as empty.
        auto leaving = holder->node_mark(holder_repository, moved.parent, NodeFlags::Staged, false);
        auto left = co_await std::move(leaving);
        if (!left) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(left).error(), "Failed to mark node as staged")));
    }
    // Dirty as well, as every staged node is: unstaging the move later leaves it a dirty move
    // instead of a clean node that silently sits at its new place.
    auto dirtying = st::mark_staged_node_dirty(holder_repository, holder, index,
                                               addition ? NodeFlags::DirtyAdd : NodeFlags::DirtyMove, mark);
    auto dirtied = co_await std::move(dirtying);
    if (!dirtied) co_return Out(Err(std::move(dirtied).error()));
    if (moved.is_directory()) {
        auto children = mark_children_moved(holder_repository, holder, index, mark);
        auto done = co_await std::move(children);
        if (!done) co_return Out(Err(std::move(done).error()));
    }
    if (moved.is_directory()) {
        counts->add(addition ? st::StageCounts::directories_added : st::StageCounts::directories_moved);
    } else {
        counts->add(addition ? st::StageCounts::files_added : st::StageCounts::files_moved);
    }
    interface::send_event(interface::Event::make(DRAV_EVENT_STAGE_END, counts->event_data()));

    if (in_link) options.link_tracker->on_node_changed(holder_repository->id());
    auto relinking_links = link::process_link_updates(repository, staged, options.link_tracker);
    auto relinked_links = co_await std::move(relinking_links);
    if (!relinked_links) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(relinked_links).error(), "Failed to update link")));
    auto writing = staged_write_back<StageError>(repository, staged, current_revision, AnchorWrite::always);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(std::move(written).error()));
    send_anchor(repository, written.value());
    co_return Out();
}

}  // namespace drav_revision::file::stage
