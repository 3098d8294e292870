// The file and tree work of a commit: a walk over the staged tree queues changed files on a
// bounded channel, an executor stores each one in a task of its own, deleted nodes are taken
// out of the tree, the directories are rehashed from the leaves up, and the changed nodes
// become the revision's delta block. Progress goes to the caller every 100 ms.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include "drav_base/log/log.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/types/thread_random.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/immutable/session.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/infer/infer.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/state/children.h"
#include "drav_revision/state/delta.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"
#include "drav_storage/write/write_content.h"
#include "forward.h"

namespace drav_revision::commit {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using node::Node;
using node::NodeFlags;
using util::path::RelativePath;

namespace {

constexpr std::size_t kFileChannelCapacity = 200'000;
constexpr std::size_t kFileTasksInFlight = 10'000;
constexpr std::uint64_t kBlockChunk = 262'144;

struct FileToCommit {
    std::filesystem::path path;
    RelativePath relative;
    std::uint32_t node = 0;
};

struct NodeList {
    std::mutex mu;
    std::vector<std::uint32_t> indices;
    void push(std::uint32_t index) {
        std::lock_guard lock(mu);
        indices.push_back(index);
    }
    std::vector<std::uint32_t> copy() {
        std::lock_guard lock(mu);
        return indices;
    }
};

// What every directory of one walk shares.
struct Walk {
    // The working-tree folder that shows the walk's start directory: a file's path on disk is
    // this folder joined with its repository-relative path less the first `shown_from` bytes
    // (the start directory and its '/'), so that a layer showing a sub-folder of its repository
    // elsewhere reads its files where they are shown.
    std::filesystem::path root;
    std::size_t shown_from = 0;
    RepositoryRef repository;
    StateRef state;
    DeltaRef delta;
    std::shared_ptr<NodeList> deleted;
    std::shared_ptr<NodeList> discarded;
    CountersRef counters;
    // What the commits of linked repositories met by the walk need; none for a walk that
    // cannot commit inside links.
    LinkCommitRef links;
    // Where the file-mtime records of the committed files go; none for a walk that keeps none
    // (layers, linked repositories, other operations that make revisions).
    FileTimesRef times;
    // Files committed from the store, their working files kept as the user has them; none: every
    // staged file is read from the working tree.
    KeptFilesRef kept;
    // Set when a send found the executor gone: the walk's failure then only echoes the
    // executor's, which is the one reported.
    mutable std::atomic<bool> consumer_gone{false};
};
using WalkRef = std::shared_ptr<const Walk>;
using Tasks = rt::JoinSet<CommitResult<void>>;

constexpr bool has(std::uint16_t flags, NodeFlags value) { return NodeFlags(flags).contains(value); }

// A conflict of the merge in progress that nothing settled yet: only resolving it (or taking a
// side) does, whatever staging did to its path in the meantime.
constexpr bool unsettled_conflict(std::uint16_t flags) {
    return has(flags, NodeFlags::StagedMergeConflict) && !has(flags, NodeFlags::StagedMergeResolved);
}

// Marks the block changed for the next write of the state, once per block.
void mark_block(const StateRef& state, const state::BlockRef& block, std::uint32_t block_index, bool was_marked) {
    if (was_marked) return;
    state->block_modified(block, block_index);
    state->mark_dirty();
}

// The outcome of a joined task: its result, or "Recursion task failed" when it threw or was
// cancelled.
CommitResult<void> joined(rt::JoinHandle<CommitResult<void>>& handle) {
    try {
        return handle.get();
    } catch (const std::exception& e) {
        return CommitResult<void>(Err(internal_text(e.what(), "Recursion task failed")));
    }
}

// Drains the set: the error that arrived last wins, then a task that did not finish.
rt::Task<CommitResult<void>> drain_last_error(Tasks& tasks) {
    std::optional<CommitError> error;
    std::optional<CommitError> failure;
    while (auto finished = co_await tasks.join_next()) {
        try {
            auto outcome = finished->get();
            if (!outcome) error = std::move(outcome).error();
        } catch (const std::exception& e) {
            failure = internal_text(e.what(), "Recursion task failed");
        }
    }
    if (error) co_return CommitResult<void>(Err(std::move(*error)));
    if (failure) co_return CommitResult<void>(Err(std::move(*failure)));
    co_return CommitResult<void>();
}

drav_base::Context new_v7_context() {
    std::mt19937_64& random = drav_base::thread_random_engine();
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    const std::uint64_t a = random();
    const std::uint64_t b = random();
    for (int i = 6; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>((i < 11 ? a : b) >> (8 * (i % 8)));
    bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0F));
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));
    return drav_base::Context::from_uuid(bytes);
}

// Removes the side files (`~mine`, `~theirs`, `~base`) a settled conflict left beside `path`,
// through the file seam like the working tree's other writes, and syncs their folder once one
// went, so that a power cut does not bring them back beside the committed file. Each is looked
// at first: removing a name that is not there still takes the folder's lock, which the other
// files' writes and reads of the folder then wait on. One that cannot be removed stays for the
// user to remove; the commit does not depend on it.
void remove_side_files(const std::filesystem::path& path) {
    drav_storage::local::FileIo& io = drav_storage::local::file_io();
    bool removed = false;
    for (const char* suffix : {"~mine", "~theirs", "~base"}) {
        std::filesystem::path side = path;
        side += suffix;
        struct stat present {};
        if (drav_storage::local::path_status(side.c_str(), &present, false) != 0) continue;
        removed = (S_ISDIR(present.st_mode) ? io.rmdir(side.c_str()) : io.unlink(side.c_str())) == 0 || removed;
    }
    if (removed) (void)drav_storage::local::sync_directory(path.parent_path());
}

