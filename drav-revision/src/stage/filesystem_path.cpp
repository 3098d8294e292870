// Staging one working-directory path: the directories leading to it and the path itself (with
// a directory's contents), or, when the disk has nothing there, the deletion of what the
// repository holds at the path.
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "drav_base/log/log.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/link/tracked.h"
#include "drav_revision/stage/stage_paths.h"
#include "drav_revision/util/fs/directory.h"
#include "drav_revision/util/fs/scan_listing.h"
#include "drav_revision/util/path/relative_path.h"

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

// A spelling on disk of `parts` from `at` on, below `directory`: each name in any letter case,
// the given one tried first, then the others in order. None where no spelling stands there.
std::optional<std::string> spelled_below(const std::filesystem::path& directory, const std::vector<std::string>& parts,
                                         std::size_t at) {
    std::vector<std::string> names = util::fs::other_spellings_in(directory, parts[at]);
    std::sort(names.begin(), names.end());
    struct stat entry {};
    if (::lstat((directory / parts[at]).c_str(), &entry) == 0) names.insert(names.begin(), parts[at]);
    for (const std::string& name : names) {
        if (at + 1 == parts.size()) return name;
        if (::lstat((directory / name).c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) continue;
        if (auto below = spelled_below(directory / name, parts, at + 1)) return name + "/" + *below;
    }
    return std::nullopt;
}

// Where the disk holds a path that it lacks as given: a name is one name whatever its letter
// case, and a folder an earlier path of the same call merged into another spelling (or a name
// the user gives in another case) stands under that spelling. A tracked path is looked for
// under the spelling the staged state has for it, then (given in another spelling than that)
// under any spelling on disk, and is a deletion where none stands; one that is not tracked,
// under any spelling on disk. None when the path is to be staged as given (a deletion, or
// refused as not there).
StageTask<std::optional<std::string>> spelling_on_disk(std::filesystem::path root, RepositoryRef repository,
                                                       std::shared_ptr<State> state, RelativePath path) {
    using Out = StageResult<std::optional<std::string>>;
    // Only an entry a stage takes as there: a link to a folder, among others, is not.
    const auto there = [&](const std::string& spelled) -> drav_base::Result<bool, std::string> {
        auto status = util::fs::scan_entry_status(root / std::filesystem::path(spelled));
        if (!status) return Err(std::move(status).error());
        return status.value().has_value();
    };
    auto finding = state->find_relative_node_link(repository, std::string(path.as_str()), 0);
    auto found = co_await std::move(finding);
    if (found && found.value().node != node::INVALID && found.value().node != 0) {
        // Inside a link the staged state's spelling is the linked state's: staged as given.
        if (found.value().repository != drav_base::Partition(repository->id().bytes)) co_return Out(std::nullopt);
        auto pathing = state->node_path(repository, found.value().node);
        auto stored = co_await std::move(pathing);
        // Named as tracked and missing: its deletion, without a search of the disk.
        if (!stored || stored.value() == path.as_str()) co_return Out(std::nullopt);
        auto stands = there(stored.value());
        if (!stands) co_return Out(Err(StageError::internal(stands.error())));
        if (stands.value()) co_return Out(std::optional<std::string>(stored.value()));
    }
    const std::vector<std::string> parts = components(path.as_str());
    if (parts.empty()) co_return Out(std::nullopt);
    std::optional<std::string> spelled = spelled_below(root, parts, 0);
    if (!spelled || *spelled == path.as_str()) co_return Out(std::nullopt);
    auto stands = there(*spelled);
    if (!stands) co_return Out(Err(StageError::internal(stands.error())));
    if (!stands.value()) co_return Out(std::nullopt);
    co_return Out(std::move(spelled));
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
        if (walked.is_root() && start == 0) {
            auto spelling = spelling_on_disk(root, repository, state, path);
            auto spelled = co_await std::move(spelling);
            if (!spelled) co_return Out(Err(std::move(spelled).error()));
            if (spelled.value()) {
                DRAV_LOG_DEBUG(kTarget, "Path " + std::string(path.as_str()) + " stands on disk as " + *spelled.value());
                auto staging = stage_filesystem_path(root, repository, state, RelativePath::parse(*spelled.value()),
                                                     counts, options, start, walked);
                co_return co_await std::move(staging);
            }
        }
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
    // The folders on the way to the path are staged as part of the merge, but a conflict and how
    // it was settled belong to the path alone: a folder marked with them would read as a conflict
    // of its own, a file against a folder, settled or reopened as a whole with all it holds.
    StageOptions through = options;
    through.node_flags = options.node_flags - (NodeFlags::MergeBits - NodeFlags::StagedMerge);
    const std::vector<std::string> parts = components(path.as_str());
    for (std::size_t at = 0; at < parts.size(); ++at) {
        const std::string& component = parts[at];
        auto metadata = util::fs::scan_entry_status(directory / component);
        if (!metadata) co_return Out(Err(StageError::internal(metadata.error())));
        if (!metadata.value()) {
            co_return Out(Err(StageError::internal("Failed to query file system metadata for path " +
                                                   (directory / component).string())));
        }
        auto staging = stage_node_from_metadata(component, current_repository, current_state, directory, prefix, counts,
                                                *metadata.value(), at + 1 < parts.size() ? through : options, current);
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
