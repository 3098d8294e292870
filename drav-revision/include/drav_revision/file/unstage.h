#pragma once
// Unstaging: staged changes of the working copy taken back out of its staged state. Staged
// marks are cleared (a node stays dirty where it was dirty), a staged modification gets its
// committed content back, a file found unchanged on disk becomes clean, and staged additions
// of links leave the staged state. The working directory is never written.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
#include "drav_revision/repository/context.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::file::unstage {

namespace kinds = drav_base::error;

// Every base kind, then the internal error.
using UnstageError = drav_error_set::ErrorSet<
    kinds::InvalidArguments, kinds::InvalidPath, kinds::InvalidNodeHierarchy, kinds::LinkNotFound,
    kinds::NodeNotFound, kinds::NotFound, kinds::RevisionNotFound, kinds::WriteRequired, kinds::AddressNotFound,
    kinds::Oversized, kinds::Disconnected, kinds::Maintenance, kinds::NoRemote, kinds::NotAuthenticated,
    kinds::NotAuthorized, kinds::NotConnected, kinds::NotSupported, kinds::PayloadNotFound, kinds::SlowDown,
    kinds::AlreadyLinked, kinds::BranchAdvanced, kinds::BranchAlreadyExists, kinds::BranchNotFound, kinds::Conflict,
    kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::FileNotFound,
    kinds::IdenticalMetadata, kinds::LayerNotFound, kinds::LinkPathNotFound, kinds::LocalModifications,
    kinds::LockNotFound, kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink,
    kinds::NothingStaged, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

template <class T>
using UnstageResult = drav_base::Result<T, UnstageError>;
template <class T>
using UnstageTask = drav_base::runtime::Task<UnstageResult<T>>;

using RepositoryRef = std::shared_ptr<repository::RepositoryContext>;
using util::path::RelativePath;

struct UnstageOptions {
    bool single_node = false;  // a directory or link is unstaged alone, its subtree left alone
};

// The counters of one call: directories, reserved (always 0), files, links.
struct UnstageCounts {
    std::atomic<std::uint64_t> directories{0};
    std::atomic<std::uint64_t> reserved{0};
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> links{0};

    DravFileUnstageCountData event_data() const;
};

// Link nodes staged as additions that the walk took out of the link list, per repository id;
// unlinked from their parents and marked discarded once the walk is over.
class DiscardMap {
public:
    void add(const drav_base::Context& repository, std::uint32_t node);
    std::map<drav_base::Context, std::vector<std::uint32_t>> take();

private:
    std::mutex mutex_;
    std::map<drav_base::Context, std::vector<std::uint32_t>> nodes_;
};

// What every node of one call shares.
struct UnstageRun {
    RepositoryRef repository;
    std::shared_ptr<state::State> current;
    std::shared_ptr<state::State> staged;
    std::shared_ptr<DiscardMap> discard;
    std::shared_ptr<UnstageCounts> counts;
    UnstageOptions options;
    // The links the call crosses; a run inside a link works on the linked state tracked here.
    std::shared_ptr<link::LinkTracker> links;
    // Where this run's repository is mounted in the working copy (the root for the working
    // copy itself) and the node of `staged` there: paths are looked up below it.
    RelativePath base;
    std::uint32_t base_node = 0;
};

// User paths (absolute, or relative to the process's directory); a path outside the working
// copy is reported (kind 130) and skipped.
UnstageTask<void> unstage(RepositoryRef repository, std::vector<std::string> user_paths, UnstageOptions options);

// The node at `path` (named `name`), unstaged in the run's in-memory staged state.
UnstageTask<void> unstage_node(UnstageRun run, std::string name, RelativePath path);
// Every child of the directory node `directory` at `path`, one after the other.
UnstageTask<void> unstage_directory(UnstageRun run, std::uint32_t directory, RelativePath path);
// The staged marks cleared on every node below the staged-add directory `directory`.
UnstageTask<void> demote_subnodes_to_dirty(UnstageRun run, std::uint32_t directory);
// The discard step: each listed node unlinked from its parent's child chain and marked
// discarded.
UnstageTask<void> discard_nodes_for_repository(RepositoryRef repository, std::shared_ptr<state::State> state,
                                               std::vector<std::uint32_t> nodes);

}  // namespace drav_revision::file::unstage

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::file::unstage::UnstageError>
    : drav_revision::interface::CodesFor<drav_base::error::InvalidArguments, drav_base::error::InvalidPath> {};

template <>
struct drav_revision::interface::RecordFields<DravFileUnstagedNodeEventData> {
    static constexpr std::string_view name = "DravFileUnstagedNodeEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravFileUnstagedNodeEventData::path),
                                                   field("kind", &DravFileUnstagedNodeEventData::kind));
};

template <>
struct drav_revision::interface::RecordFields<DravFileUnstageCountData> {
    static constexpr std::string_view name = "DravFileUnstageCountData";
    static constexpr auto fields = std::make_tuple(field("total", &DravFileUnstageCountData::total));
};

template <>
struct drav_revision::interface::RecordFields<DravFileUnstageStartEventData> {
    static constexpr std::string_view name = "DravFileUnstageStartEventData";
    static constexpr auto fields = std::make_tuple(field("paths", &DravFileUnstageStartEventData::paths));
};

template <>
struct drav_revision::interface::RecordFields<DravFileUnstageAnchorEventData> {
    static constexpr std::string_view name = "DravFileUnstageAnchorEventData";
    static constexpr auto fields = std::make_tuple();
};