// ---- one file ---------------------------------------------------------------------------------

// Whether the file did not change while it was read: the same file, size and times before and
// after, and both times settled before the read began (see util::fs::SettledTimes), so that any
// write during the read would have moved them.
bool unchanged_during_read(const struct stat& before, const struct stat& after, std::uint64_t size,
                           const util::fs::SettledTimes& settled, std::int64_t read_start) {
    const auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
           static_cast<std::uint64_t>(after.st_size) == size && same(before.st_mtim, after.st_mtim) &&
           same(before.st_ctim, after.st_ctim) && settled.settled(after, read_start);
}

CommitTask<void> commit_file(RepositoryRef repository, StateRef state, state::BlockRef block, std::uint32_t index,
                             std::filesystem::path path, RelativePath relative, DeltaRef delta, CountersRef counters,
                             TrackerRef tracker, FileTimesRef times) {
    using Out = CommitResult<void>;
    const std::uint32_t block_index = node::block_of(index);
    const std::uint32_t slot = node::slot_of(index);
    Node record;
    {
        node::NodeBlockReader reader(*block);
        record = reader.node(slot);
    }
    const std::uint16_t flags = record.flags;

    if (has(flags, NodeFlags::StagedMergeConflict)) {
        if (!has(flags, NodeFlags::StagedMergeResolved)) {
            co_return Out(Err(CommitError(kinds::Conflict{std::string(relative.as_str())})));
        }
        auto inferring = infer::infer_is_conflicted_by_path(path);
        auto conflicted = co_await std::move(inferring);
        if (!conflicted) {
            co_return Out(Err(internal_text(conflicted.error().message(),
                                            "Failed reading file " + std::string(relative.as_str()))));
        }
        if (conflicted.value()) co_return Out(Err(CommitError(kinds::Conflict{std::string(relative.as_str())})));
        if (path.has_filename()) remove_side_files(path);
    }

    const drav_base::Context context = record.address.context.is_zero() ? new_v7_context() : record.address.context;
    // The file's metadata before its content is read, for a file-mtime record once committed.
    struct stat before {};
    instance::WorkingCopy* times_wc = repository->working_copy();
    // Never destroyed: a commit may still be writing files while the process exits.
    static util::fs::SettledTimes* const by_system_clock = new util::fs::SettledTimes{std::filesystem::path()};
    util::fs::SettledTimes* settled =
        !times_wc ? nullptr : times_wc->settled_times ? times_wc->settled_times.get() : by_system_clock;
    const bool timed = times && settled && drav_storage::local::path_status(path.c_str(), &before, true) == 0;
    if (timed) settled->reading();
    const std::int64_t read_start = util::fs::SettledTimes::system_now_ms();
    const drav_storage::WriteOptions options = immutable::write_options_from_repository(*repository);
    std::shared_ptr<drav_storage::StorageSession> session;
    if (options.remote) session = immutable::resolve_session(repository);
    auto writing = drav_storage::write_from_file(options, repository->immutable_store(), path, repository->id(),
                                                 context, std::move(session), std::move(tracker));
    auto written = co_await std::move(writing);
    if (!written) {
        CommitError error = drav_error_set::forward_error<CommitError>(std::move(written).error(), "writing immutable content from file");
        co_return Out(Err(drav_error_set::forward_error<CommitError>(
            std::move(error),
            drav_error_set::Location::at(std::source_location::current(),
                                         "Failed writing file " + std::string(relative.as_str()) + " to immutable store"))));
    }
    const drav_base::Address address = written.value().first;
    const std::uint64_t size = written.value().second.size_content;
    counters->add(7, size);

    struct stat info {};
    if (drav_storage::local::path_status(path.c_str(), &info, true) != 0) {
        co_return Out(Err(CommitError::internal("Failed to get metadata for file " + path.string())));
    }
    if (timed && unchanged_during_read(before, info, size, *settled, read_start)) {
        times->push(state::FileMtimeRecord{state::file_mtime_key(times_wc->instance, relative), state::file_times(info)});
    }
    const bool executable = (info.st_mode & 0170100) == 0100100;
    // Staging takes a change of the executable bit into the staged node at once, so the node
    // alone no longer tells that the bit changed: a staged modification is a change of the
    // revision even with the same bytes, and enters the file's history.
    const bool changed = executable != ((record.mode & 1) != 0) || size != record.size ||
                         address.hash != record.address.hash || has(flags, NodeFlags::StagedAdd) ||
                         has(flags, NodeFlags::StagedModify) || has(flags, NodeFlags::StagedMove) ||
                         has(flags, NodeFlags::StagedCopy) || has(flags, NodeFlags::StagedMerge);
    if (changed) {
        counters->add(6);
        delta_add(*delta, index, flags);
        bool was_marked = false;
        {
            node::NodeBlockWriter writer(*block);
            Node& node = writer.node(slot);
            node.address = address;
            node.size = size;
            node.mode = executable ? 1 : 0;
            node.child = 0;
            node.flags = static_cast<std::uint16_t>(node.flags & 0x8007);
            was_marked = writer.set_modified();
        }
        mark_block(state, block, block_index, was_marked);
    } else if (has(flags, NodeFlags::Staged)) {
        bool was_marked = false;
        {
            node::NodeBlockWriter writer(*block);
            Node& node = writer.node(slot);
            node.flags = static_cast<std::uint16_t>(node.flags & 0x8007);
            was_marked = writer.set_modified();
        }
        mark_block(state, block, block_index, was_marked);
    }
    counters->add(2);
    co_return Out();
}

