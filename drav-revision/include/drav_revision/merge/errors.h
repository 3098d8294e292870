#pragma once
// The error set of every merge operation (merge start, one repository's merge, linked merges,
// resolution, abort, restart, merge into, merge metadata, the branch diff call), with the
// codes its error events carry. Errors of other sets enter it by forwarding, which keeps a
// base kind and wraps anything else as Internal.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"

namespace drav_revision::merge {

namespace kinds = drav_base::error;

// The order fixes each kind's index.
using MergeError = drav_error_set::ErrorSet<
    kinds::NodeNotFound, kinds::LinkNotFound, kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound,
    kinds::BranchNotFound, kinds::WriteRequired, kinds::Oversized, kinds::InvalidPath, kinds::InvalidNodeHierarchy,
    kinds::AddressNotFound, kinds::PayloadNotFound, kinds::Disconnected, kinds::NothingStaged, kinds::BranchAdvanced,
    kinds::Conflict, kinds::InvalidArguments, kinds::AlreadyLinked, kinds::LayerNotFound, kinds::SlowDown,
    kinds::NotAuthorized, kinds::NotAuthenticated, kinds::Maintenance, kinds::NoRemote, kinds::NotSupported,
    kinds::LinkPathNotFound, kinds::NotALink, kinds::NotALayer, kinds::BranchAlreadyExists, kinds::NotConnected,
    kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::LocalModifications,
    kinds::MaxHistorySearchDepth, kinds::IdenticalMetadata, kinds::LockNotFound, kinds::LockNotOwned,
    kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound, kinds::TokenNotFound,
    kinds::MissingIdentity>;

}  // namespace drav_revision::merge

// The shared codes of the kinds below; every other kind, Internal included, is -1 (so the node
// and link lookups, which other sets report as 101, are -1 here).
template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::merge::MergeError>
    : drav_revision::interface::CodesFor<
          drav_base::error::NotFound, drav_base::error::FileNotFound, drav_base::error::RevisionNotFound,
          drav_base::error::BranchNotFound, drav_base::error::Oversized, drav_base::error::InvalidPath,
          drav_base::error::AddressNotFound, drav_base::error::PayloadNotFound, drav_base::error::Disconnected,
          drav_base::error::InvalidArguments, drav_base::error::LayerNotFound, drav_base::error::SlowDown> {};
