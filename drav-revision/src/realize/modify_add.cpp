// Writing added, modified, moved and copied paths: directories made, moves renamed, files
// written from the store by tasks of their own, each realized change staged when asked.
#include "drav_base/log/log.h"
#include <mutex>
#include <unordered_map>

#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/realize/realize_workers.h"
#include "drav_revision/stage/stage.h"
#include "drav_storage/read/read_into_file.h"

namespace drav_revision::fs {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

// Pending file tasks the execute worker lets build up before it waits for some to end.
constexpr std::size_t kPendingFileTasks = 10000;

// The file tasks of one execute worker: a slot per pending task, and the first failure any of
// them met, which the worker reads after each item without waiting.
struct FileTasks {
    rt::Semaphore slots{kPendingFileTasks};
    std::mutex mu;
    std::optional<SyncError> first;

    void record(SyncError error) {
        std::lock_guard lock(mu);
        if (!first) first = std::move(error);
    }
    std::optional<SyncError> take() {
        std::lock_guard lock(mu);
        return std::exchange(first, std::nullopt);
    }
};
using FileTasksRef = std::shared_ptr<FileTasks>;

// A file's failure carries its path as the context, but the working tree's own failures name
// the path already ("writing art/a.bin: No space left on device"): those keep only the
// location, so that the answer names the path once.
SyncError forward_with_path(FsError error, const RelativePath& path,
                            std::source_location where = std::source_location::current()) {
    const std::string named = " " + std::string(path.as_str()) + ": ";
    if (error.is_internal() && error.message().find(named) != std::string::npos) {
        return drav_error_set::forward_error<SyncError>(std::move(error), drav_error_set::Location::at(where));
    }
    return drav_error_set::forward_error<SyncError>(std::move(error),
                                                    drav_error_set::Location::at(where, std::string(path.as_str())));
}

// The slot is held for the task's whole life and given back when its frame goes, also when
// the task fails or is cancelled. It is moved into the body at once: a frame destroyed unfinished
// (the process ending mid-call) destroys its locals before its parameters, so the slot goes back
// while `tasks`, which may be the last owner of the semaphore, still holds it.
rt::Task<void> run_file_task(FileTasksRef tasks, rt::Semaphore::Permit slot, SyncTask<void> body) {
    rt::Semaphore::Permit held = std::move(slot);
    std::optional<SyncResult<void>> outcome;
    try {
        outcome.emplace(co_await std::move(body));
    } catch (...) {
    }
    if (!outcome) tasks->record(SyncError::internal("Recursion task failed"));
    else if (!*outcome) tasks->record(std::move(*outcome).error());
    held.release();
}

rt::Task<void> spawn_file_task(const FileTasksRef& tasks, SyncTask<void> body) {
    auto acquiring = tasks->slots.acquire();
    std::optional<rt::Semaphore::Permit> slot = co_await std::move(acquiring);
    if (!slot) co_return;
    // Detached: the worker waits for every slot to come back instead of joining each task.
    auto handle = rt::runtime()->spawn(rt::ObservedTask<void>(run_file_task(tasks, std::move(*slot), std::move(body))));
    (void)handle;
}

// The node a modified file had before, when the file it replaces in the working directory may
// still hold it: same path, same repository, a file node on both sides whose content differs.
rt::Task<std::optional<Node>> previous_file(const NodeChange& change, const Node& node) {
    if (change.action != FileAction::Keep || !change.from.holds_node() || !change.from.state ||
        change.from.repository != change.to.repository || !change.from.flags.intersects(NodeFlags::File) ||
        change.from.flags.intersects(NodeFlags::Link) || change.from.address.hash == node.address.hash)
        co_return std::nullopt;
    auto reading = change.from.state->node(change.from.repository, change.from.node);
    auto read = co_await std::move(reading);
    if (!read || !read.value().is_file() || read.value().is_link()) co_return std::nullopt;
    co_return read.value();
}

// The node a staged state holds at a moved node's old path, staged as deleted; nothing when the
// path holds nothing there, the moved node itself, or another file than the one that moved (its
// address's context, which a file keeps through its edits, tells). A file made anew there with
// the moved version's bytes is that file all the same: the comparison meets it there unchanged,
// and the rename takes it along.
SyncTask<void> stage_moved_away(const std::shared_ptr<State>& staged, const RepositoryRef& repository,
                                const RelativePath& from_path, std::uint32_t moved, const drav_base::Address& from,
                                bool merge) {
    auto looking = staged->find_relative_node_link(repository, std::string(from_path.as_str()), 0);
    auto looked = co_await std::move(looking);
    if (!looked) {
        if (looked.error().template get<kinds::NodeNotFound>()) co_return SyncResult<void>();
        co_return Err(drav_error_set::forward_error<SyncError>(std::move(looked).error(), "Failed to stage change"));
    }
    const std::uint32_t index = looked.value().node;
    if (!node::is_link_to_node(index) || index == moved || looked.value().repository.bytes != repository->id().bytes)
        co_return SyncResult<void>();
    auto reading = staged->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Err(drav_error_set::forward_error<SyncError>(std::move(read).error(), "Failed to stage change"));
    const bool same_bytes = read.value().address.hash == from.hash;
    // A file's address keeps a context, a folder's none; an empty file has no content hash.
    const bool same_file =
        from.context.is_zero()
            ? same_bytes
            : read.value().address.context == from.context ||
                  (same_bytes && read.value().is_file() && !read.value().is_link() &&
                   (!from.hash.is_zero() || read.value().size == 0));
    if (!same_file) co_return SyncResult<void>();
    auto deleting = stage::stage_delete(repository, staged, std::make_shared<stage::StageCounts>(), index,
                                        merge ? NodeFlags::StagedMerge : NodeFlags());
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return Err(drav_error_set::forward_error<SyncError>(std::move(deleted).error(), "Failed to stage change"));
    co_return SyncResult<void>();
}

// The folders above a change that the staged state lacks (this side deleted them, while the
// change lands inside them) come back with it, as the disk's do when the file is written there.
// A file where a folder is wanted is left for the staging below to report.
SyncTask<void> stage_absent_folders(const std::shared_ptr<State>& staged, const RepositoryRef& repository,
                                    const RelativePath& path, bool merge) {
    const std::optional<std::string_view> parent = path.parent();
    if (!parent || parent->empty()) co_return SyncResult<void>();
    const std::string folders(*parent);
    for (std::size_t end = folders.find('/');; end = folders.find('/', end + 1)) {
        const std::string above = folders.substr(0, end);
        auto looking = staged->find_relative_node_link(repository, above, 0);
        auto looked = co_await std::move(looking);
        if (looked && looked.value().node != node::INVALID && looked.value().node != 0) {
            if (looked.value().repository.bytes != repository->id().bytes) co_return SyncResult<void>();
            auto reading = staged->node(repository, looked.value().node);
            auto read = co_await std::move(reading);
            if (!read) co_return Err(drav_error_set::forward_error<SyncError>(std::move(read).error(), "Failed to stage change"));
            if (!read.value().is_directory()) co_return SyncResult<void>();
        } else {
            if (!looked && !looked.error().template get<kinds::NodeNotFound>())
                co_return Err(drav_error_set::forward_error<SyncError>(std::move(looked).error(), "Failed to stage change"));
            Node folder;
            folder.flags = (merge ? NodeFlags::StagedMerge : NodeFlags::StagedAdd).bits();
            auto staging = stage::stage_single_node(folder, repository, staged, RelativePath::parse(above),
                                                    std::make_shared<stage::StageCounts>(), 3);
            auto done = co_await std::move(staging);
            if (!done) co_return Err(drav_error_set::forward_error<SyncError>(std::move(done).error(), "Failed to stage change"));
        }
        if (end == std::string::npos) break;
    }
    co_return SyncResult<void>();
}

// Whether a move's new place lies below its old one, whatever the letter case: the node itself
// stands where a folder above its new place is to be made.
bool moves_below_itself(const NodeChange& change) {
    const std::string_view from = change.from_path->lowercase(), to = change.path.lowercase();
    return !from.empty() && to.size() > from.size() + 1 && to.substr(0, from.size()) == from && to[from.size()] == '/';
}

// Whether the change's new place holds the file with the node's bytes and mode.
rt::Task<bool> holds_node(const OperationRef& operation, const NodeChange& change, const Node& node) {
    if (!node.is_file() || node.is_link()) co_return false;
    auto asking = operation->file_info(change.path);
    auto there = co_await std::move(asking);
    if (!there || !there.value().is_file || there.value().size != node.size ||
        there.value().is_executable != ((node.mode & 1) != 0))
        co_return false;
    auto comparing = operation->is_content_equal(change.to.repository, change.path, node.address, node.size);
    co_return co_await std::move(comparing);
}

// Whether a file's move is on the disk already: nothing at its old place, and its new place
// holding the file with the node's bytes and mode (a switch stopped after the rename, made
// again or taken back). Written anew instead, the file would be written in a folder that may
// take no writes, and the old place's absence is no failure of the move.
rt::Task<bool> moved_already(const OperationRef& operation, const NodeChange& change, const Node& node) {
    if (!node.is_file() || node.is_link()) co_return false;
    auto asking_from = operation->file_info(*change.from_path);
    auto from = co_await std::move(asking_from);
    if (!from || from.value().exists) co_return false;
    auto holding = holds_node(operation, change, node);
    co_return co_await std::move(holding);
}

// A temporary name beside `path`, as the writes of files take (a name at the length limit is
// cut short to make room).
RelativePath parked_name(const RelativePath& path) {
    const std::filesystem::path named =
        drav_storage::read::temporary_path(std::filesystem::path(std::string(path.name())), ".~dravtemp");
    const std::optional<std::string_view> parent = path.parent();
    if (!parent || parent->empty()) return RelativePath::parse(named.native());
    return RelativePath::parse(std::string(*parent) + "/" + named.native());
}

// Where a ring of moves sets aside the file standing in its way: a temporary name of its own,
// apart from the one a write of the file at `path` goes through, so that neither takes the other.
// A merge's ways out take it away beside each path they touch, as they take the temporaries of
// its writes.
RelativePath set_aside_name(const RelativePath& path) {
    const std::optional<std::string_view> parent = path.parent();
    const std::string aside = std::string(path.name()) + "~aside";
    return parked_name(RelativePath::parse(!parent || parent->empty() ? aside : std::string(*parent) + "/" + aside));
}

SyncTask<void> realize_change_modify_add(SyncWorkItem item, const FileTasksRef& tasks, const OperationRef& operation,
                                         const std::shared_ptr<State>& staged, bool state_only, bool merge,
                                         const ProgressRef& progress) {
    const Node& node = item.node;
    send_sync_file_event(item.change, node.size, node.is_file());
    // On disk, a move whose old place an earlier move of its ring took over renames its file
    // from where that move set it aside; the staged state still knows it by its old place. Its
    // old place holds the other file by now, never to be taken: with nothing of its own set
    // aside (a merge made again after a cut, or a scan since, took the temporary away), the
    // file is written anew from the store. What stands at the name aside without its bytes is
    // a leftover, and goes.
    NodeChange from_aside;
    if (item.takes_parked && !state_only) {
        const RelativePath aside = set_aside_name(*item.change.from_path);
        auto asking = operation->file_info(aside);
        auto info = co_await std::move(asking);
        if (info && info.value().exists && info.value().is_file) {
            auto hashing = operation->file_hash(item.change.from.repository, aside, std::nullopt);
            const drav_base::Hash hash = co_await std::move(hashing);
            if (hash.is_zero() || hash != item.change.from.address.hash) {
                auto removing = operation->remove(aside);
                auto removed = co_await std::move(removing);
                if (!removed)
                    co_return Err(drav_error_set::forward_error<SyncError>(std::move(removed).error(),
                                                                           "Failed to realize move/rename"));
            }
        }
        from_aside = item.change;
        from_aside.from_path = aside;
    }
    const NodeChange& change = from_aside.from_path ? from_aside : item.change;
    bool moved_by_rename = false;
    bool in_place = false;  // the new place holds the node's bytes already
    if (item.parks_destination && !state_only) {
        // The file in the way is the later move's. This move's own file standing there already,
        // its old place holding no file (a merge made again after a cut past this rename, the
        // old place maybe a folder the later move made by now), is the move done.
        auto asking = operation->file_info(change.path);
        auto info = co_await std::move(asking);
        const bool file_there = info && info.value().exists && info.value().is_file;
        if (file_there) {
            auto asking_from = operation->file_info(*change.from_path);
            auto from = co_await std::move(asking_from);
            if (from && !(from.value().exists && from.value().is_file)) {
                auto placing = holds_node(operation, change, node);
                in_place = co_await std::move(placing);
                moved_by_rename = in_place;
            }
        }
        if (file_there && !in_place) {
            auto parking = operation->unify_name_case(change.path, set_aside_name(change.path));
            auto parked = co_await std::move(parking);
            if (!parked)
                co_return Err(drav_error_set::forward_error<SyncError>(std::move(parked).error(),
                                                                       "Failed to realize move/rename"));
        }
    }
    if (!moved_by_rename && !state_only && change.action == FileAction::Move && change.from_path && node.is_file() &&
        !node.is_link() && moves_below_itself(change)) {
        // The file's old place is a folder on the arriving side, above its new place (a file
        // moved into a new folder of its own name): the file goes aside under a temporary name
        // beside its old place, the folder is made, and the file renamed into it. A rename
        // never copies, so the bytes are at one of the three names whenever the work stops.
        // Only a file standing there is so moved: a folder there (this side moved the file
        // below it already) is left to the usual way.
        auto asking = operation->file_info(*change.from_path);
        auto info = co_await std::move(asking);
        const bool file_there = info && info.value().exists && info.value().is_file;
        const RelativePath aside = parked_name(*change.from_path);
        bool parked = false;
        if (file_there) {
            auto parking = operation->unify_name_case(*change.from_path, aside);
            parked = static_cast<bool>(co_await std::move(parking));
        }
        if (parked) {
            auto making = operation->create_dir_all(RelativePath::parse(*change.path.parent()));
            auto made = co_await std::move(making);
            bool placed = false;
            if (made) {
                auto placing = operation->unify_name_case(aside, change.path);
                placed = static_cast<bool>(co_await std::move(placing));
            }
            if (placed) {
                moved_by_rename = true;
            } else {
                // Put back, so that the move below is tried as any other and reports the cause.
                auto restoring = operation->unify_name_case(aside, *change.from_path);
                co_await std::move(restoring);
            }
        }
    }
    if (!moved_by_rename && !state_only && change.action == FileAction::Move && change.from_path) {
        // The folder the node moves into may be gone from the working tree (the local side
        // deleted it while the other side moved a file into it): it is made first, so that the
        // rename takes the file away from its old place instead of leaving it there beside a
        // copy. Where it cannot be made, the rename fails and the node is written anew below,
        // which reports the cause. A folder above spelled in another case only is another
        // folder too: the two branches' folders of one name were made apart, and the one the
        // node moves into is added beside the one it leaves, which goes once emptied.
        if (const auto parent = change.path.parent(); parent && !parent->empty() && parent != change.from_path->parent()) {
            auto making = operation->create_dir_all(RelativePath::parse(*parent));
            co_await std::move(making);
        }
        // A folder at a file's old place is none of the file's: this side moved the file away
        // and made a folder in its name, which a rename would carry, with all it holds, to the
        // file's new place. The file is written anew there instead, and the folder stays.
        bool folder_at_old_place = false;
        if (node.is_file() && !node.is_link()) {
            auto asking = operation->file_info(*change.from_path);
            auto info = co_await std::move(asking);
            folder_at_old_place = info && info.value().exists && info.value().is_dir;
        }
        if (!folder_at_old_place) {
            auto renaming = operation->unify_name_case(*change.from_path, change.path);
            auto renamed = co_await std::move(renaming);
            if (renamed) {
                moved_by_rename = true;
            } else if (auto placing = moved_already(operation, change, node); co_await std::move(placing)) {
                moved_by_rename = true;
                in_place = true;
            } else {
                // A folder already at the new place (the local side's own move, or one an earlier
                // change made) keeps what it holds; anything else there makes way for the node.
                bool folder_there = false;
                if (!node.is_file() && !node.is_link()) {
                    auto asking = operation->file_info(change.path);
                    auto info = co_await std::move(asking);
                    folder_there = info && info.value().exists && info.value().is_dir;
                }
                if (!folder_there) {
                    auto removing = operation->remove_recursive(change.path);
                    auto removed = co_await std::move(removing);
                    if (!removed) co_return Err(drav_error_set::forward_error<SyncError>(std::move(removed).error(), "Failed to realize move/rename"));
                    // With the way made, the rename takes the file from its old place; written anew
                    // instead, it would stay there beside its copy.
                    auto retrying = operation->unify_name_case(*change.from_path, change.path);
                    auto retried = co_await std::move(retrying);
                    moved_by_rename = static_cast<bool>(retried);
                    if (!retried) {
                        // The node still standing at its old place cannot be taken from there (a
                        // folder that takes no removals): written anew, it would stand at both
                        // places, the old one looking like a file the user made. The rename's
                        // failure is the move's; with nothing of the node there, it is written anew.
                        auto asking = operation->file_info(*change.from_path);
                        auto info = co_await std::move(asking);
                        const bool file = node.is_file() && !node.is_link();
                        if (info && info.value().exists && (file ? info.value().is_file : info.value().is_dir))
                            co_return Err(drav_error_set::forward_error<SyncError>(std::move(retried).error(),
                                                                                   "Failed to realize move/rename"));
                    }
                }
            }
        }
    }
    if (node.is_file() && !node.is_link()) {
        // An unchanged move is complete once renamed; a failed rename writes the file anew. A
        // move without a version on its old side (written again where it stands) is no proof of
        // the bytes there: empty files have no content address to tell that side from this one.
        const bool unchanged_move = in_place || (moved_by_rename && change.from.holds_node() &&
                                                 change.from.address.hash == change.to.address.hash);
        if (!state_only && !unchanged_move) {
            auto previous_reading = previous_file(change, node);
            std::optional<Node> previous = co_await std::move(previous_reading);
            auto spawning = spawn_file_task(
                tasks, realize_file(operation, change.to.repository, change.path, node, progress, previous));
            co_await std::move(spawning);
        } else if (!state_only && (change.from.mode & 1) != (node.mode & 1)) {
            // A renamed file keeps its bytes, and takes the mode of its new version.
            auto marking = operation->set_executable(change.path, (node.mode & 1) != 0);
            auto marked = co_await std::move(marking);
            if (!marked) co_return Err(drav_error_set::forward_error<SyncError>(std::move(marked).error(), "Failed to realize move/rename"));
        }
    } else {
        if (!state_only) {
            auto creating = operation->create_dir_all(change.path);
            auto created = co_await std::move(creating);
            if (!created) {
                if (created.error().template get<kinds::InvalidPath>())
                    co_return Err(drav_error_set::forward_error<SyncError>(std::move(created).error(), "Failed during internal filesystem operation"));
                auto asking = operation->file_info(change.path);
                auto info = co_await std::move(asking);
                if (info && info.value().exists && !info.value().is_dir)
                    co_return Err(interface::emit(
                        SyncError::internal("Failed to create directory " + std::string(change.path.as_str()))));
                // A folder that another step made meanwhile is what was asked for; any other
                // failure stops the realization with its own cause.
                if (!info || !info.value().is_dir)
                    co_return Err(drav_error_set::forward_error<SyncError>(std::move(created).error(),
                                                                           "Failed to create directory"));
            }
        }
        if (node.is_link() && change.action == FileAction::Add && !state_only) {
            auto filling = link::realize_added_link(change.to.repository, change.path, node, progress);
            if (auto filled = co_await std::move(filling); !filled) co_return Err(interface::emit(std::move(filled).error()));
        }
    }
    if (staged) {
        Node record = node;
        NodeFlags flags = record.node_flags() & (NodeFlags::File | NodeFlags::Link);
        if (merge) flags |= NodeFlags::StagedMerge;
        if (change.action == FileAction::Move) flags |= NodeFlags::StagedMove;
        record.flags = flags.bits();
        auto bringing = stage_absent_folders(staged, change.to.repository, change.path, merge);
        if (auto brought = co_await std::move(bringing); !brought) co_return Err(std::move(brought).error());
        auto staging = stage::stage_single_node(record, change.to.repository, staged, change.path,
                                                std::make_shared<stage::StageCounts>(), 3);
        auto done = co_await std::move(staging);
        if (!done) co_return Err(drav_error_set::forward_error<SyncError>(std::move(done).error(), "Failed to stage change"));
        const std::optional<RelativePath>& left_from = item.change.from_path;
        if (change.action == FileAction::Move && left_from && left_from->lowercase() != change.path.lowercase()) {
            // The node left its old place: what the staged state still holds there goes, as the
            // rename on disk took it away. A rename of case only is the same node, renamed above.
            auto leaving = stage_moved_away(staged, change.to.repository, *left_from, done.value().node,
                                            change.from.address, merge);
            auto left = co_await std::move(leaving);
            if (!left) co_return Err(std::move(left).error());
        }
    }
    co_return SyncResult<void>();
}

// The order the changes are realized in: every move first, and each move after the moves out
// of the place it goes to. A rename takes along whatever its old path holds by then, so nothing
// may be written below a path that is still to move away (a folder moved while a new one is made
// under its old name), and a node moved into a folder that moves away itself would leave with it.
// A move out of a folder renamed in case only that names its old place as the rename spells it
// follows the rename: before it, the old place is not there under that spelling yet, and the
// node would be written anew while the rename took the old copy along.
// The other changes follow in their own order. Moves that wait on each other in a ring keep the
// order they have.
std::vector<std::size_t> realization_order(const std::vector<NodeChange>& changes) {
    const auto is_move = [](const NodeChange& change) {
        return change.action == FileAction::Move && change.from_path.has_value();
    };
    std::unordered_map<std::string_view, std::size_t> moving_from, renamed_in_case;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (!is_move(changes[i])) continue;
        moving_from.emplace(changes[i].from_path->lowercase(), i);
        if (changes[i].from_path->as_str() != changes[i].path.as_str() &&
            changes[i].from_path->lowercase() == changes[i].path.lowercase())
            renamed_in_case.emplace(changes[i].path.as_str(), i);
    }
    std::vector<std::size_t> order;
    order.reserve(changes.size());
    if (!moving_from.empty()) {
        // The moves out of the destination of move i or of a folder above it.
        const auto waits_on = [&](std::size_t i) {
            std::vector<std::size_t> before;
            const std::string_view to = changes[i].path.lowercase();
            for (std::size_t end = to.size(); end != std::string_view::npos && end > 0; end = to.rfind('/', end - 1)) {
                const auto found = moving_from.find(to.substr(0, end));
                if (found != moving_from.end() && found->second != i) before.push_back(found->second);
            }
            // And the renames in case of the folders above its old place, spelled as they leave it.
            const std::string_view from = changes[i].from_path->as_str();
            for (std::size_t end = from.rfind('/'); end != std::string_view::npos && end > 0; end = from.rfind('/', end - 1)) {
                const auto found = renamed_in_case.find(from.substr(0, end));
                if (found != renamed_in_case.end() && found->second != i) before.push_back(found->second);
            }
            return before;
        };
        enum : char { Unseen, Open, Placed };
        std::vector<char> seen(changes.size(), Unseen);
        for (std::size_t first = 0; first < changes.size(); ++first) {
            if (!is_move(changes[first]) || seen[first] != Unseen) continue;
            std::vector<std::pair<std::size_t, std::vector<std::size_t>>> stack;
            seen[first] = Open;
            stack.emplace_back(first, waits_on(first));
            while (!stack.empty()) {
                auto& [at, pending] = stack.back();
                if (pending.empty()) {
                    seen[at] = Placed;
                    order.push_back(at);
                    stack.pop_back();
                    continue;
                }
                const std::size_t next = pending.back();
                pending.pop_back();
                if (seen[next] != Unseen) continue;
                seen[next] = Open;
                stack.emplace_back(next, waits_on(next));
            }
        }
    }
    for (std::size_t i = 0; i < changes.size(); ++i)
        if (!is_move(changes[i])) order.push_back(i);
    return order;
}

}  // namespace