// A file whose working file holds the user's own bytes: committed with the content the staged
// node names, or with `bytes`, and never read from the working tree. No file-mtime record is
// kept for it, so that the next scan reads the file and finds the user's change.
CommitTask<void> commit_kept_file(WalkRef walk, std::uint32_t index, RelativePath relative,
                                  std::optional<std::string> bytes) {
    using Out = CommitResult<void>;
    auto loading = walk->state->block(walk->repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing state block")));
    const state::BlockRef block = loaded.value();
    const std::uint32_t slot = node::slot_of(index);
    Node record;
    {
        node::NodeBlockReader reader(*block);
        record = reader.node(slot);
    }
    if (unsettled_conflict(record.flags)) co_return Out(Err(CommitError(kinds::Conflict{std::string(relative.as_str())})));
    drav_base::Address address = record.address;
    std::uint64_t size = record.size;
    if (bytes) {
        const drav_base::Context context = record.address.context.is_zero() ? new_v7_context() : record.address.context;
        auto content = drav_storage::SharedBytes::copy_of(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        auto writing = immutable::write_with_tracker(walk->repository, std::move(content), context,
                                                     immutable::write_options_from_repository(*walk->repository), nullptr);
        auto written = co_await std::move(writing);
        if (!written) {
            co_return Out(Err(drav_error_set::forward_error<CommitError>(
                std::move(written).error(), "Failed writing file " + std::string(relative.as_str()) + " to immutable store")));
        }
        address = written.value().first;
        size = written.value().second.size_content;
    } else if (size != 0 && address.hash.is_zero()) {
        co_return Out(Err(CommitError::internal("No stored content for file " + std::string(relative.as_str()))));
    }
    walk->counters->add(7, size);
    walk->counters->add(6);
    delta_add(*walk->delta, index, record.flags);
    bool was_marked = false;
    {
        node::NodeBlockWriter writer(*block);
        Node& node = writer.node(slot);
        node.address = address;
        node.size = size;
        node.child = 0;
        node.flags = static_cast<std::uint16_t>(node.flags & 0x8007);
        was_marked = writer.set_modified();
    }
    mark_block(walk->state, block, node::block_of(index), was_marked);
    walk->counters->add(2);
    co_return Out();
}

// ---- the file executor ------------------------------------------------------------------------

CommitTask<void> commit_execute(rt::Receiver<FileToCommit> receiver, RepositoryRef repository, StateRef state,
                                DeltaRef delta, CountersRef counters, TrackerRef tracker, FileTimesRef times) {
    using Out = CommitResult<void>;
    Tasks tasks;
    std::optional<CommitError> pending;
    auto handle = [&pending](rt::JoinHandle<CommitResult<void>>& finished) {
        CommitResult<void> outcome = joined(finished);
        if (!outcome && !pending) pending = std::move(outcome).error();
    };
    while (!pending) {
        auto receiving = receiver.recv();
        std::optional<FileToCommit> item = co_await std::move(receiving);
        if (!item) break;
        auto loading = state->block(repository, node::block_of(item->node));
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing state block")));
        tasks.spawn(rt::ObservedTask<CommitResult<void>>(commit_file(repository, state, loaded.value(), item->node,
                                                                     std::move(item->path), std::move(item->relative),
                                                                     delta, counters, tracker, times)));
        while (tasks.size() > kFileTasksInFlight) {
            auto finished = co_await tasks.join_next();
            if (finished) handle(*finished);
        }
    }
    receiver.close();
    while (auto finished = co_await tasks.join_next()) handle(*finished);
    if (pending) co_return Out(Err(std::move(*pending)));
    co_return Out();
}

// ---- deletions --------------------------------------------------------------------------------

// Every node below a deleted directory: a delta entry, a count, and a place on the list of
// slots to free.
CommitTask<void> collect_discard_subnodes(WalkRef walk, std::uint32_t directory) {
    using Out = CommitResult<void>;
    auto opening = state::StateNodeChildrenIterator::make(walk->state, walk->repository, directory);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(opened).error(), "Failed deserializing state block")));
    state::StateNodeChildrenIterator children = std::move(opened).value();
    // The visitor runs in one task per child: the first unsettled conflict met is kept aside.
    auto conflicted = std::make_shared<std::atomic<std::uint32_t>>(node::INVALID);
    auto visitor = std::make_shared<const state::DiscardVisitor>([walk, conflicted](std::uint32_t index, const Node& record) {
        if (unsettled_conflict(record.flags)) {
            std::uint32_t none = node::INVALID;
            conflicted->compare_exchange_strong(none, index);
        }
        delta_add(*walk->delta, index, record.flags);
        walk->discarded->push(index);
        walk->counters->add(record.is_file() ? 3 : 1);
    });
    while (true) {
        auto stepping = children.next();
        auto step = co_await std::move(stepping);
        if (!step) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(step).error(), "Failed deserializing state block")));
        if (!step.value()) break;
        auto discarding =
            state::node_discard_nopatch(walk->state, walk->repository, step.value()->first, true, false, visitor);
        auto discarded = co_await std::move(discarding);
        if (!discarded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(discarded).error(), "Failed discarding node staged for delete")));
    }
    // A folder staged as deleted with a conflict still unsettled in it (the user removed the
    // folder, and staged the tree) does not settle the conflict.
    if (const std::uint32_t index = conflicted->load(); index != node::INVALID) {
        auto naming = walk->state->node_path(walk->repository, index);
        auto named = co_await std::move(naming);
        co_return Out(Err(CommitError(kinds::Conflict{named ? named.value() : std::string()})));
    }
    co_return Out();
}

