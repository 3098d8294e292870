// The reset walk: what each path, directory and node needs to come back to the selected
// state. Files are queued for the consumer; directories are walked, the wide ones by tasks of
// their own; the staged state loses the dirty marks of what is reset.
#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/realize/filesystem_provider.h"
#include "drav_revision/reset/reset.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/state/tracked_paths.h"
#include "drav_revision/util/fs/directory.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace drav_revision::reset {

namespace rt = drav_base::runtime;
using drav_base::Err;
using node::NodeFlags;

namespace {

constexpr const char* kTarget = "drav_revision::file::reset";
// Directory and link children in flight across the whole reset before further ones are
// walked in place.
constexpr std::uint64_t kWalkInflight = 10000;

ResetError no_working_tree() { return ResetError(kinds::InvalidArguments{"repository context has no working-tree path"}); }

// What the staged change of a node is, in the words of a refusal: `moved` is the other end of
// a staged move (where the node went, or where it came from), when it has one.
std::string staged_change_text(NodeFlags flags, const std::optional<std::string>& moved, bool moved_here) {
    if (flags.contains(NodeFlags::StagedMerge)) return "it is part of the merge in progress";
    if (flags.contains(NodeFlags::StagedMove)) {
        if (!moved) return "its move is staged";
        return std::string("its move ") + (moved_here ? "from" : "to") + " \"" + *moved + "\" is staged";
    }
    if (flags.contains(NodeFlags::StagedCopy)) return "it is staged as a copy";
    if (flags.contains(NodeFlags::StagedDelete)) return "its deletion is staged";
    if (flags.contains(NodeFlags::StagedAdd)) return "its addition is staged";
    if (flags.contains(NodeFlags::StagedModify)) return "its change is staged";
    return "it holds staged changes";
}

// A path whose change is staged is not reset. The error names the path and its staged change,
// after the words callers know it by; the detail before it says what lets the reset through.
ResetError refuse_staged(const RelativePath& path, NodeFlags flags, const std::optional<std::string>& moved = {},
                         bool moved_here = false) {
    const std::string quoted = "\"" + std::string(path.as_str()) + "\"";
    interface::send_error_detail(quoted + " has staged changes and is not reset: unstage it first");
    return ResetError(kinds::InvalidArguments{"Failed to reset staged node " + quoted + ": " +
                                              staged_change_text(flags, moved, moved_here) +
                                              "; unstage it first"});
}

// Where `other` holds the node at `index`, which the current revision and the staged state
// share, when that is not `path`: the other end of the node's staged move.
rt::Task<std::optional<std::string>> other_end(const ResetContext& context, const std::shared_ptr<State>& other,
                                               std::uint32_t index, const RelativePath& path) {
    if (!context.target_is_current) co_return std::nullopt;
    auto naming = other->node_path(context.repository, index);
    auto named = co_await std::move(naming);
    if (!named || named.value() == path.as_str()) co_return std::nullopt;
    co_return named.value();
}

bool force_flag() {
    auto call = interface::try_execution_context();
    return call && call->options().force != 0;
}

// The linked repository context of a state's answer, as the concrete context the walk needs.
repository::RepositoryRef as_context(const state::RepositoryRef& repository, const repository::RepositoryRef& fallback) {
    auto context = std::dynamic_pointer_cast<repository::RepositoryContext>(repository);
    return context ? context : fallback;
}

// Clears the dirty marks of `index` in `staged` (a staged node keeps its staged action).
// Returns whether anything changed.
ResetTask<void> clear_marks(const std::shared_ptr<State>& staged, const repository::RepositoryRef& repository,
                            std::uint32_t index, std::uint32_t* parent, const char* block_context) {
    auto loading = staged->block(repository, node::block_of(index));
    auto block = co_await std::move(loading);
    if (!block) co_return Err(drav_error_set::forward_error<ResetError>(std::move(block).error(), block_context));
    bool newly = false;
    {
        auto writer = block.value()->write();
        Node& slot = writer.node(node::slot_of(index));
        if (parent) *parent = slot.parent;
        const bool is_staged = (slot.flags & NodeFlags::Staged.bits()) != 0;
        slot.flags &= is_staged ? 0xFFF7 : 0xFC07;
        newly = !writer.set_modified();
    }
    if (newly) staged->block_modified(block.value(), node::block_of(index));
    staged->mark_dirty();
    co_return ResetResult<void>();
}

// Climbs from `current` towards the root while no child is dirty any more, clearing marks.
ResetTask<void> clear_ancestors(const std::shared_ptr<State>& staged, const repository::RepositoryRef& repository,
                                std::uint32_t current) {
    while (node::is_link_to_node(current)) {
        auto checking = staged->node_has_dirty_children(repository, current);
        auto dirty = co_await std::move(checking);
        if (!dirty) co_return Err(drav_error_set::forward_error<ResetError>(std::move(dirty).error(), "Failed to check dirty children"));
        if (dirty.value()) break;
        std::uint32_t parent = node::INVALID;
        auto clearing = clear_marks(staged, repository, current, &parent, "Failed to get parent block");
        auto cleared = co_await std::move(clearing);
        if (!cleared) co_return Err(std::move(cleared).error());
        current = parent;
    }
    co_return ResetResult<void>();
}

// The node of the staged state that stands for `index` of the target: the same index when the
// target is the working copy's current revision, otherwise the node at the same path.
rt::Task<std::optional<std::uint32_t>> staged_counterpart(const ResetContext& context, const RelativePath& path,
                                                          std::uint32_t index) {
    if (context.target_is_current) co_return index;
    auto looking = context.staged->find_relative_node_link(context.repository, std::string(path.as_str()), 0);
    auto looked = co_await std::move(looking);
    if (!looked || !node::is_link_to_node(looked.value().node)) co_return std::nullopt;
    if (looked.value().repository != drav_base::Partition(context.repository->id().bytes)) co_return std::nullopt;
    co_return looked.value().node;
}

ResetTask<void> recursion_unit(std::string name, ResetContext context, RelativePath path, Node node,
                               std::uint32_t index, std::optional<std::string> on_disk = std::nullopt) {
    StatsRef stats = context.stats;
    auto walking = reset_walk_node(std::move(name), std::move(context), std::move(path), node, index, std::move(on_disk));
    auto walked = co_await std::move(walking);
    stats->walk_inflight.fetch_sub(1);
    co_return walked;
}

using Units = rt::JoinSet<ResetResult<void>>;

void keep_first(std::optional<ResetError>& first, rt::JoinHandle<ResetResult<void>> finished) {
    std::optional<ResetResult<void>> outcome;
    try {
        outcome.emplace(finished.get());
    } catch (...) {
    }
    if (!outcome) {
        if (!first) first = ResetError::internal("Recursion task failed");
    } else if (!*outcome && !first) {
        first = std::move(*outcome).error();
    }
}

// Deletes the entries of a directory that the target state does not have.
ResetTask<void> purge_directory(const ResetContext& context, const RelativePath& path,
                                const std::vector<std::string>& kept) {
    const auto root = context.repository->require_path();
    if (!root) co_return Err(no_working_tree());
    const std::filesystem::path directory = path.to_absolute_path(root.value());
    struct stat metadata {};
    if (drav_storage::local::path_status(directory.c_str(), &metadata, false) != 0 || !S_ISDIR(metadata.st_mode)) co_return ResetResult<void>();
    auto listing = util::fs::list_directory(directory);
    const bool force = force_flag();
    Units removals;
    while (auto entry = co_await listing.recv()) {
        if (entry->name == ".drav" || entry->name == ".zorq") continue;
        const RelativePath entry_path = path.join(entry->name);
        const bool is_dir = S_ISDIR(entry->metadata.st_mode);
        // Forced or not, the built-in exclusions (temporary and conflict side files among
        // them) are never purged.
        if (force ? filter::Filter::builtin_excludes(entry_path, is_dir)
                  : context.repository->filter()->emit_excludes(entry_path, is_dir, 3))
            continue;
        if (std::find(kept.begin(), kept.end(), entry->name) != kept.end()) continue;
        context.stats->purged.fetch_add(1);
        removals.spawn(rt::ObservedTask<ResetResult<void>>(
            [](std::filesystem::path target) -> ResetTask<void> {
                auto removing = util::fs::unlink_recursive(std::move(target));
                const std::error_code error = co_await std::move(removing);
                if (error)
                    co_return Err(ResetError::internal_with_context(drav_error_set::StringError{error.message()},
                                                                    "Failed to remove invalid node"));
                co_return ResetResult<void>();
            }(directory / entry->name)));
    }
    std::optional<ResetError> first;
    while (auto finished = co_await removals.join_next()) {
        keep_first(first, std::move(*finished));
        if (first) break;
    }
    if (first) co_return Err(std::move(*first));
    co_return ResetResult<void>();
}

// Whether the folder `node` (node `index` of `state`) holds a file anywhere below it.
ResetTask<bool> holds_files(const ResetContext& context, const Node& node, std::uint32_t index) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{index, node.child}};  // folder, first child
    while (!pending.empty()) {
        auto [folder, child] = pending.back();
        pending.pop_back();
        node::NodeWalk walk = node::NodeWalk::start(folder);
        while (node::is_link_to_node(child)) {
            auto reading = context.target->node(context.repository, child);
            auto read = co_await std::move(reading);
            if (!read) co_return Err(ResetError::internal("Failed deserializing state node block"));
            const Node record = read.value();
            if (auto stepped = node::walk_step(record, child, folder, walk); !stepped)
                co_return Err(drav_error_set::forward_error<ResetError>(std::move(stepped).error(), "Invalid node hierarchy in reset walk"));
            if (record.is_file() || record.is_link()) co_return ResetResult<bool>(true);
            pending.emplace_back(child, record.child);
            child = record.sibling;
        }
    }
    co_return ResetResult<bool>(false);
}

