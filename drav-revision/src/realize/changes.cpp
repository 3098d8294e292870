// Applying a change list to the working directory: removals one at a time, deepest path
// first (a directory's contents go before the directory), then the added and modified paths
// through the discover and execute workers.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/realize/case_renamed_folders.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/realize/realize_workers.h"
#include "drav_revision/stage/stage.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/diff/replaced_folder.h"
#include "drav_revision/state/sink/change_sink.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/folder_merge.h"
#include "drav_revision/util/fs/working_files.h"
#include "drav_storage/limits/retry.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::fs::realize";

// Whether the deleted path is (was) a regular file: from the node when the change names one,
// else from the disk.
SyncTask<bool> deleted_is_file(const NodeChange& change, const OperationRef& operation) {
    if (!change.from.holds_node()) {
        auto asking = operation->file_info(change.path);
        auto info = co_await std::move(asking);
        if (!info) co_return Err(drav_error_set::forward_error<SyncError>(std::move(info).error(), "Failed during internal filesystem operation"));
        co_return info.value().exists && info.value().is_file;
    }
    auto loading = change.from.state->block(change.from.repository, node::block_of(change.from.node));
    auto block = co_await std::move(loading);
    if (!block) co_return Err(drav_error_set::forward_error<SyncError>(std::move(block).error(), "Failed deserializing state node block"));
    co_return block.value()->node(node::slot_of(change.from.node)).is_file();
}

// Gives whether a deleted folder stayed because it still held entries.
SyncTask<bool> realize_delete(const NodeChange& change, const std::shared_ptr<State>& staged,
                              const OperationRef& operation, const ProgressRef& progress, bool state_only, bool merge) {
    const bool is_link = change.from.flags.intersects(NodeFlags::Link);
    bool is_file = false;
    if (!is_link) {
        auto asking = deleted_is_file(change, operation);
        auto answer = co_await std::move(asking);
        if (!answer) co_return Err(std::move(answer).error());
        is_file = answer.value();
    }
    bool report = true;
    if (!state_only) {
        auto absolute = operation->absolute_path(change.path);
        if (!absolute) co_return Err(drav_error_set::forward_error<SyncError>(std::move(absolute).error(), "Failed during internal filesystem operation"));
        drav_storage::Retry retry{2, 500, 0, 10, 0.1f};
        bool folders_tried = false;
        while (true) {
            auto removing = is_link ? util::fs::unlink_recursive(absolute.value()) : util::fs::unlink(absolute.value());
            const std::error_code error = co_await std::move(removing);
            if (!error) break;
            if (is_file && !folders_tried) {
                // Folders without files in the deleted file's place (the checks let no other
                // through) go with it.
                folders_tried = true;
                auto clearing = util::fs::remove_folders(absolute.value());
                const std::error_code left = co_await std::move(clearing);
                if (!left) break;
                // A folder holding files in its place (written back by a call cut short, which
                // the list writes again there): the file is gone all the same, and the folder
                // stays with what it holds, as a deleted folder holding entries does.
                if (left == std::errc::directory_not_empty) {
                    struct stat entry {};
                    if (drav_storage::local::path_status(absolute.value().c_str(), &entry, false) == 0 && S_ISDIR(entry.st_mode)) {
                        report = false;
                        break;
                    }
                }
            }
            if (!is_link && !is_file) {
                // A directory still holding paths outside the change list stays. One that cannot
                // be removed for another cause (a folder above that takes no removals) fails the
                // change, as a file does: left there, it would stand as a folder the user made.
                if (error == std::errc::directory_not_empty || error == std::errc::file_exists) {
                    report = false;
                    break;
                }
                co_return Err(interface::emit(SyncError::internal("Failed to remove directory from local file system " +
                                                                  absolute.value().string() + ": " + error.message())));
            }
            if (is_link)
                DRAV_LOG_DEBUG(kTarget, "Unable to unlink linked repository files at " + absolute.value().string() +
                                            ": " + error.message() + " (attempt " + std::to_string(retry.attempt + 1) +
                                            " of " + std::to_string(retry.max_attempts));
            auto waiting = retry.wait();
            if (!co_await std::move(waiting))
                co_return Err(interface::emit(SyncError::internal("Failed to remove file or directory from local file system " +
                                                                  absolute.value().string() + ": " + error.message())));
        }
        auto clearing = state::file_modified_time_store(change.from.repository, change.path, {});
        co_await std::move(clearing);
    }
    count(*progress, deleted);
    if (report) send_sync_file_event(change, 0, is_file);
    const bool stayed = !report;
    if (staged) {
        auto looking = staged->find_relative_node_link(change.from.repository, std::string(change.path.as_str()), 0);
        auto looked = co_await std::move(looking);
        if (!looked) {
            if (!looked.error().template get<kinds::NodeNotFound>())
                co_return Err(drav_error_set::forward_error<SyncError>(std::move(looked).error(), "Failed to stage change"));
        } else if (node::is_link_to_node(looked.value().node)) {
            auto staging = stage::stage_delete(change.from.repository, staged, std::make_shared<stage::StageCounts>(),
                                               looked.value().node, merge ? NodeFlags::StagedMerge : NodeFlags());
            auto done = co_await std::move(staging);
            if (!done) co_return Err(drav_error_set::forward_error<SyncError>(std::move(done).error(), "Failed to stage change"));
        }
    }
    co_return stayed;
}

