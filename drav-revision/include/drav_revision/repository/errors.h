#pragma once
// The error sets of repositories: `RepositoryError`, of opening a repository and of the
// operations built on an open one, and `CreateError`, of creating one. Both admit every base
// kind (a forwarded kind keeps its identity); they differ in their order and in which kinds
// carry an event code.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"

namespace drav_revision::repository {

namespace kinds = drav_base::error;

using RepositoryError = drav_error_set::ErrorSet<
    kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::NodeNotFound, kinds::LinkNotFound,
    kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound, kinds::BranchNotFound,
    kinds::BranchAlreadyExists, kinds::WriteRequired, kinds::Oversized, kinds::InvalidPath,
    kinds::InvalidNodeHierarchy, kinds::InvalidArguments, kinds::AddressNotFound, kinds::PayloadNotFound,
    kinds::AlreadyLinked, kinds::LayerNotFound, kinds::Disconnected, kinds::SlowDown, kinds::NotAuthorized,
    kinds::NotAuthenticated, kinds::Maintenance, kinds::NoRemote, kinds::NotSupported, kinds::SharedStoreNotFound,
    kinds::Conflict, kinds::NothingStaged, kinds::BranchAdvanced, kinds::LinkPathNotFound, kinds::NotALink,
    kinds::NotALayer, kinds::LockNotFound, kinds::LockNotOwned, kinds::TokenNotFound, kinds::IdenticalMetadata,
    kinds::LocalModifications, kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected,
    kinds::Divergent, kinds::MaxHistorySearchDepth, kinds::NotConnected, kinds::MissingIdentity>;

using CreateError = drav_error_set::ErrorSet<
    kinds::RepositoryAlreadyExists, kinds::InvalidPath, kinds::Disconnected, kinds::NoRemote,
    kinds::NotAuthenticated, kinds::NotAuthorized, kinds::Maintenance, kinds::NotFound, kinds::NotSupported,
    kinds::Oversized, kinds::SlowDown, kinds::AddressNotFound, kinds::AlreadyLinked, kinds::BranchAdvanced,
    kinds::BranchAlreadyExists, kinds::BranchNotFound, kinds::Conflict, kinds::DeleteCurrent, kinds::DeleteDefault,
    kinds::DeleteProtected, kinds::Divergent, kinds::FileNotFound, kinds::IdenticalMetadata, kinds::InvalidArguments,
    kinds::InvalidNodeHierarchy, kinds::LayerNotFound, kinds::LinkNotFound, kinds::LinkPathNotFound,
    kinds::LocalModifications, kinds::LockNotFound, kinds::LockNotOwned, kinds::MaxHistorySearchDepth,
    kinds::NodeNotFound, kinds::NotALayer, kinds::NotALink, kinds::NotConnected, kinds::NothingStaged,
    kinds::PayloadNotFound, kinds::RepositoryNotFound, kinds::RevisionNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::WriteRequired, kinds::MissingIdentity>;

}  // namespace drav_revision::repository

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::repository::RepositoryError>
    : drav_revision::interface::CodesFor<
          drav_base::error::RepositoryAlreadyExists, drav_base::error::RepositoryNotFound,
          drav_base::error::NodeNotFound, drav_base::error::LinkNotFound, drav_base::error::NotFound,
          drav_base::error::FileNotFound, drav_base::error::RevisionNotFound, drav_base::error::BranchNotFound,
          drav_base::error::BranchAlreadyExists, drav_base::error::Oversized, drav_base::error::InvalidPath,
          drav_base::error::InvalidArguments, drav_base::error::AddressNotFound, drav_base::error::PayloadNotFound,
          drav_base::error::LayerNotFound, drav_base::error::Disconnected, drav_base::error::SlowDown> {};

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::repository::CreateError>
    : drav_revision::interface::CodesFor<drav_base::error::RepositoryAlreadyExists, drav_base::error::InvalidPath,
                                         drav_base::error::Disconnected, drav_base::error::NotFound,
                                         drav_base::error::Oversized, drav_base::error::SlowDown> {};

#include "drav_storage/store_error.h"

namespace drav_revision::repository {

// A store failure as a repository error: a kind both know keeps its kind (with the message on
// its trace); anything else becomes an internal error with the message as its context.
RepositoryError from_store_error(const drav_storage::StoreError& error, std::string message,
                                 std::source_location where = std::source_location::current());

}  // namespace drav_revision::repository