// A file at `path`, where the target has a folder, is the working copy's change to that tracked
// folder, as an edit is of a file: it makes way for the folder the reset puts back. Where that
// folder holds no file, nothing of the revision would take the file's place, and its bytes are
// in no revision: the reset refuses, naming it, and leaves it where it is. A symbolic link there
// stays, and the reset fails on it rather than write through it.
ResetTask<void> clear_for_folder(const ResetContext& context, const RelativePath& path, const Node& node,
                                 std::uint32_t index) {
    if (path.is_root()) co_return ResetResult<void>();
    const auto root = context.repository->require_path();
    if (!root) co_return Err(no_working_tree());
    auto absolute = util::path::to_checked_absolute_path(path, root.value());
    if (!absolute) co_return Err(drav_error_set::forward_error<ResetError>(std::move(absolute).error(), "Invalid path " + std::string(path.as_str())));
    struct stat metadata {};
    if (drav_storage::local::path_status(absolute.value().c_str(), &metadata, false) != 0 || !S_ISREG(metadata.st_mode)) co_return ResetResult<void>();
    if (!node.is_link()) {
        auto asking = holds_files(context, node, index);
        auto asked = co_await std::move(asking);
        if (!asked) co_return Err(std::move(asked).error());
        if (!asked.value())
            co_return Err(ResetError::internal("Unable to reset " + std::string(path.as_str()) +
                                               ": it is a file where the revision has a folder without files; move it "
                                               "elsewhere to reset it"));
    }
    auto removing = util::fs::unlink(absolute.value());
    if (const std::error_code error = co_await std::move(removing))
        co_return Err(ResetError::internal_with_context(drav_error_set::StringError{error.message()},
                                                        "Failed to remove the file where a folder is restored: " +
                                                            std::string(path.as_str())));
    co_return ResetResult<void>();
}

