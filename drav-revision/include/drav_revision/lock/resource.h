#pragma once
// What the remote lock service locks: resources, each one file (its repository-relative path
// text) on one branch, with the BLAKE3 hash of the path text; the lock records the service
// returns; the one order (by path bytes) in which lock operations report them; and the error
// sets of the lock operations.
#include <string_view>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_transport/types.h"

namespace drav_revision::lock {

using LockResource = drav_transport::types::LockResource;
using LockData = drav_transport::types::LockData;

// The resource of a path on a branch. Nothing folds case or normalises the text: paths that
// differ only in letter case are different resources.
LockResource assemble_resource_for_path(std::string_view path, const drav_base::Context& branch);

// Equal resources name the same file on the same branch.
bool same_resource(const LockResource& a, const LockResource& b);

// Path order: by the description's bytes as unsigned values, shorter first on a shared
// prefix; stable, so equal paths keep their order.
void sort_by_path(std::vector<LockData>& locks);
void sort_by_path(std::vector<LockResource>& resources);

namespace k = drav_base::error;

// The error set of acquiring, releasing and status: every base kind, then Internal. Every
// variant reports code -1.
using LockError =
    drav_error_set::ErrorSet<k::Disconnected, k::InvalidArguments, k::SlowDown, k::NotAuthorized,
                             k::NotAuthenticated, k::Maintenance, k::NotFound, k::NoRemote, k::NotSupported,
                             k::AddressNotFound, k::InvalidNodeHierarchy, k::InvalidPath, k::LinkNotFound,
                             k::NodeNotFound, k::NotConnected, k::Oversized, k::PayloadNotFound,
                             k::RevisionNotFound, k::WriteRequired, k::AlreadyLinked, k::BranchAdvanced,
                             k::BranchAlreadyExists, k::BranchNotFound, k::Conflict, k::DeleteCurrent,
                             k::DeleteDefault, k::DeleteProtected, k::Divergent, k::FileNotFound,
                             k::IdenticalMetadata, k::LayerNotFound, k::LinkPathNotFound, k::LocalModifications,
                             k::LockNotFound, k::LockNotOwned, k::MaxHistorySearchDepth, k::NotALayer,
                             k::NotALink, k::NothingStaged, k::RepositoryAlreadyExists, k::RepositoryNotFound,
                             k::SharedStoreNotFound, k::TokenNotFound, k::MissingIdentity>;
using AcquireError = LockError;
using ReleaseError = LockError;
using StatusError = LockError;

// The error set of the lock query: these kinds keep their variant, anything else is Internal.
using QueryError =
    drav_error_set::ErrorSet<k::Disconnected, k::InvalidArguments, k::SlowDown, k::NotAuthorized,
                             k::NotAuthenticated, k::Maintenance, k::NotFound, k::NoRemote, k::NotSupported,
                             k::InvalidPath, k::Oversized>;

}  // namespace drav_revision::lock
