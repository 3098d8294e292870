// The reset's file consumer: queued files restored by tasks of their own, as many at a time
// as the backlog calls for (100 to start, at most 10,000). An unchanged file is left alone, or
// only renamed when its name on disk differs from the stored one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "drav_base/log/log.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/reset/reset.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/file.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::reset {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr std::size_t kMaxFileTasks = 10000;
constexpr std::size_t kExtraFileTasks = 101;

// Never replaces an entry already at `to`: on a disk that tells letter cases apart both
// spellings can exist, and the other one is somebody's file. The folder is synced after, so that
// the name the reset gave back outlives a power cut.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const int r = drav_storage::local::file_io().rename_noreplace(from.c_str(), to.c_str()); r != 0)
        return std::error_code(-r, std::generic_category());
    return drav_storage::local::sync_directory(to.parent_path());
}

// The first failure of the file tasks, which the consumer reads after each item.
struct Failures {
    std::mutex mu;
    std::optional<ResetError> first;
    void record(ResetError error) {
        std::lock_guard lock(mu);
        if (!first) first = std::move(error);
    }
    std::optional<ResetError> take() {
        std::lock_guard lock(mu);
        return std::exchange(first, std::nullopt);
    }
};

ResetTask<void> restore(const ResetFileWorkItem& item, ResetStats& stats) {
    stats.files_reset.fetch_add(1);
    send_file_reset_event(item.path.as_str(), 0, std::nullopt);
    auto operation = fs::begin_working_copy_operation(item.repository);
    auto writing = fs::realize_file(operation, item.repository, item.path, item.node, std::make_shared<fs::SyncProgress>());
    auto written = co_await std::move(writing);
    if (!written) {
        auto error = std::move(written).error();
        co_return Err(ResetError::internal_with_context(std::move(error), "Unable to restore path to selected state"));
    }
    co_return ResetResult<void>();
}

