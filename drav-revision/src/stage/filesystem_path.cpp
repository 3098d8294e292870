// Staging one working-directory path: the directories leading to it and the path itself (with
// a directory's contents), or, when the disk has nothing there, the deletion of what the
// repository holds at the path.
#include <sys/stat.h>

#include "drav_base/log/log.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/util/fs/scan_listing.h"

namespace drav_revision::stage {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::stage";

bool force_flag() {
    auto context = interface::try_execution_context();
    return context && context->options().force != 0;
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

StageTask<state::NodeLink> stage_deletion(RepositoryRef repository, std::shared_ptr<State> state, RelativePath path,
                                          CountsRef counts, StageOptions options, std::uint32_t start) {
    using Out = StageResult<state::NodeLink>;
    DRAV_LOG_DEBUG(kTarget, "Path not found, staging delete: " + std::string(path.as_str()));
    auto finding = state->find_relative_node_link(repository, std::string(path.as_str()), start);
    auto found = co_await std::move(finding);
    if (!found || found.value().node == node::INVALID || found.value().node == 0) {
        DRAV_LOG_DEBUG(kTarget, "Path " + std::string(path.as_str()) + " does not exist in repository");
        if (!force_flag()) co_return Out(Err(StageError::internal("Invalid path " + std::string(path.as_str()))));
        DRAV_LOG_DEBUG(kTarget, "Non-existing path ignored by force flag");
        co_return Out(state::NodeLink{0, {}, {}});
    }
    link::TrackedState resolved_holder;
    if (options.link_tracker && found.value().repository != drav_base::Partition(repository->id().bytes)) {
        // Inside a link: the deletion goes into the linked state the call's tracker shares.
        auto entering = link::enter_link_above(options.link_tracker, repository, state, path,
                                               drav_base::Context(found.value().repository.bytes));
        auto entered = co_await std::move(entering);
        if (!entered) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(entered).error(), "Failed to find subnode")));
        resolved_holder = std::move(entered).value();
    } else {
        auto resolving = state::resolve_link(found.value(), repository, state);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(resolved).error(), "Failed to deserialize revision state")));
        resolved_holder = std::move(resolved).value();
    }
    auto [holder_repository, holder] = std::move(resolved_holder);
    auto pathing = holder->node_path(holder_repository, found.value().node);
    auto stored = co_await std::move(pathing);
    if (!stored) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(stored).error(), "Failed to resolve node path in state")));
    if (stored.value() == path.as_str()) {
        DRAV_LOG_DEBUG(kTarget, "Path " + std::string(path.as_str()) + " exist in repository with matching case, stage deletion");
    } else {
        DRAV_LOG_DEBUG(kTarget, "Path " + std::string(path.as_str()) + " exist in repository with different case " + stored.value());
    }
    auto deleting = stage_delete(holder_repository, holder, counts, found.value().node, options.node_flags);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return Out(Err(std::move(deleted).error()));
    link::note_change(options.link_tracker, holder_repository, holder);
    co_return Out(state::NodeLink{0, {}, {}});
}

}  // namespace

StageTask<state::NodeLink> stage_filesystem_path(std::filesystem::path root, RepositoryRef repository,
                                                 std::shared_ptr<State> state, RelativePath path, CountsRef counts,
                                                 StageOptions options, std::uint32_t start, RelativePath walked) {
    using Out = StageResult<state::NodeLink>;
    const RelativePath full = walked.is_root() ? path : path.is_root() ? walked : walked.join(path.as_str());
    DRAV_LOG_DEBUG(kTarget, "Staging path: " + root.string() + "/" + std::string(full.as_str()));
    if (!force_flag() && repository->filter()->emit_excludes(full, true, 3)) co_return Out(state::NodeLink::invalid());
    if (force_flag() && filter::Filter::builtin_excludes(full, true)) co_return Out(state::NodeLink::invalid());

    // A link to a directory, a dangling link or a link among the parents is not there; any
    // failure other than "not found" is an error, never a deletion.
    auto status = util::fs::scan_entry_status(full.to_absolute_path(root));
    if (!status) co_return Out(Err(StageError::internal(status.error())));
    if (!status.value()) {
        auto deleting = stage_deletion(repository, state, path, counts, options, start);
        co_return co_await std::move(deleting);
    }
    const bool is_directory = S_ISDIR(status.value()->st_mode);
    DRAV_LOG_DEBUG(kTarget, std::string(is_directory ? "Stage directory: " : "Stage file: ") + root.string() + "/" +
                                std::string(path.as_str()));

    RepositoryRef current_repository = repository;
    std::shared_ptr<State> current_state = state;
    std::uint32_t current = start;
    std::filesystem::path directory = walked.to_absolute_path(root);
    RelativePath prefix = walked;
    for (const std::string& component : components(path.as_str())) {
        auto metadata = util::fs::scan_entry_status(directory / component);
        if (!metadata) co_return Out(Err(StageError::internal(metadata.error())));
        if (!metadata.value()) {
            co_return Out(Err(StageError::internal("Failed to query file system metadata for path " +
                                                   (directory / component).string())));
        }
        auto staging = stage_node_from_metadata(component, current_repository, current_state, directory, prefix, counts,
                                                *metadata.value(), options, current);
        auto staged = co_await std::move(staging);
        if (!staged) co_return Out(Err(std::move(staged).error()));
        if (staged.value().node == 0 || staged.value().node == node::INVALID) co_return Out(staged.value());
        const std::uint32_t index = staged.value().node;
        auto naming = current_state->node_name_clone(current_repository, index);
        auto name = co_await std::move(naming);
        if (!name) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(name).error(), "Failed to resolve node name")));
        directory /= name.value();
        prefix = prefix.join(name.value());
        auto reading = current_state->node(current_repository, index);
        auto read = co_await std::move(reading);
        if (!read) {
            co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(read).error(),
                                        "Node not found in child node list, inconsistent repository state")));
        }
        current = index;
        if (read.value().is_link()) {
            DRAV_LOG_DEBUG(kTarget, "Transition into link with ID " + read.value().address.context.to_string() +
                                        " at revision " + read.value().address.hash.to_string());
            auto resolving = link::enter_link(options.link_tracker, current_repository, index,
                                              read.value(), prefix);
            auto resolved = co_await std::move(resolving);
            if (!resolved) co_return Out(Err(drav_error_set::forward_error<StageError>(std::move(resolved).error(), "Failed to deserialize revision state")));
            current_repository = resolved.value().first;
            current_state = resolved.value().second;
            current = read.value().child;
        }
    }
    if (!options.no_children && (is_directory || current == start)) {
        auto walking = stage_directory(current_repository, current_state, directory, prefix, current, options, counts);
        auto walked = co_await std::move(walking);
        if (!walked) co_return Out(Err(std::move(walked).error()));
    }
    link::note_change(options.link_tracker, current_repository, current_state);
    co_return Out(state::NodeLink{current, drav_base::Partition(current_repository->id().bytes), current_state->revision()});
}

}  // namespace drav_revision::stage