CommitTask<void> discard_subnode(StateRef state, RepositoryRef repository, CountersRef counters, std::uint32_t index) {
    using Out = CommitResult<void>;
    auto visitor = std::make_shared<const state::DiscardVisitor>([counters](std::uint32_t, const Node& record) {
        if (record.is_file()) {
            counters->add(2);
            counters->add(5);
        } else {
            counters->add(0);
            counters->add(4);
        }
    });
    auto discarding = state::node_discard_nopatch(state, repository, index, false, true, visitor);
    auto discarded = co_await std::move(discarding);
    if (!discarded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(discarded).error(), "Failed discarding node staged for delete")));
    co_return Out();
}

CommitTask<void> commit_discard_subnodes(WalkRef walk) {
    Tasks tasks;
    for (std::uint32_t index : walk->discarded->copy()) {
        tasks.spawn(rt::ObservedTask<CommitResult<void>>(
            discard_subnode(walk->state, walk->repository, walk->counters, index)));
    }
    auto draining = drain_last_error(tasks);
    co_return co_await std::move(draining);
}

CommitTask<void> commit_discard(WalkRef walk) {
    using Out = CommitResult<void>;
    const std::vector<std::uint32_t> indices = walk->deleted->copy();
    if (indices.empty()) co_return Out();
    DRAV_LOG_DEBUG(kCommitTarget, "Committing patched deletions of " + std::to_string(indices.size()) + " nodes");
    for (std::uint32_t index : indices) {
        auto reading = walk->state->node(walk->repository, index);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(read).error(), "Failed discarding node staged for delete")));
        auto discarding = state::node_discard_patch(walk->state, walk->repository, index);
        auto discarded = co_await std::move(discarding);
        if (!discarded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(discarded).error(), "Failed discarding node staged for delete")));
        delta_add(*walk->delta, index, read.value().flags);
        if (read.value().is_file()) {
            walk->counters->add(2);
            walk->counters->add(5);
        } else {
            walk->counters->add(0);
            walk->counters->add(4);
        }
    }
    co_return Out();
}

// Runs a walk, which sends the files to commit, beside the file executor that commits them, and
// waits for both before either outcome is looked at: the walk's comes first, unless it failed
// only because the executor had stopped taking files. Then what the walk set aside is discarded.
CommitTask<void> walk_and_commit(WalkRef walk, CommitTask<void> walk_task, rt::Receiver<FileToCommit> receiver,
                                 TrackerRef tracker) {
    using Out = CommitResult<void>;
    auto walking = rt::spawn(rt::ObservedTask<CommitResult<void>>(std::move(walk_task)));
    auto executing = rt::spawn(rt::ObservedTask<CommitResult<void>>(
        commit_execute(std::move(receiver), walk->repository, walk->state, walk->delta, walk->counters, tracker,
                       walk->times)));
    CommitResult<void> walked = CommitResult<void>(Err(CommitError::internal("Recursion task failed")));
    CommitResult<void> executed = CommitResult<void>(Err(CommitError::internal("Recursion task failed")));
    try {
        walked = co_await walking;
    } catch (const std::exception& e) {
        walked = CommitResult<void>(Err(internal_text(e.what(), "Recursion task failed")));
    }
    try {
        executed = co_await executing;
    } catch (const std::exception& e) {
        executed = CommitResult<void>(Err(internal_text(e.what(), "Recursion task failed")));
    }
    if (!walked && !(walk->consumer_gone.load() && !executed)) co_return Out(Err(std::move(walked).error()));
    if (!executed) co_return Out(Err(std::move(executed).error()));

    auto subnodes = commit_discard_subnodes(walk);
    if (auto done = co_await std::move(subnodes); !done) co_return Out(Err(std::move(done).error()));
    auto deletions = commit_discard(walk);
    if (auto done = co_await std::move(deletions); !done) co_return Out(Err(std::move(done).error()));
    co_return Out();
}

// ---- the directory walk -----------------------------------------------------------------------

CommitTask<void> commit_link_node(WalkRef walk, std::uint32_t index, RelativePath relative);

