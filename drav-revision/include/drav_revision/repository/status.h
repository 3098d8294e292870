#pragma once
// Repository status: where a working copy stands (revision record, kind 151), optionally the
// size of its tree (kind 153), the changed paths of its staged state and of its working tree
// (kind 152, one per path) and the count of those changes (kind 154). With the flags that ask
// for it, status also clears stale dirty marks, keeps what a working-tree scan found as the
// new staged state, or drops the staged state first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "drav.h"
#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/change/node_change.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::repository::status {

namespace kinds = drav_base::error;

using StatusError = drav_error_set::ErrorSet<
    kinds::NodeNotFound, kinds::LinkNotFound, kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound,
    kinds::WriteRequired, kinds::Oversized, kinds::InvalidArguments, kinds::InvalidPath, kinds::InvalidNodeHierarchy,
    kinds::AddressNotFound, kinds::PayloadNotFound, kinds::AlreadyLinked, kinds::LayerNotFound, kinds::Disconnected,
    kinds::SlowDown, kinds::NotAuthorized, kinds::NotAuthenticated, kinds::Maintenance, kinds::NoRemote,
    kinds::NotSupported, kinds::BranchAdvanced, kinds::BranchAlreadyExists, kinds::BranchNotFound, kinds::Conflict,
    kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::IdenticalMetadata,
    kinds::LinkPathNotFound, kinds::LocalModifications, kinds::LockNotFound, kinds::LockNotOwned,
    kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink, kinds::NotConnected, kinds::NothingStaged,
    kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound, kinds::TokenNotFound,
    kinds::MissingIdentity>;

template <class T>
using StatusResult = drav_base::Result<T, StatusError>;
template <class T>
using StatusTask = drav_base::runtime::Task<StatusResult<T>>;

struct StatusFlags {
    bool staged = false;         // report the staged changes
    bool scan = false;           // scan the working tree, keep the dirty marks it finds
    bool check_dirty = false;    // verify dirty changes against the files, clear stale marks
    bool reset = false;          // drop the staged state first
    bool sync_point = false;     // search the last revision merged in from the parent branch
    bool revision_only = false;  // stop after the revision record (and the count)
    bool count = false;          // count directories and files under the paths
};

// `paths` empty or absent: the whole repository.
StatusTask<void> status(std::shared_ptr<RepositoryContext> repository, std::optional<std::vector<util::path::RelativePath>> paths,
                        StatusFlags flags);

// The counters of the changes a status run reports as changed; read once for the summary.
struct StatusSummaryStats {
    std::atomic<std::uint64_t> added{0};
    std::atomic<std::uint64_t> deleted{0};
    std::atomic<std::uint64_t> modified{0};
    std::atomic<std::uint64_t> moved{0};
    std::atomic<std::uint64_t> copied{0};

    void count(change::FileAction action);
    DravRepositoryStatusSummaryEventData event_data() const;
};

// The record of one reported change; `size` as the reporting step found it (0 when none).
DravRepositoryStatusFileEventData file_event_data(const change::NodeChange& change, std::uint64_t size);

// ---- size count ----------------------------------------------------------------------------

struct CountRoot {
    std::shared_ptr<state::State> state;
    state::RepositoryRef repository;
    util::path::RelativePath path;  // as reported to the filter
    std::uint32_t node = 0;
};

struct CountTotals {
    std::uint64_t directories = 0;
    std::uint64_t files = 0;
};

// The counts of a path itself and the subtree to walk below it, if any.
StatusTask<std::pair<CountTotals, std::optional<CountRoot>>> count_at_path_root(std::shared_ptr<state::State> state,
                                                                                state::RepositoryRef repository,
                                                                                util::path::RelativePath lookup,
                                                                                util::path::RelativePath report);
// Walks the roots with a pool of workers (one per processor, at most 128).
StatusTask<CountTotals> count_subtrees(std::vector<CountRoot> roots);
// The number of count workers for a processor count.
std::size_t count_worker_number(std::uint64_t processors);

}  // namespace drav_revision::repository::status

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::repository::status::StatusError>
    : drav_revision::interface::CodesFor<
          drav_base::error::NotFound, drav_base::error::FileNotFound, drav_base::error::RevisionNotFound,
          drav_base::error::Oversized, drav_base::error::InvalidArguments, drav_base::error::InvalidPath,
          drav_base::error::AddressNotFound, drav_base::error::PayloadNotFound, drav_base::error::LayerNotFound,
          drav_base::error::Disconnected, drav_base::error::SlowDown> {};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryStatusRevisionEventData> {
    static constexpr std::string_view name = "DravRepositoryStatusRevisionEventData";
    static constexpr auto fields =
        std::make_tuple(field("branch_name", &DravRepositoryStatusRevisionEventData::branch_name),
                        field("revision_number", &DravRepositoryStatusRevisionEventData::revision_number),
                        field("revision_local_number", &DravRepositoryStatusRevisionEventData::revision_local_number),
                        field("revision_remote_number", &DravRepositoryStatusRevisionEventData::revision_remote_number),
                        field("is_local_ahead", &DravRepositoryStatusRevisionEventData::is_local_ahead),
                        field("is_remote_ahead", &DravRepositoryStatusRevisionEventData::is_remote_ahead),
                        field("remote_available", &DravRepositoryStatusRevisionEventData::remote_available),
                        field("remote_authorized", &DravRepositoryStatusRevisionEventData::remote_authorized),
                        field("remote_branch_exist", &DravRepositoryStatusRevisionEventData::remote_branch_exist));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryStatusSwitchEventData> {
    static constexpr std::string_view name = "DravRepositoryStatusSwitchEventData";
    static constexpr auto fields =
        std::make_tuple(field("branch_name", &DravRepositoryStatusSwitchEventData::branch_name));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryStatusMergeEventData> {
    static constexpr std::string_view name = "DravRepositoryStatusMergeEventData";
    static constexpr auto fields =
        std::make_tuple(field("branch_name", &DravRepositoryStatusMergeEventData::branch_name),
                        field("kind", &DravRepositoryStatusMergeEventData::kind));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryStatusFileEventData> {
    static constexpr std::string_view name = "DravRepositoryStatusFileEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravRepositoryStatusFileEventData::path),
                                                   field("size", &DravRepositoryStatusFileEventData::size),
                                                   field("action", &DravRepositoryStatusFileEventData::action),
                                                   field("from_path", &DravRepositoryStatusFileEventData::from_path));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryStatusCountEventData> {
    static constexpr std::string_view name = "DravRepositoryStatusCountEventData";
    static constexpr auto fields = std::make_tuple(field("directories", &DravRepositoryStatusCountEventData::directories),
                                                   field("files", &DravRepositoryStatusCountEventData::files));
};

template <>
struct drav_revision::interface::RecordFields<DravRepositoryStatusSummaryEventData> {
    static constexpr std::string_view name = "DravRepositoryStatusSummaryEventData";
    static constexpr auto fields = std::make_tuple(field("added", &DravRepositoryStatusSummaryEventData::added),
                                                   field("deleted", &DravRepositoryStatusSummaryEventData::deleted),
                                                   field("modified", &DravRepositoryStatusSummaryEventData::modified),
                                                   field("moved", &DravRepositoryStatusSummaryEventData::moved),
                                                   field("copied", &DravRepositoryStatusSummaryEventData::copied));
};