// The names on disk of entries of `folder` that differ from a stored child's name only in
// letter case, by the stored name, each of the stored child's kind (a file for a file, a folder
// for a folder): the same node, renamed on disk only, since a name is one node whatever its
// case. A stored name that is on disk as it is, or in more than one other spelling, has none.
// `children` are the stored names, each with whether it is a folder.
std::unordered_map<std::string, std::string> spelled_otherwise_body(
    const std::filesystem::path& folder, const std::vector<std::pair<std::string, bool>>& children) {
    std::unordered_map<std::string, std::string> out;
    struct stat metadata {};
    if (children.empty() || drav_storage::local::path_status(folder.c_str(), &metadata, false) != 0 || !S_ISDIR(metadata.st_mode)) return out;
    std::unordered_map<std::string, std::vector<std::string>> by_lower;
    std::unordered_set<std::string> on_disk;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        by_lower[util::path::to_lowercase(name)].push_back(name);
        on_disk.insert(std::move(name));
    }
    if (error) return out;
    for (const auto& [name, is_folder] : children) {
        if (on_disk.contains(name)) continue;
        const auto found = by_lower.find(util::path::to_lowercase(name));
        if (found == by_lower.end() || found->second.size() != 1) continue;
        if (drav_storage::local::path_status((folder / found->second.front()).c_str(), &metadata, false) != 0) continue;
        if (is_folder ? !S_ISDIR(metadata.st_mode) : !S_ISREG(metadata.st_mode)) continue;
        out.emplace(name, found->second.front());
    }
    return out;
}