CommitTask<void> commit_directory(WalkRef walk, rt::Sender<FileToCommit> sender, RelativePath path,
                                  std::uint32_t directory) {
    using Out = CommitResult<void>;
    auto loading = walk->state->block_with_nametable(walk->repository, node::block_of(directory));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing state block")));
    Node self;
    {
        node::NodeBlockReader reader(*loaded.value());
        self = reader.node(node::slot_of(directory));
    }
    // A folder that a merge left in conflict of its own (the other side has a file there) waits
    // for a side to be taken, as a conflicted file does.
    if (has(self.flags, NodeFlags::StagedMergeConflict) && !has(self.flags, NodeFlags::StagedMergeResolved)) {
        co_return Out(Err(CommitError(kinds::Conflict{std::string(path.as_str())})));
    }
    // Settled, its conflict's side files go, as beside a settled file: the resolve removes them
    // only once its state is durable, and a cut before their removal reached the disk leaves
    // them beside the folder.
    if (has(self.flags, NodeFlags::StagedMergeResolved) && path.as_str().size() > walk->shown_from) {
        const std::string_view shown = path.as_str().substr(walk->shown_from);
        if (util::path::is_safe_stored_path(shown)) remove_side_files(walk->root / std::filesystem::path(std::string(shown)));
    }
    if (has(self.flags, NodeFlags::Staged)) delta_add(*walk->delta, directory, self.flags);

    Tasks tasks;
    bool queued = false;
    auto opening = state::StateNodeChildrenWithNameIterator::make(walk->state, walk->repository, directory);
    auto opened = co_await std::move(opening);
    if (!opened) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(opened).error(), "Failed deserializing state block")));
    state::StateNodeChildrenWithNameIterator children = std::move(opened).value();
    // The folder's place inside the working tree is resolved once, with its first file: its
    // other files share the folder, and only their names are left to check.
    bool folder_checked = false;
    while (true) {
        auto stepping = children.next();
        auto step = co_await std::move(stepping);
        if (!step) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(step).error(), "Failed deserializing state block")));
        if (!step.value()) break;
        auto& [index, child, name] = *step.value();
        if (!has(child.flags, NodeFlags::Staged)) continue;
        RelativePath relative = path.push_into_buf(name.str()).freeze();
        // The name's block lock is not held across a wait.
        name.release();

        if (has(child.flags, NodeFlags::StagedDelete)) {
            // A conflicted file the user deleted and then staged stays in conflict until it is
            // resolved: its deletion is not the settlement.
            if (unsettled_conflict(child.flags)) co_return Out(Err(CommitError(kinds::Conflict{std::string(relative.as_str())})));
            // Resolved as that deletion: the conflict's side files go, as they do where the
            // deletion was left unstaged.
            const std::string_view shown = relative.as_str().substr(walk->shown_from);
            if (child.is_file() && has(child.flags, NodeFlags::StagedMergeResolved) && util::path::is_safe_stored_path(shown)) {
                const std::filesystem::path at = walk->root / std::filesystem::path(std::string(shown));
                remove_side_files(at);
            }
            if (child.is_directory()) {
                tasks.spawn(rt::ObservedTask<CommitResult<void>>(collect_discard_subnodes(walk, index)));
                queued = true;
            }
            walk->deleted->push(index);
            walk->counters->add(child.is_file() ? 3 : 1);
        } else if (child.is_link()) {
            tasks.spawn(rt::ObservedTask<CommitResult<void>>(commit_link_node(walk, index, relative)));
        } else if (child.is_directory()) {
            tasks.spawn(rt::ObservedTask<CommitResult<void>>(commit_directory(walk, sender, relative, index)));
        } else {
            // The names come from a stored state: the file must stay inside the working tree.
            const RelativePath shown =
                walk->shown_from == 0 ? relative : RelativePath::parse(relative.as_str().substr(walk->shown_from));
            std::optional<std::filesystem::path> checked;
            if (folder_checked) {
                if (util::path::is_safe_stored_path(shown.as_str()))
                    checked = walk->root / std::filesystem::path(std::string(shown.as_str()));
            } else if (auto resolved = util::path::to_checked_absolute_path(shown, walk->root)) {
                checked = std::move(resolved).value();
                folder_checked = true;
            }
            if (!checked) co_return Out(Err(CommitError(kinds::InvalidPath{std::string(relative.as_str())})));
            // A conflict resolved with nothing left at the path (this side's deletion kept, the
            // other version only beside it) is committed as the deletion the working tree holds.
            if (struct stat present {}; has(child.flags, NodeFlags::StagedMergeResolved) &&
                                        drav_storage::local::path_status(checked->c_str(), &present, false) != 0 && errno == ENOENT) {
                const NodeFlags deleted = NodeFlags::StagedMergeResolved | NodeFlags::StagedDelete;
                auto marking = walk->state->node_mark(walk->repository, index, deleted, true);
                auto marked = co_await std::move(marking);
                if (!marked) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(marked).error(), "marking node")));
                walk->deleted->push(index);
                walk->counters->add(3);
                remove_side_files(*checked);
                continue;
            }
            walk->counters->add(8);
            walk->counters->add(9, child.size);
            walk->counters->add(3);
            if (walk->kept) {
                if (const auto found = walk->kept->find(std::string(relative.lowercase())); found != walk->kept->end()) {
                    tasks.spawn(rt::ObservedTask<CommitResult<void>>(commit_kept_file(walk, index, std::move(relative), found->second)));
                    queued = true;
                    continue;
                }
            }
            auto sending = sender.send(FileToCommit{std::move(*checked), std::move(relative), index});
            if (!co_await std::move(sending)) {
                walk->consumer_gone.store(true);
                co_return Out(Err(CommitError::internal("Recursion task failed")));
            }
            queued = true;
        }
    }
    auto draining = drain_last_error(tasks);
    auto drained = co_await std::move(draining);
    if (!drained) co_return drained;
    if (queued) {
        walk->counters->add(0);
        walk->counters->add(1);
    }
    co_return Out();
}

// The root walk: whatever its outcome, the walk-finished flag and one count event.
CommitTask<void> root_walk(WalkRef walk, rt::Sender<FileToCommit> sender, RelativePath path, std::uint32_t start) {
    auto walking = commit_directory(walk, std::move(sender), std::move(path), start);
    auto walked = co_await std::move(walking);
    walk->counters->walk_finished.store(true, std::memory_order_relaxed);
    interface::send_event(interface::Event::make(DRAV_EVENT_COMMIT_PROGRESS, count_data(*walk->counters)));
    co_return walked;
}

rt::Task<void> report_progress(CountersRef counters) {
    while (true) {
        interface::send_event(interface::Event::make(DRAV_EVENT_COMMIT_PROGRESS, count_data(*counters)));
        co_await rt::sleep_for(std::chrono::milliseconds(100));
    }
}