SyncTask<void> sync_discover_modify_add(std::shared_ptr<const std::vector<NodeChange>> changes, ProgressRef progress,
                                        rt::Sender<SyncWorkItem> sender) {
    std::optional<SyncError> failure;
    const std::vector<std::size_t> order = realization_order(*changes);
    // The rings the order could not untie: a move into the old place of a file moved later.
    std::unordered_map<std::string_view, std::size_t> moves_on_from;
    for (std::size_t at = 0; at < order.size(); ++at) {
        const NodeChange& change = (*changes)[order[at]];
        if (change.action == FileAction::Move && change.from_path && change.to.flags.contains(NodeFlags::File) &&
            !change.to.flags.intersects(NodeFlags::Link) && change.from_path->lowercase() != change.path.lowercase())
            moves_on_from[change.from_path->as_str()] = at;
    }
    std::vector<char> parks(order.size(), 0), takes(order.size(), 0);
    for (std::size_t at = 0; at < order.size(); ++at) {
        const NodeChange& change = (*changes)[order[at]];
        if (change.action != FileAction::Move || !change.from_path) continue;
        const auto later = moves_on_from.find(change.path.as_str());
        if (later == moves_on_from.end() || later->second <= at) continue;
        parks[at] = 1;
        takes[later->second] = 1;
    }
    for (std::size_t at = 0; at < order.size(); ++at) {
        const NodeChange& change = (*changes)[order[at]];
        if (change.action == FileAction::Delete) continue;
        auto loading = change.to.state->block(change.to.repository, node::block_of(change.to.node));
        auto block = co_await std::move(loading);
        if (!block) {
            failure = drav_error_set::forward_error<SyncError>(std::move(block).error(), "Failed deserializing state node block");
            break;
        }
        Node node = block.value()->node(node::slot_of(change.to.node));
        if (change.mode && node.is_file()) node.mode = *change.mode;
        if (node.is_file()) {
            count(*progress, files_total);
            count(*progress, bytes_total, node.size);
        }
        auto sending = sender.send(SyncWorkItem{change, node, parks[at] != 0, takes[at] != 0});
        if (!co_await std::move(sending)) {
            failure = interface::emit(SyncError::internal("Recursion task failed"));
            break;
        }
    }
    { auto closing = std::move(sender); }
    progress->flag.store(true, std::memory_order_relaxed);
    send_progress_event(*progress);
    if (failure) co_return Err(std::move(*failure));
    co_return SyncResult<void>();
}