rt::Task<std::unordered_map<std::string, std::string>> spelled_otherwise(
    const ResetContext& context, const RelativePath& folder, std::vector<std::pair<std::string, bool>> children) {
    const auto root = context.repository->require_path();
    if (!root || children.empty()) co_return std::unordered_map<std::string, std::string>();
    std::filesystem::path absolute = root.value();
    if (!folder.is_root()) {
        auto checked = util::path::to_checked_absolute_path(folder, root.value());
        if (!checked) co_return std::unordered_map<std::string, std::string>();
        absolute = checked.value();
    }
    auto listing = util::fs::on_blocking_pool<std::unordered_map<std::string, std::string>>(
        [absolute, children = std::move(children)] { return spelled_otherwise_body(absolute, children); },
        std::unordered_map<std::string, std::string>());
    co_return co_await std::move(listing);
}

// `path` with its folders as the disk spells them: a folder the user renamed in letter case on
// disk is the stored folder, and a reset of a path below it writes there, leaving the rename,
// which the user did not ask to reset, in place. A folder that is on disk as spelled, missing,
// or there in more than one other spelling keeps the given spelling from there on.
RelativePath folders_as_on_disk(const std::filesystem::path& root, const RelativePath& path) {
    const std::string text(path.as_str());
    std::string out;
    std::filesystem::path at = root;
    std::size_t start = 0;
    for (std::size_t slash = text.find('/'); slash != std::string::npos; start = slash + 1, slash = text.find('/', start)) {
        std::string component = text.substr(start, slash - start);
        struct stat metadata {};
        if (drav_storage::local::path_status((at / component).c_str(), &metadata, false) != 0) {
            if (errno != ENOENT) return path;
            std::vector<std::string> spellings = util::fs::other_spellings_in(at, component);
            std::erase_if(spellings, [&](const std::string& name) {
                return drav_storage::local::path_status((at / name).c_str(), &metadata, false) != 0 || !S_ISDIR(metadata.st_mode);
            });
            if (spellings.size() != 1) return path;
            component = spellings.front();
        }
        at /= component;
        out += component + "/";
    }
    return RelativePath::parse(out + text.substr(start));
}