// Stops the progress task on every way out of the file commit.
struct ProgressGuard {
    rt::JoinHandle<void> handle;
    ~ProgressGuard() { handle.abort(); }
};

// Stores the delta records as the state's delta block; whether a move is among them.
CommitTask<bool> generate_delta_block(RepositoryRef repository, StateRef state, DeltaBuffer& delta,
                                      TrackerRef tracker) {
    using Out = CommitResult<bool>;
    std::vector<std::uint8_t> bytes;
    {
        std::unique_lock lock(delta.mu);
        bytes.swap(delta.bytes);
    }
    if (!bytes.empty()) {
        std::vector<state::DeltaRecord> records = state::delta_records(bytes);
        auto settling = settle_delta_records(repository, state, records);
        if (auto done = co_await std::move(settling); !done) co_return Out(Err(std::move(done).error()));
        bytes.resize(records.size() * sizeof(state::DeltaRecord));
        if (!records.empty()) std::memcpy(bytes.data(), static_cast<const void*>(records.data()), bytes.size());
    }
    bool had_move = false;
    for (const auto& record : state::delta_records(bytes))
        had_move = had_move || record.action == static_cast<std::uint16_t>(state::DeltaAction::Move);
    const auto count = static_cast<std::uint32_t>(bytes.size() / sizeof(state::DeltaRecord));
    Hash hash;
    if (!bytes.empty()) {
        auto options = drav_storage::WriteOptions::with_fixed_size_chunk(
            immutable::write_options_from_repository(*repository), kBlockChunk);
        // The next commit weaves its history from this block: like the state's own blocks it
        // stays in the local store after its upload, so the working copy commits without
        // its remote.
        options.keep_local = true;
        auto writing = immutable::write_with_tracker(
            repository, drav_storage::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes)), drav_base::Context(),
            options, std::move(tracker));
        auto written = co_await std::move(writing);
        if (!written) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(written).error(), "Failed writing delta block to immutable store")));
        hash = written.value().first.hash;
    }
    auto loading = state->tree(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed setting delta block in state")));
    auto set = state->set_delta_block(hash, count);
    if (!set) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(set).error(), "Failed setting delta block in state")));
    if (count != 0) DRAV_LOG_DEBUG(kCommitTarget, "Generated delta block with " + std::to_string(count) + " nodes");
    co_return Out(had_move);
}

// ---- links ----------------------------------------------------------------------------------

// The staged state of a linked repository made its new revision on `branch`: the same file and
// tree work as the working copy's commit, then metadata, history and state, and the branch
// head moved. Nothing when the link had nothing staged.
CommitTask<std::optional<Hash>> commit_link(WalkRef parent, RepositoryRef repository, StateRef state,
                                            RelativePath relative, drav_base::Context branch, TrackerRef tracker,
                                            std::uint32_t start) {
    using Out = CommitResult<std::optional<Hash>>;
    auto walk = std::make_shared<Walk>();
    walk->root = parent->root;
    walk->shown_from = parent->shown_from;
    walk->repository = repository;
    walk->state = state;
    walk->delta = std::make_shared<DeltaBuffer>();
    walk->deleted = std::make_shared<NodeList>();
    walk->discarded = std::make_shared<NodeList>();
    walk->counters = parent->counters;
    walk->links = parent->links;
    // Kept files are named by their paths in the working tree, which a link's walk goes on with.
    walk->kept = parent->kept;
    auto [sender, receiver] = rt::bounded_channel<FileToCommit>(kFileChannelCapacity);
    auto committing = walk_and_commit(walk, commit_directory(walk, std::move(sender), relative, start), std::move(receiver), tracker);
    if (auto done = co_await std::move(committing); !done) co_return Out(Err(std::move(done).error()));
    {
        std::shared_lock lock(walk->delta->mu);
        if (walk->delta->bytes.size() < sizeof(state::DeltaRecord)) {
            DRAV_LOG_DEBUG(kCommitTarget, "Link is unchanged, skipping rehash");
            co_return Out(std::optional<Hash>());
        }
    }
    auto rehashing = rehash_directory(repository, state, 0);
    if (auto done = co_await std::move(rehashing); !done) co_return Out(Err(std::move(done).error()));
    auto rooting = state->update_tree_root_hash(repository);
    if (auto done = co_await std::move(rooting); !done) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(done).error(), "Failed to update tree root hash")));
    }
    auto generating = generate_delta_block(repository, state, *walk->delta, tracker);
    if (auto done = co_await std::move(generating); !done) co_return Out(Err(std::move(done).error()));
    // A message given for this link replaces only the commit's "message" key.
    metadata::Metadata record = *parent->links->metadata;
    if (parent->links->link_messages) {
        const auto message = parent->links->link_messages->find(std::string(relative.as_str()));
        if (message != parent->links->link_messages->end()) record.set_string("message", message->second);
    }
    auto writing = write_commit_metadata(record, repository, tracker);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(written).error(), "Failed to write commit metadata")));
    state->set_metadata_hash(written.value());
    auto weaving = weave_history(repository, state);
    if (auto woven = co_await std::move(weaving); !woven) co_return Out(Err(std::move(woven).error()));
    state->reset_merge_conflict_flags();
    state->clear_link_merge_state();
    auto serializing = state->serialize(repository);
    auto serialized = co_await std::move(serializing);
    if (!serialized) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(serialized).error(), "Failed to serialize revision state")));
    auto storing = branch::store_latest(repository, branch, serialized.value(), false);
    if (auto stored = co_await std::move(storing); !stored) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(stored).error(), "Failed to store current branch latest")));
    }
    co_return Out(std::optional<Hash>(serialized.value()));
}