// A folder deleted while it still held entries, as the working tree spells it once the list's
// renames of case are written: deletions are written before those renames, at the spelling
// the tree had then, and a rename of a folder above carries what stayed to the new spelling
// (a name is one node whatever its case), where it is emptied and goes.
RelativePath spelled_after_renames(const RelativePath& folder, const std::vector<NodeChange>& changes) {
    std::vector<std::pair<std::string, std::string>> renames;
    for (const NodeChange& change : changes) {
        if (change.action != FileAction::Move || !change.from_path || !change.to.holds_node() ||
            change.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link) ||
            change.from_path->as_str() == change.path.as_str() ||
            change.from_path->lowercase() != change.path.lowercase())
            continue;
        renames.emplace_back(std::string(change.from_path->as_str()), std::string(change.path.as_str()));
    }
    // Outer folders first: an inner rename names its folder in the outer one's new spelling.
    std::sort(renames.begin(), renames.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a < b;
    });
    std::string path(folder.as_str());
    for (const auto& [from, to] : renames) {
        if (path.size() <= from.size() || path[from.size()] != '/' ||
            util::path::to_lowercase(std::string_view(path).substr(0, from.size())) != util::path::to_lowercase(from))
            continue;
        path = to + path.substr(from.size());
    }
    return path == folder.as_str() ? folder : RelativePath::parse(path);
}

}  // namespace

void send_sync_file_event(const NodeChange& change, std::uint64_t size, bool is_file) {
    if (!interface::try_execution_context()) return;
    DravRevisionSyncFileEventData payload{};
    payload.path = interface::string_from(change.path.as_str());
    payload.size = size;
    payload.action = static_cast<std::uint16_t>(change.action);
    payload.is_file = is_file ? 1 : 0;
    interface::send_event(interface::Event::make(DRAV_EVENT_SYNC_FILE, payload));
}

void send_progress_event(const SyncProgress& progress) {
    if (!interface::try_execution_context()) return;
    interface::send_event(interface::Event::make(DRAV_EVENT_PROGRESS, interface::progress_snapshot(progress)));
}