// Gives the entry the user renamed in letter case back its stored name at `path`, never over an
// entry already there; the folder is synced, so that the name outlives a power cut.
ResetTask<void> take_back_case_rename(const ResetContext& context, const RelativePath& path, const std::string& on_disk,
                                      bool is_folder) {
    const auto root = context.repository->require_path();
    if (!root) co_return Err(no_working_tree());
    RelativePath renamed = path;
    renamed.pop();
    renamed = renamed.join(on_disk);
    auto from = util::path::to_checked_absolute_path(renamed, root.value());
    if (!from) co_return Err(drav_error_set::forward_error<ResetError>(std::move(from).error(), "Invalid path " + std::string(renamed.as_str())));
    auto to = util::path::to_checked_absolute_path(path, root.value());
    if (!to) co_return Err(drav_error_set::forward_error<ResetError>(std::move(to).error(), "Invalid path " + std::string(path.as_str())));
    if (is_folder) context.stats->directories_reset.fetch_add(1);
    else context.stats->files_reset.fetch_add(1);
    send_file_reset_event(path.as_str(), 3, renamed.as_str());
    auto renaming = util::fs::on_blocking_pool<std::error_code>(
        [from = from.value(), to = to.value()]() -> std::error_code {
            if (const int r = drav_storage::local::file_io().rename_noreplace(from.c_str(), to.c_str()); r != 0)
                return std::error_code(-r, std::generic_category());
            return drav_storage::local::sync_directory(to.parent_path());
        },
        std::make_error_code(std::errc::io_error));
    if (const std::error_code error = co_await std::move(renaming))
        co_return Err(ResetError::internal_with_context(drav_error_set::StringError{error.message()},
                                                        "Failed renaming " + std::string(renamed.as_str()) + " back to " +
                                                            std::string(path.as_str())));
    co_return ResetResult<void>();
}

}  // namespace

void send_file_reset_event(std::string_view path, std::uint32_t action, std::optional<std::string_view> previous) {
    if (!interface::try_execution_context()) return;
    DravFileResetEventData payload{};
    payload.path = interface::string_from(path);
    payload.action = action;
    payload.previous_path = previous ? interface::string_from(*previous) : DravString{nullptr, 0};
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_RESET, payload));
}

DravFileResetCountData count_data(const ResetStats& stats) {
    return DravFileResetCountData{stats.directories_reset.load(std::memory_order_relaxed),
                                  stats.purged.load(std::memory_order_relaxed),
                                  stats.files_reset.load(std::memory_order_relaxed),
                                  stats.removed.load(std::memory_order_relaxed)};
}