// A staged link node. A link staged as added, or pinned to a committed revision (a re-pin),
// is recorded and unstaged as it is. A link pinned to a staged state of its repository (files
// changed inside it) gets that state committed as the linked repository's next revision first,
// and is then pinned to it.
CommitTask<void> commit_link_node(WalkRef walk, std::uint32_t index, RelativePath relative) {
    using Out = CommitResult<void>;
    auto loading = walk->state->block(walk->repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed deserializing state block")));
    const state::BlockRef block = loaded.value();
    Node record;
    {
        node::NodeBlockReader reader(*block);
        record = reader.node(node::slot_of(index));
    }
    const std::uint16_t flags = record.flags;
    auto unstage_node = [&](std::uint16_t keep) {
        delta_add(*walk->delta, index, flags);
        bool was_marked = false;
        {
            node::NodeBlockWriter writer(*block);
            Node& node = writer.node(node::slot_of(index));
            node.flags = static_cast<std::uint16_t>(node.flags & keep);
            was_marked = writer.set_modified();
        }
        mark_block(walk->state, block, node::block_of(index), was_marked);
    };
    if ((flags & NodeFlags::StagedAdd.bits()) == NodeFlags::StagedAdd.bits()) {
        unstage_node(0x8007);
        co_return Out();
    }
    const drav_base::Context linked_id = record.address.context;
    auto linking = walk->repository->to_link_context(linked_id);
    auto linked = std::dynamic_pointer_cast<repository::RepositoryContext>(co_await std::move(linking));
    if (!linked) co_return Out(Err(CommitError::internal("Commit of link node failed")));
    auto reading = state::State::deserialize(linked, record.address.hash);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(read).error(), "Failed to deserialize link state")));
    const StateRef link_state = read.value();
    if (link_state->revision_number() != 0) {
        // A committed revision holds nothing staged: the pin is recorded as it is.
        unstage_node(0x8007);
        co_return Out();
    }
    if (!walk->links) {
        co_return Out(Err(CommitError(kinds::NotSupported{"committing changes inside a linked repository"})));
    }
    auto finding = walk->state->link_find(walk->repository, linked_id, index);
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(found).error(), "Commit of link node failed")));
    const state::LinkReference entry = found.value();
    const drav_base::Context branch = entry.branch.is_zero() ? walk->links->branch : entry.branch;
    auto pathing = link_state->node_path(linked, record.child);
    auto node_path = co_await std::move(pathing);
    if (!node_path) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(node_path).error(), "Failed to get link node path")));
    DRAV_LOG_DEBUG(kCommitTarget, "Committing link node_id " + std::to_string(record.child) + " at relpath " +
                                      std::string(relative.as_str()) + ", nodepath " + node_path.value());
    auto pruning = prune_dirty_recurse(link_state, linked, 0);
    if (auto pruned = co_await std::move(pruning); !pruned) co_return Out(Err(std::move(pruned).error()));

    auto tracker = std::make_shared<drav_storage::WriteTracker>();
    std::optional<CommitResult<std::optional<Hash>>> outcome;
    {
        auto committing = commit_link(walk, linked, link_state, relative, branch, tracker, record.child);
        outcome.emplace(co_await std::move(committing));
    }
    auto waiting = drav_storage::WriteTracker::await_all(std::move(tracker));
    auto waited = co_await std::move(waiting);
    // A failed background write is the cause of what the link's commit met after it.
    if (!waited.ok()) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(waited).error(), "Background fragment upload task failed during commit")));
    }
    if (!*outcome) co_return Out(Err(std::move(*outcome).error()));
    Hash pin = link_state->parent_self();
    std::uint32_t target = record.child;
    if (const std::optional<Hash> revision = outcome->value()) {
        // The linked revision is durable before the working copy's revision can name it.
        auto flushing = linked->flush(true);
        if (auto flushed = co_await std::move(flushing); !flushed) {
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(flushed).error(), "Failed to flush revision content")));
        }
        send_commit_event(linked_id, branch, *revision, link_state->revision_number(), link_state->parent_self(),
                          link_state->parent_other());
        auto locating = link_state->find_node_link(linked, node_path.value());
        auto located = co_await std::move(locating);
        if (!located) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(located).error(), "Failed to find link node")));
        pin = *revision;
        target = located.value().node;
    } else {
        // Nothing staged is left in the linked state (all of it was unstaged): the link goes
        // back to the committed revision that state was staged from, never to the staged state.
        DRAV_LOG_DEBUG(kCommitTarget, "Link hash is unchanged");
    }
    if (pin.is_zero()) {
        DRAV_LOG_ERROR(kCommitTarget, "Link head is zero");
        co_return Out(Err(CommitError::internal("Commit of link node failed")));
    }
    DRAV_LOG_DEBUG(kCommitTarget, "Link node revision was " + record.address.hash.to_string() + " nodeId " +
                                      std::to_string(record.child) + ", new revision " + pin.to_string() + " nodeId " +
                                      std::to_string(target));
    if (target != record.child) {
        DRAV_LOG_ERROR(kCommitTarget, "Link nodeId has changed, which is not supported yet");
        co_return Out(Err(CommitError::internal("Commit of link node failed")));
    }
    unstage_node(0x800F);
    auto pinning = link::update_link_pin_by_node(walk->state, walk->repository, index, linked_id, pin, entry.branch);
    if (auto pinned = co_await std::move(pinning); !pinned) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(pinned).error(), "Commit of link node failed")));
    }
    co_return Out();
}

}  // namespace

