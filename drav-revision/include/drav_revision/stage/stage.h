#pragma once
// Staging: building the staged state of a working copy, the tree the next commit records.
// The primitives every staging operation shares: the options, the counters with their event
// record, staging one prepared node at a path, staging a node's subtree for deletion and
// marking a staged node dirty.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/link/tracker.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::stage {

namespace kinds = drav_base::error;
using node::Node;
using node::NodeFlags;
using state::RepositoryRef;
using state::State;
using util::path::RelativePath;

// Every base kind but InvalidAddress, then the internal error.
using StageError = drav_error_set::ErrorSet<
    kinds::NodeNotFound, kinds::LinkNotFound, kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound,
    kinds::BranchNotFound, kinds::BranchAlreadyExists, kinds::WriteRequired, kinds::Oversized, kinds::InvalidPath,
    kinds::InvalidNodeHierarchy, kinds::AddressNotFound, kinds::PayloadNotFound, kinds::Disconnected,
    kinds::NotConnected, kinds::NothingStaged, kinds::BranchAdvanced, kinds::Conflict, kinds::InvalidArguments,
    kinds::AlreadyLinked, kinds::LayerNotFound, kinds::SlowDown, kinds::NotAuthorized, kinds::NotAuthenticated,
    kinds::Maintenance, kinds::NoRemote, kinds::NotSupported, kinds::LinkPathNotFound, kinds::NotALink,
    kinds::NotALayer, kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent,
    kinds::LocalModifications, kinds::MaxHistorySearchDepth, kinds::IdenticalMetadata, kinds::LockNotFound,
    kinds::LockNotOwned, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

template <class T>
using StageResult = drav_base::Result<T, StageError>;
template <class T>
using StageTask = drav_base::runtime::Task<StageResult<T>>;

// What to do when a name on disk and the staged node's name differ only in letter case.
enum class StageCaseChange : std::uint32_t { Error = 0, Keep = 1, Rename = 2 };

struct StageOptions {
    StageCaseChange case_change = StageCaseChange::Error;
    NodeFlags node_flags;                       // added to every node the operation stages
    std::optional<drav_base::Context> file_id;  // identity of a file node the operation creates
    bool no_children = false;                   // a directory path stages its node only
    bool scan = false;
    // The links a file stage call crosses; the walk stages into the linked states it holds.
    std::shared_ptr<link::LinkTracker> link_tracker;
    // Repository-relative directories a walk leaves alone: the layers mounted below a staged
    // path, whose content belongs to the layers' own states.
    std::shared_ptr<const std::vector<std::string>> excluded_directories;
};

// The counters of one staging operation, shared by its tasks.
struct StageCounts {
    enum Index : std::size_t {
        directories_modified, directories_added, directories_deleted, directories_moved, directories_copied,
        files_modified, files_added, files_deleted, files_moved, files_copied,
        links_modified, links_added, links_deleted, directories_visited, files_visited, count_
    };
    std::array<std::atomic<std::uint64_t>, count_> values{};

    void add(Index i) { values[i].fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t get(Index i) const { return values[i].load(std::memory_order_relaxed); }
    // Counters 0-3 and 5-8 and their sum (kinds 104 and 105).
    DravFileStageCountData event_data() const;
};
using CountsRef = std::shared_ptr<StageCounts>;

// Kind 107 for one staged file.
void send_stage_file_event(std::optional<std::string_view> from_path, std::string_view path, std::uint32_t action);

// Puts a prepared node at `path` (whose parent exists in `state`), replacing or adding it.
// An invalid link when a filter excludes the path.
StageTask<state::NodeLink> stage_single_node(Node node, RepositoryRef repository, std::shared_ptr<State> state,
                                             RelativePath path, CountsRef counts, std::uint16_t filter_selection);
// Stages `node` and its subtree for deletion (children depth first, one at a time).
StageTask<void> stage_delete(RepositoryRef repository, std::shared_ptr<State> state, CountsRef counts,
                             std::uint32_t node, NodeFlags flags);
// Marks a staged node dirty unless the staging is a merge result.
StageTask<void> mark_staged_node_dirty(RepositoryRef repository, std::shared_ptr<State> state, std::uint32_t node,
                                       NodeFlags dirty_flags, NodeFlags staged_flags);

}  // namespace drav_revision::stage

template <>
struct drav_revision::interface::RecordFields<DravFileStageEventData> {
    static constexpr std::string_view name = "DravFileStageEventData";
    static constexpr auto fields = std::make_tuple(field("from_path", &DravFileStageEventData::from_path),
                                                   field("path", &DravFileStageEventData::path),
                                                   field("action", &DravFileStageEventData::action));
};

template <>
struct drav_revision::interface::RecordFields<DravFileStageCountData> {
    static constexpr std::string_view name = "DravFileStageCountData";
    static constexpr auto fields = std::make_tuple(field("total", &DravFileStageCountData::total));
};

template <>
struct drav_revision::interface::RecordFields<DravFileStageStartEventData> {
    static constexpr std::string_view name = "DravFileStageStartEventData";
    static constexpr auto fields = std::make_tuple(field("paths", &DravFileStageStartEventData::paths));
};

template <>
struct drav_revision::interface::RecordFields<DravFileStageStateEventData> {
    static constexpr std::string_view name = "DravFileStageStateEventData";
    static constexpr auto fields = std::make_tuple();
};