// Sets or clears the file's execute bits to match the stored mode, leaving its content alone.
std::error_code set_executable(const std::filesystem::path& file, bool executable) {
    struct stat metadata {};
    if (drav_storage::local::path_status(file.c_str(), &metadata, true) != 0) return std::error_code(errno, std::generic_category());
    const mode_t permissions = metadata.st_mode & 07777;
    const mode_t wanted = executable ? (permissions | 0111) : (permissions & ~mode_t{0111});
    if (wanted != permissions && ::chmod(file.c_str(), wanted) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

ResetTask<void> reset_file_realize(ResetFileWorkItem item, StatsRef stats) {
    const auto root = item.repository->require_path();
    if (!root) co_return Err(ResetError(kinds::InvalidArguments{"repository context has no working-tree path"}));
    auto checked = util::path::to_checked_absolute_path(item.path, root.value());
    if (!checked) co_return Err(drav_error_set::forward_error<ResetError>(std::move(checked).error(), "Invalid path " + std::string(item.path.as_str())));
    const std::filesystem::path absolute = checked.value();
    struct stat metadata {};
    const bool is_folder = drav_storage::local::path_status(absolute.c_str(), &metadata, false) == 0 && S_ISDIR(metadata.st_mode);
    const bool readable = drav_storage::local::path_status(absolute.c_str(), &metadata, true) == 0 && S_ISREG(metadata.st_mode);
    auto call = interface::try_execution_context();
    const bool force = call && call->options().force != 0;
    if (is_folder) {
        // A folder made where the revision has a file: the files in it are in no revision, and
        // the reset will not throw them away. An empty one makes way for the file.
        if (util::fs::folder_is_empty(absolute) != std::optional<bool>(true)) {
            co_return Err(ResetError::internal("Unable to reset " + std::string(item.path.as_str()) +
                                               ": it is a folder that holds files no revision has; move them "
                                               "elsewhere to reset it"));
        }
    }
    if (force || !readable) {
        auto restoring = restore(item, *stats);
        co_return co_await std::move(restoring);
    }
    auto checking = state::is_file_modified(item.repository, item.node, item.path, state::file_times(metadata),
                                            static_cast<std::uint64_t>(metadata.st_size), false);
    auto modified = co_await std::move(checking);
    if (!modified) co_return Err(drav_error_set::forward_error<ResetError>(std::move(modified).error(), "Failed to check whether file changed"));
    if (modified.value().modified) {
        auto restoring = restore(item, *stats);
        co_return co_await std::move(restoring);
    }
    // The executable bit is part of what the file is: a file whose bytes are as stored but whose
    // bit differs is restored too, by its bits alone.
    const bool executable = (item.node.mode & 1) != 0;
    if (((metadata.st_mode & S_IXUSR) != 0) != executable) {
        stats->files_reset.fetch_add(1);
        send_file_reset_event(item.path.as_str(), 0, std::nullopt);
        auto marking = util::fs::on_blocking_pool<std::error_code>(
            [absolute, executable] { return set_executable(absolute, executable); },
            std::make_error_code(std::errc::io_error));
        const std::error_code error = co_await std::move(marking);
        if (error)
            co_return Err(ResetError::internal_with_context(drav_error_set::StringError{error.message()},
                                                            "Unable to restore path to selected state"));
    }
    auto naming = item.target->node_name_clone(item.repository, item.index);
    auto named = co_await std::move(naming);
    if (!named) co_return Err(drav_error_set::forward_error<ResetError>(std::move(named).error(), "Failed to get node name"));
    if (named.value() == item.name) co_return ResetResult<void>();
    RelativePath renamed = item.path;
    renamed.pop();
    renamed = renamed.join(named.value());
    stats->files_reset.fetch_add(1);
    send_file_reset_event(renamed.as_str(), 3, item.path.as_str());
    auto target = util::path::to_checked_absolute_path(renamed, root.value());
    if (!target) co_return Err(drav_error_set::forward_error<ResetError>(std::move(target).error(), "Invalid path " + std::string(renamed.as_str())));
    auto renaming = util::fs::on_blocking_pool<std::error_code>(
        [from = absolute, to = target.value()] { return rename_no_replace(from, to); },
        std::make_error_code(std::errc::io_error));
    const std::error_code error = co_await std::move(renaming);
    if (error)
        co_return Err(ResetError::internal_with_context(drav_error_set::StringError{error.message()},
                                                        "Failed renaming file"));
    co_return ResetResult<void>();
}

// The permit is moved into the body at once, so that a frame destroyed unfinished (the process
// ending mid-call) gives it back before `stats`, which may own its semaphore last, goes.
rt::Task<void> file_task(ResetFileWorkItem item, StatsRef stats, std::shared_ptr<Failures> failures,
                         rt::Semaphore::Permit permit) {
    rt::Semaphore::Permit held = std::move(permit);
    stats->files_inflight.fetch_add(1);
    std::optional<ResetResult<void>> outcome;
    try {
        auto realizing = reset_file_realize(std::move(item), stats);
        outcome.emplace(co_await std::move(realizing));
    } catch (const std::exception& e) {
        failures->record(ResetError::internal_with_context(drav_error_set::StringError{e.what()}, "File task failed"));
    }
    if (outcome && !*outcome) failures->record(std::move(*outcome).error());
    stats->files_inflight.fetch_sub(1);
    held.release();
}

}  // namespace

ResetTask<void> reset_file_consume(rt::Receiver<ResetFileWorkItem> receiver, StatsRef stats) {
    std::size_t budget = stats->file_inflight.available_permits();
    auto failures = std::make_shared<Failures>();
    std::optional<ResetError> result;
    while (!result) {
        auto receiving = receiver.recv();
        std::optional<ResetFileWorkItem> item = co_await std::move(receiving);
        if (!item) break;
        const std::int64_t backlog = stats->queued.fetch_sub(1, std::memory_order_relaxed) - 1;
        const std::size_t desired =
            std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(backlog, 0)) + kExtraFileTasks,
                                  kMaxFileTasks);
        if (desired > budget) {
            stats->file_inflight.add_permits(desired - budget);
            budget = desired;
        }
        auto acquiring = stats->file_inflight.acquire();
        std::optional<rt::Semaphore::Permit> permit = co_await std::move(acquiring);
        if (!permit) break;
        // Detached: the consumer waits for every permit to come back instead of joining each.
        auto handle = rt::runtime()->spawn(
            rt::ObservedTask<void>(file_task(std::move(*item), stats, failures, std::move(*permit))));
        (void)handle;
        result = failures->take();
    }
    receiver.close();
    auto draining = stats->file_inflight.acquire(budget);
    auto drained = co_await std::move(draining);
    if (drained) drained->release();
    if (!result) result = failures->take();
    if (result) co_return Err(std::move(*result));
    co_return ResetResult<void>();
}

}  // namespace drav_revision::reset
