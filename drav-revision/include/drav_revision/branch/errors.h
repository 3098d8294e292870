#pragma once
// The error sets of the branch records and the branch calls, and the codes their error events
// carry:
//   BranchError  every branch record operation (records, metadata, server records, resolution,
//                create, delete, protection); every base kind keeps its variant
//   CreateError  the branch create call and the layer branch create
//   InfoError    the branch info call
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"

namespace drav_revision::branch {

namespace kinds = drav_base::error;

using BranchError = drav_error_set::ErrorSet<
    kinds::BranchNotFound, kinds::BranchAlreadyExists, kinds::DeleteProtected, kinds::DeleteCurrent,
    kinds::DeleteDefault, kinds::Divergent, kinds::MaxHistorySearchDepth, kinds::NodeNotFound, kinds::LinkNotFound,
    kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound, kinds::LayerNotFound, kinds::WriteRequired,
    kinds::Oversized, kinds::InvalidPath, kinds::InvalidArguments, kinds::InvalidNodeHierarchy,
    kinds::AddressNotFound, kinds::PayloadNotFound, kinds::Disconnected, kinds::SlowDown, kinds::NotAuthorized,
    kinds::NotAuthenticated, kinds::Maintenance, kinds::NoRemote, kinds::NotSupported, kinds::NotConnected,
    kinds::AlreadyLinked, kinds::BranchAdvanced, kinds::Conflict, kinds::IdenticalMetadata, kinds::LinkPathNotFound,
    kinds::LocalModifications, kinds::LockNotFound, kinds::LockNotOwned, kinds::NotALayer, kinds::NotALink,
    kinds::NothingStaged, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

// The same kinds as BranchError in another order: a set of its own with its own codes.
using CreateError = drav_error_set::ErrorSet<
    kinds::NotFound, kinds::RevisionNotFound, kinds::BranchNotFound, kinds::LayerNotFound, kinds::BranchAlreadyExists,
    kinds::Disconnected, kinds::FileNotFound, kinds::InvalidPath, kinds::InvalidArguments, kinds::AddressNotFound,
    kinds::PayloadNotFound, kinds::SlowDown, kinds::Oversized, kinds::NodeNotFound, kinds::LinkNotFound,
    kinds::WriteRequired, kinds::InvalidNodeHierarchy, kinds::AlreadyLinked, kinds::NoRemote,
    kinds::NotAuthenticated, kinds::NotAuthorized, kinds::NotSupported, kinds::Maintenance, kinds::BranchAdvanced,
    kinds::Conflict, kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent,
    kinds::IdenticalMetadata, kinds::LinkPathNotFound, kinds::LocalModifications, kinds::LockNotFound,
    kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink, kinds::NotConnected,
    kinds::NothingStaged, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

// NotFound first: only it carries a code (101).
using InfoError = drav_error_set::ErrorSet<
    kinds::NotFound, kinds::BranchNotFound, kinds::BranchAlreadyExists, kinds::DeleteProtected, kinds::DeleteCurrent,
    kinds::DeleteDefault, kinds::Divergent, kinds::MaxHistorySearchDepth, kinds::NodeNotFound, kinds::LinkNotFound,
    kinds::FileNotFound, kinds::RevisionNotFound, kinds::LayerNotFound, kinds::WriteRequired, kinds::Oversized,
    kinds::InvalidPath, kinds::InvalidArguments, kinds::InvalidNodeHierarchy, kinds::AddressNotFound,
    kinds::PayloadNotFound, kinds::Disconnected, kinds::SlowDown, kinds::NotAuthorized, kinds::NotAuthenticated,
    kinds::Maintenance, kinds::NoRemote, kinds::NotSupported, kinds::NotConnected, kinds::AlreadyLinked,
    kinds::BranchAdvanced, kinds::Conflict, kinds::IdenticalMetadata, kinds::LinkPathNotFound,
    kinds::LocalModifications, kinds::LockNotFound, kinds::LockNotOwned, kinds::NotALayer, kinds::NotALink,
    kinds::NothingStaged, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

}  // namespace drav_revision::branch

// BranchError: the shared codes, and Divergent as 1.
template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::branch::BranchError> {
  static std::int32_t code(const drav_revision::branch::BranchError &error) {
    if (error.get<drav_base::error::Divergent>()) return 1;
    return std::visit(
        [](const auto &traced) -> std::int32_t {
          using Kind = std::decay_t<decltype(traced.inner)>;
          if constexpr (std::is_same_v<Kind, drav_error_set::Internal> ||
                        std::is_same_v<Kind, drav_base::error::RepositoryNotFound> ||
                        std::is_same_v<Kind, drav_base::error::RepositoryAlreadyExists>) {
            return -1;
          } else {
            return drav_revision::interface::base_kind_code<Kind>();
          }
        },
        error.matched());
  }
  static std::string text(const drav_revision::branch::BranchError &error) { return error.inner(); }
};

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::branch::CreateError>
    : drav_revision::interface::CodesFor<
          drav_base::error::NotFound, drav_base::error::RevisionNotFound, drav_base::error::BranchNotFound,
          drav_base::error::LayerNotFound, drav_base::error::BranchAlreadyExists, drav_base::error::Disconnected,
          drav_base::error::FileNotFound, drav_base::error::InvalidPath, drav_base::error::InvalidArguments,
          drav_base::error::AddressNotFound, drav_base::error::PayloadNotFound, drav_base::error::SlowDown,
          drav_base::error::Oversized> {};

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::branch::InfoError>
    : drav_revision::interface::CodesFor<drav_base::error::NotFound> {};
