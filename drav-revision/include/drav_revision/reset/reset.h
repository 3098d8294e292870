#pragma once
// File reset: paths of the working copy put back to a selected state, on disk and in the
// staged state. The walk decides per path and node what has to happen and queues each file
// on a bounded channel; one consumer task restores the queued files, many at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_base/error/kinds.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/semaphore.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::reset {

namespace kinds = drav_base::error;
using node::Node;
using state::State;
using util::path::RelativePath;

// Every base kind but InvalidAddress, then the internal error.
using ResetError = drav_error_set::ErrorSet<
    kinds::InvalidArguments, kinds::InvalidPath, kinds::RevisionNotFound, kinds::BranchNotFound,
    kinds::AddressNotFound, kinds::InvalidNodeHierarchy, kinds::LinkNotFound, kinds::NodeNotFound, kinds::NotFound,
    kinds::Oversized, kinds::WriteRequired, kinds::Disconnected, kinds::Maintenance, kinds::NoRemote,
    kinds::NotAuthenticated, kinds::NotAuthorized, kinds::NotConnected, kinds::NotSupported, kinds::PayloadNotFound,
    kinds::SlowDown, kinds::AlreadyLinked, kinds::BranchAdvanced, kinds::BranchAlreadyExists, kinds::Conflict,
    kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::FileNotFound,
    kinds::IdenticalMetadata, kinds::LayerNotFound, kinds::LinkPathNotFound, kinds::LocalModifications,
    kinds::LockNotFound, kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink,
    kinds::NothingStaged, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;
template <class T>
using ResetResult = drav_base::Result<T, ResetError>;
template <class T>
using ResetTask = drav_base::runtime::Task<ResetResult<T>>;

// The counters of one reset and the consumer's limit of concurrent file tasks.
struct ResetStats {
    drav_base::runtime::Semaphore file_inflight{100};
    std::atomic<std::uint64_t> directories_reset{0};
    std::atomic<std::uint64_t> purged{0};
    std::atomic<std::uint64_t> files_reset{0};
    std::atomic<std::uint64_t> removed{0};
    std::atomic<std::uint64_t> files_inflight{0};
    std::atomic<std::uint64_t> walk_inflight{0};
    // Work items sent and not yet received: the backlog the consumer sizes its limit by.
    std::atomic<std::int64_t> queued{0};
};
using StatsRef = std::shared_ptr<ResetStats>;

// directories reset, purged, files reset, removed: each read on its own.
DravFileResetCountData count_data(const ResetStats& stats);

struct ResetFileWorkItem {
    std::string name;  // the last component as the walk spelled it
    repository::RepositoryRef repository;
    std::shared_ptr<State> target;
    RelativePath path;
    Node node;
    std::uint32_t index = 0;
};

inline constexpr std::size_t kResetChannelCapacity = 200000;

struct ResetContext {
    repository::RepositoryRef repository;
    std::shared_ptr<State> target;
    std::shared_ptr<State> staged;
    StatsRef stats;
    drav_base::runtime::Sender<ResetFileWorkItem> files;
    bool purge = false;
    // Whether `target` is the working copy's current revision: only then does a node index
    // name the same node in the staged state.
    bool target_is_current = false;

    ResetContext clone() const {
        return ResetContext{repository, target, staged, stats, files, purge, target_is_current};
    }
};

// Kind 101.
void send_file_reset_event(std::string_view path, std::uint32_t action, std::optional<std::string_view> previous);

ResetTask<void> reset_walk_path(ResetContext context, RelativePath path);
ResetTask<void> reset_walk_directory(ResetContext context, RelativePath path, Node node, std::uint32_t index);
// `on_disk`: the name the node's entry has on disk when the user renamed it there in letter case
// only; the reset gives the entry back its stored name.
ResetTask<void> reset_walk_node(std::string name, ResetContext context, RelativePath path, Node node,
                                std::uint32_t index, std::optional<std::string> on_disk = std::nullopt);
ResetTask<void> reset_file_consume(drav_base::runtime::Receiver<ResetFileWorkItem> receiver, StatsRef stats);

// The operations behind drav_file_reset and drav_file_reset_to_last_merged.
ResetTask<void> reset(repository::RepositoryRef repository, std::vector<std::string> paths, std::string revision,
                      bool purge);
ResetTask<void> reset_to_last_merged(repository::RepositoryRef repository, std::vector<std::string> paths,
                                     std::string branch, bool purge);

}  // namespace drav_revision::reset

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::reset::ResetError>
    : CodesFor<drav_base::error::InvalidArguments, drav_base::error::InvalidPath, drav_base::error::RevisionNotFound,
               drav_base::error::BranchNotFound, drav_base::error::NotFound> {};

template <>
struct drav_revision::interface::RecordFields<DravFileResetEventData> {
    static constexpr std::string_view name = "DravFileResetEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravFileResetEventData::path),
                                                   field("action", &DravFileResetEventData::action),
                                                   field("previous_path", &DravFileResetEventData::previous_path));
};

template <>
struct drav_revision::interface::RecordFields<DravFileResetCountData> {
    static constexpr std::string_view name = "DravFileResetCountData";
    static constexpr auto fields =
        std::make_tuple(field("directories_reset", &DravFileResetCountData::directories_reset),
                        field("directories_deleted", &DravFileResetCountData::directories_deleted),
                        field("files_reset", &DravFileResetCountData::files_reset),
                        field("files_deleted", &DravFileResetCountData::files_deleted));
};

template <>
struct drav_revision::interface::RecordFields<DravFileResetStartEventData> {
    static constexpr std::string_view name = "DravFileResetStartEventData";
    static constexpr auto fields = std::make_tuple(field("paths", &DravFileResetStartEventData::paths));
};