SyncTask<void> sync_execute_modify_add(rt::Receiver<SyncWorkItem> receiver, OperationRef operation,
                                       ProgressRef progress, std::shared_ptr<State> staged, bool state_only,
                                       bool merge) {
    auto tasks = std::make_shared<FileTasks>();
    std::optional<SyncError> first;
    while (!first) {
        auto receiving = receiver.recv();
        std::optional<SyncWorkItem> item = co_await std::move(receiving);
        if (!item) break;
        auto realizing = realize_change_modify_add(std::move(*item), tasks, operation, staged, state_only, merge,
                                                   progress);
        auto realized = co_await std::move(realizing);
        if (!realized) first = std::move(realized).error();
        if (auto failed = tasks->take(); failed && !first) first = std::move(failed);
    }
    receiver.close();
    // Every slot back means every file task has ended.
    auto draining = tasks->slots.acquire(kPendingFileTasks);
    auto drained = co_await std::move(draining);
    (void)drained;
    if (auto failed = tasks->take(); failed && !first) first = std::move(failed);
    if (first) co_return Err(std::move(*first));
    co_return SyncResult<void>();
}

SyncTask<void> realize_file(OperationRef operation, RepositoryRef repository, RelativePath path, Node node,
                            ProgressRef progress, std::optional<Node> previous) {
    if (auto parent = path.parent(); parent && !parent->empty()) {
        auto creating = operation->create_dir_all(RelativePath::parse(*parent));
        auto created = co_await std::move(creating);
        if (!created) co_return Err(forward_with_path(std::move(created).error(), path));
    }
    for (int attempt = 0;; ++attempt) {
        auto writing = node.size == 0 ? operation->create_file(path, (node.mode & 1) != 0)
                                      : operation->set_file_to_immutable_store_contents(repository, node, path, previous);
        auto written = co_await std::move(writing);
        if (written) break;
        // A folder without files where the file goes (the checks let no other through) is taken
        // away with the empty folders in it, and the file written once more.
        if (attempt == 0) {
            auto asking = operation->file_info(path);
            auto info = co_await std::move(asking);
            if (info && info.value().is_dir) {
                auto removing = operation->remove_empty_folders(path);
                if (co_await std::move(removing)) continue;
            }
        }
        co_return Err(forward_with_path(std::move(written).error(), path));
    }
    if (node.mode & 1) {
        auto marking = operation->make_executable(path);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Err(forward_with_path(std::move(marked).error(), path));
    }
    count(*progress, files_written);
    count(*progress, bytes_written, node.size);
    co_return SyncResult<void>();
}

}  // namespace drav_revision::fs
