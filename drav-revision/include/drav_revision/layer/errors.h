/*
 * Defines the error type that LayerResult and LayerTask carry, and tells the relay how to turn
 * such an error into the code and text of an error event. The alias comes first because the
 * ErrorEventForm specialization at the end takes LayerError as its template argument.
 */
#pragma once
// The error set of the layer operations: every base kind, then the internal error. Layer
// calls report every failure with the code -1.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/relay/event_dispatcher.h"

namespace drav_revision::layer {

namespace kinds = drav_base::error;

using LayerError = drav_error_set::ErrorSet<
    kinds::AlreadyLinked, kinds::LayerNotFound, kinds::LocalModifications, kinds::InvalidArguments,
    kinds::Disconnected, kinds::SlowDown, kinds::NotAuthorized, kinds::NotAuthenticated, kinds::Maintenance,
    kinds::NotFound, kinds::NoRemote, kinds::NotSupported, kinds::WriteRequired, kinds::AddressNotFound,
    kinds::BranchAdvanced, kinds::BranchAlreadyExists, kinds::BranchNotFound, kinds::Conflict, kinds::DeleteCurrent,
    kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::FileNotFound, kinds::IdenticalMetadata,
    kinds::InvalidNodeHierarchy, kinds::InvalidPath, kinds::LinkNotFound, kinds::LinkPathNotFound,
    kinds::LockNotFound, kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NodeNotFound, kinds::NotALayer,
    kinds::NotALink, kinds::NotConnected, kinds::NothingStaged, kinds::Oversized, kinds::PayloadNotFound,
    kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::RevisionNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

}  // namespace drav_revision::layer

// The language requires this specialization to be declared before any use that would instantiate
// ErrorEventForm for LayerError, so it sits beside the alias.
template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::layer::LayerError> {
  // The argument is ignored: LayerNotFound and InvalidPath both give -1 here, while the link form
  // gives 101 and 1, so only the text tells layer failures apart.
  static std::int32_t code(const drav_revision::layer::LayerError &) { return -1; }
  static std::string text(const drav_revision::layer::LayerError &error) { return error.inner(); }
};