ResetTask<void> reset_walk_path(ResetContext context, RelativePath path) {
    const auto root = context.repository->require_path();
    DRAV_LOG_DEBUG(kTarget, "Reset path: " + (root ? root.value().string() : std::string("<unset>")) + "/" +
                                std::string(path.as_str()) + " to revision " + context.target->revision().to_string() +
                                " -> " + std::to_string(context.target->revision_number()));
    if (!root) co_return Err(no_working_tree());
    if (path.is_root()) {
        DRAV_LOG_DEBUG(kTarget, "Resetting the repository from root");
        auto reading = context.target->node(context.repository, 0);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(drav_error_set::forward_error<ResetError>(std::move(read).error(), "Failed to find node"));
        auto walking = reset_walk_directory(std::move(context), std::move(path), read.value(), 0);
        co_return co_await std::move(walking);
    }
    if (path.parent() && !path.parent()->empty()) {
        auto respelling = util::fs::on_blocking_pool<RelativePath>(
            [root = root.value(), path] { return folders_as_on_disk(root, path); }, path);
        path = co_await std::move(respelling);
    }
    const std::string name(path.name());
    auto looking = context.target->find_relative_node_link(context.repository, std::string(path.as_str()), 0);
    auto looked = co_await std::move(looking);
    if (looked && node::is_link_to_node(looked.value().node)) {
        auto resolving = state::resolve_link(looked.value(), context.repository, context.target);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Err(drav_error_set::forward_error<ResetError>(std::move(resolved).error(), "Failed to deserialize revision state"));
        auto [holder_repository, holder] = std::move(resolved).value();
        const bool own = looked.value().repository == drav_base::Partition(context.repository->id().bytes);
        auto reading = holder->node(holder_repository, looked.value().node);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(drav_error_set::forward_error<ResetError>(std::move(read).error(), "Failed to find node"));
        ResetContext inner = context;
        if (!own) {
            inner.repository = as_context(holder_repository, context.repository);
            inner.target = holder;
            inner.staged = holder;
            inner.target_is_current = false;
        }
        std::optional<std::string> on_disk;
        if (!read.value().is_link()) {
            RelativePath folder = path;
            folder.pop();
            auto listing = spelled_otherwise(inner, folder, {{name, !read.value().is_file()}});
            auto respelled = co_await std::move(listing);
            if (const auto found = respelled.find(name); found != respelled.end()) on_disk = found->second;
        }
        auto walking = reset_walk_node(name, std::move(inner), path, read.value(), looked.value().node, std::move(on_disk));
        co_return co_await std::move(walking);
    }
    if (!looked && !looked.error().template get<kinds::NodeNotFound>())
        co_return Err(drav_error_set::forward_error<ResetError>(std::move(looked).error(), "Failed to find node"));

    bool delete_path = context.purge;
    std::optional<std::uint32_t> tracked_index;
    auto staged_looking = context.staged->find_relative_node_link(context.repository, std::string(path.as_str()), 0);
    auto staged_looked = co_await std::move(staged_looking);
    if (staged_looked && node::is_link_to_node(staged_looked.value().node)) {
        const std::uint32_t index = staged_looked.value().node;
        auto reading = context.staged->node(context.repository, index);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(drav_error_set::forward_error<ResetError>(std::move(read).error(), "Failed to find staged node"));
        const NodeFlags flags = read.value().node_flags();
        if (flags.intersects(NodeFlags::Staged)) {
            // Staged here, from where the current revision holds the node.
            std::optional<std::string> from;
            if (flags.contains(NodeFlags::StagedMove)) {
                auto naming = other_end(context, context.target, index, path);
                from = co_await std::move(naming);
            }
            co_return Err(refuse_staged(path, flags, from, true));
        }
        if (flags.contains(NodeFlags::DirtyAdd)) {
            // Added in the working copy and never staged: taken back out of the staged state.
            auto loading = context.staged->block(context.repository, node::block_of(index));
            auto block = co_await std::move(loading);
            if (!block) co_return Err(drav_error_set::forward_error<ResetError>(std::move(block).error(), "Failed to get staged block"));
            bool newly = false;
            {
                auto writer = block.value()->write();
                writer.node(node::slot_of(index)).flags &= 0x8007;
                newly = !writer.set_modified();
            }
            if (newly) context.staged->block_modified(block.value(), node::block_of(index));
            context.staged->mark_dirty();
            const std::uint32_t parent = read.value().parent;
            auto discarding = state::node_discard_patch(context.staged, context.repository, index);
            auto discarded = co_await std::move(discarding);
            if (!discarded) co_return Err(drav_error_set::forward_error<ResetError>(std::move(discarded).error(), "Failed to discard reset dirty add node"));
            auto clearing = clear_ancestors(context.staged, context.repository, parent);
            auto cleared = co_await std::move(clearing);
            if (!cleared) co_return Err(std::move(cleared).error());
        } else {
            delete_path = true;  // tracked, and the target does not have it
            tracked_index = index;
        }
    }
    if (!delete_path) co_return ResetResult<void>();
    context.stats->removed.fetch_add(1);
    send_file_reset_event(path.as_str(), 2, std::nullopt);
    auto absolute = util::path::to_checked_absolute_path(path, root.value());
    if (!absolute) co_return Err(drav_error_set::forward_error<ResetError>(std::move(absolute).error(), "Invalid path " + std::string(path.as_str())));
    std::error_code error;
    if (tracked_index && !context.purge) {
        // Only what the working copy tracks goes: the user's own files in a folder the target
        // lacks are kept, as purging is what asks for them to go too.
        std::vector<state::TrackedPath> tracked;
        auto collecting = state::collect_tracked(context.repository, context.staged, path, *tracked_index, tracked);
        if (auto collected = co_await std::move(collecting); !collected)
            co_return Err(drav_error_set::forward_error<ResetError>(std::move(collected).error(), "Failed to find staged node"));
        auto removing = util::fs::on_blocking_pool<std::error_code>(
            [root = root.value(), tracked = std::move(tracked)] { return state::remove_tracked_body(root, tracked); },
            std::make_error_code(std::errc::io_error));
        error = co_await std::move(removing);
    } else {
        auto removing = util::fs::unlink_recursive(absolute.value());
        error = co_await std::move(removing);
    }
    if (error)
        co_return Err(ResetError::internal_with_context(drav_error_set::StringError{error.message()},
                                                        "Failed to remove path"));
    co_return ResetResult<void>();
}

