#pragma once
// Realizing states in the working directory: the change list between the state the working
// directory is at and a target state, checked against the disk so that no local change is
// lost, then applied: removals deepest first, then every added or modified path written from
// the store through a temporary file and renamed into place, with progress and per-path events.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_base/error/kinds.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/realize/filesystem_provider.h"

namespace drav_revision::fs {

namespace kinds = drav_base::error;
using change::FileAction;

// The error set of a working-copy sync: every base kind but InvalidAddress, then the internal
// error.
using SyncError = drav_error_set::ErrorSet<
    kinds::LocalModifications, kinds::InvalidArguments, kinds::InvalidPath, kinds::RevisionNotFound,
    kinds::BranchNotFound, kinds::AddressNotFound, kinds::InvalidNodeHierarchy, kinds::LinkNotFound,
    kinds::NodeNotFound, kinds::NotFound, kinds::Oversized, kinds::WriteRequired, kinds::Disconnected,
    kinds::Maintenance, kinds::NoRemote, kinds::NotAuthenticated, kinds::NotAuthorized, kinds::NotConnected,
    kinds::NotSupported, kinds::PayloadNotFound, kinds::SlowDown, kinds::AlreadyLinked, kinds::BranchAdvanced,
    kinds::BranchAlreadyExists, kinds::Conflict, kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected,
    kinds::Divergent, kinds::FileNotFound, kinds::IdenticalMetadata, kinds::LayerNotFound, kinds::LinkPathNotFound,
    kinds::LockNotFound, kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink,
    kinds::NothingStaged, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;
template <class T>
using SyncResult = drav_base::Result<T, SyncError>;
template <class T>
using SyncTask = drav_base::runtime::Task<SyncResult<T>>;

// The progress of one realization, shared by its tasks: the counters in the order of
// DravRevisionSyncProgressEventData, then `discovery_complete`.
using SyncProgress = interface::ProgressRecord;
enum ProgressCounter : std::size_t {
    files_written, files_total, deleted, deletes_total, files_merged, files_conflicted, bytes_written, bytes_total
};
inline void count(SyncProgress& progress, ProgressCounter counter, std::uint64_t n = 1) {
    progress.counters[counter].fetch_add(n, std::memory_order_relaxed);
}
using ProgressRef = std::shared_ptr<SyncProgress>;

// What a sync asks of realizing (the fields this module reads).
struct SyncOptions {
    std::vector<std::string> root_paths;
    std::vector<std::string> dependency_tags;
    std::uint32_t dependency_depth_limit = 0;
    std::uint16_t diff_flags = 2;
    bool keep_local_changes = false;
    bool comparison = false;
    bool working_directory = false;
    bool recursive_dependencies = false;
    // Given: the verification puts the paths it refuses for the user's work here instead of
    // reporting them, for a caller that names them together with refusals of its own.
    std::shared_ptr<std::vector<std::string>> local_work;
    // The user's edits the caller carries through as they stand (a merge's carried paths): a
    // folder renamed in case takes them along instead of being refused over them.
    std::vector<RelativePath> carried;
    // Given: awaited once the changes are checked against the disk and before the first is
    // applied, not when there is none or the disk is left alone; a caller that must be known
    // to be under way once the tree may hold part of the target records itself there. Its
    // failure ends the realization before any write.
    std::function<drav_base::runtime::Task<SyncResult<void>>()> before_writes;
};

// Sends a progress event (kind 178) at once and then every 100 ms until dropped.
using ProgressTicker = interface::ProgressReporter;

// Kind 177 for a change.
void send_sync_file_event(const NodeChange& change, std::uint64_t size, bool is_file);
void send_progress_event(const SyncProgress& progress);

// Brings the working directory in line with `changes`. `staged`, when given, records every
// realized change; `state_only` leaves the disk untouched; `merge` stages with the merge mark.
SyncTask<void> realize_changes(std::shared_ptr<State> staged, RepositoryRef context, OperationRef operation,
                               std::shared_ptr<const std::vector<NodeChange>> changes, ProgressRef progress,
                               bool state_only, bool merge);

// Writes one file node at `path` (parents made, executable bit set, counted). `previous`: the
// node the file at `path` held before, whose unchanged fragments may come from that file.
SyncTask<void> realize_file(OperationRef operation, RepositoryRef repository, RelativePath path, Node node,
                            ProgressRef progress, std::optional<Node> previous = std::nullopt);

// The changes that may still be applied without losing a local modification, sorted by path.
SyncTask<std::shared_ptr<const std::vector<NodeChange>>> verify_filesystem_for_changes(
    std::shared_ptr<const std::vector<NodeChange>> changes, RepositoryRef repository, OperationRef operation,
    std::shared_ptr<State> current, std::shared_ptr<const SyncOptions> options);

// The folders a merge keeps whole against a file the other side put at their path, which that
// file takes away with everything in them once the conflict is settled its way: the user's local
// changes to the files the current state holds there refuse the merge, as they would the
// deletion of the folder; files in no revision stay with the folder and do not.
SyncTask<void> verify_folders_kept_against_files(std::vector<RelativePath> folders, RepositoryRef repository,
                                                 OperationRef operation, std::shared_ptr<State> current,
                                                 std::shared_ptr<const SyncOptions> options);

// Tells the caller, in the error detail sent just before a refusal with LocalModifications,
// which paths hold the local work that refuses it (sorted, at most 20 named).
void report_local_modifications(std::vector<std::string> paths);

// Brings the working directory from `current` to `target`, counting into `progress` when one
// is given.
SyncTask<void> realize_state(RepositoryRef repository, OperationRef operation, std::shared_ptr<State> current,
                             std::shared_ptr<State> target, SyncOptions options, ProgressRef progress = nullptr);

}  // namespace drav_revision::fs

template <>
struct drav_revision::interface::RecordFields<DravRevisionSyncFileEventData> {
    static constexpr std::string_view name = "DravRevisionSyncFileEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravRevisionSyncFileEventData::path),
                                                   field("size", &DravRevisionSyncFileEventData::size),
                                                   field("action", &DravRevisionSyncFileEventData::action),
                                                   field("is_file", &DravRevisionSyncFileEventData::is_file));
};