CommitTask<std::optional<Hash>> commit_linked_repository(RepositoryRef parent, RepositoryRef linked,
                                                         StateRef link_state, RelativePath link_path, std::uint32_t start,
                                                         drav_base::Context branch, MetadataRef metadata) {
    using Out = CommitResult<std::optional<Hash>>;
    const auto root = parent->require_path();
    if (!root) co_return Out(Err(CommitError(kinds::InvalidArguments{root.error()})));
    auto walk = std::make_shared<Walk>();
    walk->root = root.value();
    walk->repository = parent;
    walk->counters = std::make_shared<CommitCounters>();
    walk->links = std::make_shared<const LinkCommitContext>(LinkCommitContext{std::move(metadata), branch, nullptr});
    auto pruning = prune_dirty_recurse(link_state, linked, 0);
    if (auto pruned = co_await std::move(pruning); !pruned) co_return Out(Err(std::move(pruned).error()));
    auto tracker = std::make_shared<drav_storage::WriteTracker>();
    std::optional<CommitResult<std::optional<Hash>>> outcome;
    {
        auto committing = commit_link(walk, linked, link_state, std::move(link_path), branch, tracker, start);
        outcome.emplace(co_await std::move(committing));
    }
    auto waiting = drav_storage::WriteTracker::await_all(std::move(tracker));
    auto waited = co_await std::move(waiting);
    // A failed background write is the cause of what the link's commit met after it.
    if (!waited.ok()) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(waited).error(), "Background fragment upload task failed during commit")));
    }
    if (!*outcome) co_return std::move(*outcome);
    if (outcome->value()) {
        auto flushing = linked->flush(true);
        if (auto flushed = co_await std::move(flushing); !flushed) {
            co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(flushed).error(), "Failed to flush revision content")));
        }
    }
    co_return std::move(*outcome);
}

CommitTask<FileCommitOutcome> commit_files_and_rehash(std::optional<std::pair<std::string, std::string>> scope,
                                                      RepositoryRef repository, StateRef state,
                                                      std::filesystem::path working_directory, TrackerRef tracker,
                                                      LinkCommitRef links, FileTimesRef times, KeptFilesRef kept) {
    using Out = CommitResult<FileCommitOutcome>;
    DRAV_LOG_INFO(kCommitTarget, "Fragmenting files and updating tree hashes");
    RelativePath start_path;
    auto counters = std::make_shared<CommitCounters>();
    auto delta = std::make_shared<DeltaBuffer>();
    interface::send_event(interface::Event::make(DRAV_EVENT_COMMIT_START, DravRevisionCommitStartEventData{}));
    std::filesystem::path root = std::move(working_directory);
    if (scope && !scope->second.empty()) root /= scope->second;
    std::uint32_t start = 0;
    if (scope && !scope->first.empty()) {
        auto finding = state->find_relative_node_link(repository, scope->first, 0);
        auto found = co_await std::move(finding);
        if (!found || found.value().node == 0 || found.value().node == node::INVALID) {
            co_return Out(Err(CommitError::internal("Invalid subpath")));
        }
        if (found.value().repository != drav_base::Partition(repository->id().bytes)) {
            co_return Out(Err(CommitError::internal("Not supported")));
        }
        auto parsed = RelativePath::new_from_initial_path(scope->first);
        if (!parsed) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(parsed).error(), "Invalid subpath")));
        start_path = std::move(parsed).value();
        start = found.value().node;
    }

    auto walk = std::make_shared<Walk>();
    walk->root = root;
    walk->shown_from = start_path.is_root() ? 0 : start_path.as_str().size() + 1;
    walk->repository = repository;
    walk->state = state;
    walk->delta = delta;
    walk->deleted = std::make_shared<NodeList>();
    walk->discarded = std::make_shared<NodeList>();
    walk->counters = counters;
    walk->links = std::move(links);
    walk->times = std::move(times);
    if (kept && !kept->empty()) walk->kept = std::move(kept);
    auto [sender, receiver] = rt::bounded_channel<FileToCommit>(kFileChannelCapacity);
    ProgressGuard progress{rt::spawn(report_progress(counters))};
    auto committing = walk_and_commit(walk, root_walk(walk, std::move(sender), start_path, start), std::move(receiver), tracker);
    if (auto done = co_await std::move(committing); !done) co_return Out(Err(std::move(done).error()));
    progress.handle.abort();
    interface::send_event(interface::Event::make(DRAV_EVENT_COMMIT_COUNT, count_data(*counters)));

    auto rehashing = rehash_directory(repository, state, 0);
    if (auto done = co_await std::move(rehashing); !done) co_return Out(Err(std::move(done).error()));
    auto rooting = state->update_tree_root_hash(repository);
    if (auto done = co_await std::move(rooting); !done) {
        co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(done).error(), "Failed to update tree root hash")));
    }
    DRAV_LOG_DEBUG(kCommitTarget, "Rehashed merkle tree");

    FileCommitOutcome outcome;
    auto generating = generate_delta_block(repository, state, *delta, tracker);
    auto generated = co_await std::move(generating);
    if (!generated) co_return Out(Err(std::move(generated).error()));
    // A node moved away and back is no move: without other changes there is nothing to commit.
    outcome.had_move = generated.value();
    co_return Out(outcome);
}

}  // namespace drav_revision::commit