ResetTask<void> reset_walk_directory(ResetContext context, RelativePath path, Node node, std::uint32_t index) {
    if (!node::is_link_to_node(node.child)) {
        if (path.is_root()) co_return ResetResult<void>();
        const auto root = context.repository->require_path();
        if (!root) co_return Err(no_working_tree());
        // Made with its missing parents: in an emptied working tree nothing above it may exist.
        const fs::OsOperation operation(root.value());
        auto creating = operation.create_dir_all(path);
        auto created = co_await std::move(creating);
        if (!created) {
            if (created.error().template get<kinds::InvalidPath>())
                co_return Err(drav_error_set::forward_error<ResetError>(std::move(created).error(), "Invalid path " + std::string(path.as_str())));
            co_return Err(drav_error_set::forward_error<ResetError>(std::move(created).error(), "Failed to create directory"));
        }
        co_return ResetResult<void>();
    }
    std::vector<std::string> kept;
    Units units;
    std::optional<ResetError> first;
    // The children first, so that the folder is listed once for the ones the user renamed in
    // letter case on disk.
    struct Child {
        std::string name;
        Node record;
        std::uint32_t index;
    };
    std::vector<Child> children;
    node::NodeWalk walk = node::NodeWalk::start(index);
    for (std::uint32_t child = node.child; node::is_link_to_node(child);) {
        auto naming = context.target->node_name_clone(context.repository, child);
        auto named = co_await std::move(naming);
        if (!named) {
            first = drav_error_set::forward_error<ResetError>(std::move(named).error(), "Failed to get node name");
            break;
        }
        auto reading = context.target->node(context.repository, child);
        auto read = co_await std::move(reading);
        if (!read) {
            first = ResetError::internal("Failed deserializing state node block");
            break;
        }
        if (auto stepped = node::walk_step(read.value(), child, index, walk); !stepped) {
            first = drav_error_set::forward_error<ResetError>(std::move(stepped).error(), "Invalid node hierarchy in reset walk");
            break;
        }
        children.push_back(Child{std::move(named.value()), read.value(), child});
        child = read.value().sibling;
    }
    std::unordered_map<std::string, std::string> respelled;
    if (!first) {
        std::vector<std::pair<std::string, bool>> names;
        for (const Child& c : children)
            if (!c.record.is_link()) names.emplace_back(c.name, !c.record.is_file());
        auto listing = spelled_otherwise(context, path, std::move(names));
        respelled = co_await std::move(listing);
    }
    for (std::size_t k = 0; k < children.size() && !first; ++k) {
        const std::string& name = children[k].name;
        const Node& record = children[k].record;
        const std::uint32_t child = children[k].index;
        const RelativePath child_path = path.join(name);
        kept.push_back(name);
        std::optional<std::string> on_disk;
        if (const auto found = respelled.find(name); found != respelled.end()) on_disk = found->second;
        if (record.is_file() && !record.is_link()) {
            auto resetting = reset_walk_node(name, context, child_path, record, child, on_disk);
            auto reset_done = co_await std::move(resetting);
            if (!reset_done) {
                first = std::move(reset_done).error();
                break;
            }
        } else if (context.stats->walk_inflight.fetch_add(1) > kWalkInflight) {
            auto unit = recursion_unit(name, context, child_path, record, child, on_disk);
            auto unit_done = co_await std::move(unit);
            if (!unit_done) {
                first = std::move(unit_done).error();
                break;
            }
        } else {
            units.spawn(rt::ObservedTask<ResetResult<void>>(recursion_unit(name, context, child_path, record, child, on_disk)));
        }
    }
    while (auto finished = co_await units.join_next()) keep_first(first, std::move(*finished));
    if (first) co_return Err(std::move(*first));
    if (context.purge) {
        auto purging = purge_directory(context, path, kept);
        co_return co_await std::move(purging);
    }
    co_return ResetResult<void>();
}