SyncTask<void> realize_changes(std::shared_ptr<State> staged, RepositoryRef context, OperationRef operation,
                               std::shared_ptr<const std::vector<NodeChange>> changes, ProgressRef progress,
                               bool state_only, bool merge) {
    ProgressTicker ticker(progress, std::chrono::milliseconds(100));
    DRAV_LOG_DEBUG(kTarget, "Realize " + std::to_string(changes->size()) + " changes");
    if (!state_only) {
        // Before anything of the list is written, and only once its checks have passed: the
        // renames of case then carry the user's folders of the new spelling along, and no write
        // below either spelling meets the other one.
        auto merging = merge_users_folders_into_case_renames(*changes, operation);
        if (auto merged = co_await std::move(merging); !merged) co_return Err(std::move(merged).error());
    }
    std::vector<NodeChange> deletes;
    for (const NodeChange& change : *changes) {
        if (change.action != FileAction::Delete) continue;
        deletes.push_back(change);
        // The file cannot be written while the folder it replaces holds entries. Only the entries
        // the folder's state knows are named, so that anything else in it keeps the folder, and
        // the file from being written, instead of being lost.
        if (!state::replaces_folder(change)) continue;
        auto expanding = state::replaced_folder_entries(change);
        auto entries = co_await std::move(expanding);
        if (!entries) {
            co_return Err(drav_error_set::forward_error<SyncError>(std::move(entries).error(),
                                                                   "Failed deserializing state node block"));
        }
        for (NodeChange& entry : entries.value()) deletes.push_back(std::move(entry));
    }
    progress->counters[deletes_total].store(deletes.size(), std::memory_order_relaxed);
    change::sort_by_path(deletes);
    // Deleted folders that still held entries, deepest first: a move out of them empties them
    // only below, and they go then.
    std::vector<RelativePath> stayed;
    for (auto it = deletes.rbegin(); it != deletes.rend(); ++it) {
        auto deleting = realize_delete(*it, staged, operation, progress, state_only, merge);
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return Err(std::move(deleted).error());
        if (deleted.value()) stayed.push_back(it->path);
    }
    deletes.clear();
    DRAV_LOG_DEBUG(kTarget, "Deleted paths realized");

    if (staged) {
        std::vector<RelativePath> parents;
        for (const NodeChange& change : *changes) {
            if (change.action != FileAction::Add && change.action != FileAction::Move && change.action != FileAction::Copy)
                continue;
            if (auto parent = change.path.parent(); parent && !parent->empty())
                parents.push_back(RelativePath::parse(*parent));
        }
        auto ancestors = util::path::expand_path_ancestors(std::move(parents));
        while (auto path = ancestors.next()) {
            Node directory;
            directory.flags = merge ? NodeFlags::StagedMerge.bits() : 0;
            auto staging = stage::stage_single_node(directory, context, staged, *path,
                                                    std::make_shared<stage::StageCounts>(), 3);
            auto staged_done = co_await std::move(staging);
            if (!staged_done) co_return Err(drav_error_set::forward_error<SyncError>(std::move(staged_done).error(), "Failed to stage change"));
        }
    }

    auto [sender, receiver] = rt::bounded_channel<SyncWorkItem>(200000);
    auto discover = rt::runtime()->spawn(
        rt::ObservedTask<SyncResult<void>>(sync_discover_modify_add(changes, progress, std::move(sender))));
    auto execute = rt::runtime()->spawn(rt::ObservedTask<SyncResult<void>>(
        sync_execute_modify_add(std::move(receiver), operation, progress, staged, state_only, merge)));
    std::optional<SyncResult<void>> discovered, executed;
    try {
        discovered.emplace(co_await std::move(discover));
    } catch (...) {
    }
    try {
        executed.emplace(co_await std::move(execute));
    } catch (...) {
    }
    DRAV_LOG_DEBUG(kTarget, "Modified/added paths realized");
    send_progress_event(*progress);
    if (!discovered || !executed) co_return Err(SyncError::internal("Recursion task failed"));
    auto mark_reported = [] {
        if (auto call = interface::try_execution_context()) call->mute_errors();
    };
    if (!*executed) {
        mark_reported();
        co_return Err(std::move(*executed).error());
    }
    if (!*discovered) {
        mark_reported();
        co_return Err(std::move(*discovered).error());
    }
    // By lower-cased path, the folders the list writes.
    std::unordered_map<std::string_view, std::string_view> made;
    for (const NodeChange& change : *changes) {
        if (change.action != FileAction::Delete && change.to.holds_node() &&
            !change.to.flags.intersects(node::NodeFlags::File | node::NodeFlags::Link))
            made.emplace(change.path.lowercase(), change.path.as_str());
    }
    for (const RelativePath& folder : stayed) {
        // Only a folder left empty goes: what else it holds keeps it, as before.
        RelativePath at = folder;
        if (RelativePath respelled = spelled_after_renames(folder, *changes); respelled.as_str() != folder.as_str()) {
            auto asking = operation->file_info(respelled);
            auto info = co_await std::move(asking);
            if (!info) {
                co_return Err(drav_error_set::forward_error<SyncError>(std::move(info).error(),
                                                                       "Failed during internal filesystem operation"));
            }
            if (info.value().is_dir) at = std::move(respelled);
        }
        auto absolute = operation->absolute_path(at);
        if (!absolute) continue;
        if (const auto target = made.find(at.lowercase()); !state_only && target != made.end() && target->second != at.as_str()) {
            // The list wrote the folder again in another letter case (its old node went, a new
            // one came in its name): one name whatever its case, so what the user keeps in the
            // old one joins the new one, as a rename in case carries it along, instead of the
            // two spellings standing side by side.
            auto joined_at = operation->absolute_path(RelativePath::parse(target->second));
            if (!joined_at) continue;
            auto joining = util::fs::on_blocking_pool<drav_base::Result<std::vector<util::fs::NameClash>, std::error_code>>(
                [from = absolute.value(), to = joined_at.value()] { return util::fs::join_folder_into(from, to); },
                Err(std::make_error_code(std::errc::io_error)));
            auto joined = co_await std::move(joining);
            if (!joined) {
                co_return Err(interface::emit(SyncError::internal("Failed to give the folder " + std::string(at.as_str()) +
                                                                  " the spelling " + std::string(target->second) +
                                                                  ": " + joined.error().message())));
            }
            for (const util::fs::NameClash& clash : joined.value())
                DRAV_LOG_WARN(kTarget, "The user's " + clash.from.generic_string() + " stays where it is, since " +
                                           clash.to.generic_string() +
                                           " holds that name already; rename or remove one of the two");
            continue;
        }
        auto removing = util::fs::unlink(absolute.value());
        co_await std::move(removing);
    }
    co_return SyncResult<void>();
}

}  // namespace drav_revision::fs
