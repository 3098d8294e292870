#pragma once
// Clone: a new working copy of a repository on its server. The repository is resolved by its
// name, created on disk, the revision chosen (a given one, else the latest of the default
// branch), the branch recorded locally and the revision's files written into the target.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"

namespace drav_revision::repository::clone {

namespace kinds = drav_base::error;

using CloneError = drav_error_set::ErrorSet<
    kinds::NodeNotFound, kinds::LinkNotFound, kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound,
    kinds::BranchNotFound, kinds::WriteRequired, kinds::Oversized, kinds::InvalidPath, kinds::InvalidNodeHierarchy,
    kinds::AddressNotFound, kinds::PayloadNotFound, kinds::Disconnected, kinds::SlowDown, kinds::NotAuthorized,
    kinds::NotAuthenticated, kinds::Maintenance, kinds::NoRemote, kinds::NotSupported, kinds::AlreadyLinked,
    kinds::LayerNotFound, kinds::InvalidArguments, kinds::BranchAdvanced, kinds::BranchAlreadyExists,
    kinds::Conflict, kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent,
    kinds::IdenticalMetadata, kinds::LinkPathNotFound, kinds::LocalModifications, kinds::LockNotFound,
    kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink, kinds::NothingStaged,
    kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound, kinds::TokenNotFound,
    kinds::NotConnected, kinds::MissingIdentity>;

struct CloneOptions {
    std::vector<std::string> root_files;
    std::vector<std::string> dependency_tags;
    std::uint32_t dependency_depth_limit = 0;
    bool bare = false;
    bool virtually = false;
    bool no_tracking = false;
    bool dependency_recursive = false;
};

struct CloneRequest {
    CloneOptions options;
    std::optional<std::string> revision;  // a revision specifier; none: the default branch's latest
    std::optional<std::string> layer;     // a layer repository to clone with it
    std::string url;
    std::string identity;                 // empty: the configured or cached one
    std::filesystem::path target;         // absolute
    std::optional<std::filesystem::path> view;
};

// Runs inside a call's execution context; sends events 132, 133 and 134.
drav_base::runtime::Task<drav_base::Result<void, CloneError>> clone(CloneRequest request);

}  // namespace drav_revision::repository::clone