ResetTask<void> reset_walk_node(std::string name, ResetContext context, RelativePath path, Node node,
                                std::uint32_t index, std::optional<std::string> on_disk) {
    const bool is_directory = !node.is_file() && !node.is_link();
    if (!force_flag() && context.repository->filter()->emit_excludes(path, is_directory, 3)) co_return ResetResult<void>();

    auto counterpart = staged_counterpart(context, path, index);
    if (std::optional<std::uint32_t> staged_index = co_await std::move(counterpart)) {
        auto loading = context.staged->block(context.repository, node::block_of(*staged_index));
        auto block = co_await std::move(loading);
        if (block) {
            const Node staged_node = block.value()->node(node::slot_of(*staged_index));
            if (staged_node.node_flags().intersects(NodeFlags::Staged)) {
                // The current revision's path: a staged move took the node elsewhere.
                std::optional<std::string> to;
                if (staged_node.node_flags().contains(NodeFlags::StagedMove)) {
                    auto naming = other_end(context, context.staged, *staged_index, path);
                    to = co_await std::move(naming);
                }
                co_return Err(refuse_staged(path, staged_node.node_flags(), to, false));
            }
            if (staged_node.node_flags().intersects(NodeFlags::Dirty)) {
                auto clearing = clear_marks(context.staged, context.repository, *staged_index, nullptr,
                                            "Failed to get staged block");
                auto cleared = co_await std::move(clearing);
                if (!cleared) co_return Err(std::move(cleared).error());
                auto climbing = clear_ancestors(context.staged, context.repository, staged_node.parent);
                auto climbed = co_await std::move(climbing);
                if (!climbed) co_return Err(std::move(climbed).error());
            }
        }
    }

    if (on_disk && !node.is_link()) {
        // Renamed back before anything else: the stored name written beside the user's spelling
        // would be two names that no revision can hold, and the next stage would refuse both.
        auto renaming = take_back_case_rename(context, path, *on_disk, !node.is_file());
        if (auto renamed = co_await std::move(renaming); !renamed) co_return renamed;
    }
    if (!node.is_file() || node.is_link()) {
        auto clearing = clear_for_folder(context, path, node, index);
        if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared;
    }
    if (node.is_link()) {
        auto resolving = state::resolve_link(state::NodeLink::of_record(node), context.repository, context.target);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Err(drav_error_set::forward_error<ResetError>(std::move(resolved).error(), "Failed to deserialize revision state"));
        auto [linked_repository, linked] = std::move(resolved).value();
        context.stats->directories_reset.fetch_add(1);
        auto reading = linked->node(linked_repository, node.child);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(drav_error_set::forward_error<ResetError>(std::move(read).error(), "Failed to deserialize revision state"));
        ResetContext inner = context;
        inner.repository = as_context(linked_repository, context.repository);
        inner.target = linked;
        inner.staged = linked;
        inner.target_is_current = false;
        auto walking = reset_walk_directory(std::move(inner), std::move(path), read.value(), node.child);
        co_return co_await std::move(walking);
    }
    if (node.is_file()) {
        context.stats->queued.fetch_add(1, std::memory_order_relaxed);
        auto sending = context.files.send(
            ResetFileWorkItem{std::move(name), context.repository, context.target, std::move(path), node, index});
        if (!co_await std::move(sending)) co_return Err(ResetError::internal("File consumer dropped"));
        co_return ResetResult<void>();
    }
    context.stats->directories_reset.fetch_add(1);
    auto walking = reset_walk_directory(std::move(context), std::move(path), node, index);
    co_return co_await std::move(walking);
}

}  // namespace drav_revision::reset
