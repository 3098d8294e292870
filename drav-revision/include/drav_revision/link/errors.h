/*
 * Defines the error type shared by the link operations through LinkResult and LinkTask, and maps
 * its kinds to the codes of their error events. The mapping is a chain of tests that ends in a
 * general code, so several kinds can share one number while the text still comes from the error
 * itself.
 */
#pragma once
// The error set of the link operations: every base kind, then the internal error, with the
// codes their error events carry.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/relay/event_dispatcher.h"

namespace drav_revision::link {

namespace kinds = drav_base::error;

using LinkError = drav_error_set::ErrorSet<
    kinds::NodeNotFound, kinds::LinkNotFound, kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound,
    kinds::BranchNotFound, kinds::WriteRequired, kinds::Oversized, kinds::InvalidPath, kinds::InvalidNodeHierarchy,
    kinds::AddressNotFound, kinds::PayloadNotFound, kinds::Disconnected, kinds::NothingStaged, kinds::BranchAdvanced,
    kinds::Conflict, kinds::InvalidArguments, kinds::AlreadyLinked, kinds::LayerNotFound, kinds::SlowDown,
    kinds::NotAuthorized, kinds::NotAuthenticated, kinds::Maintenance, kinds::NoRemote, kinds::NotSupported,
    kinds::LinkPathNotFound, kinds::NotALink, kinds::NotALayer, kinds::BranchAlreadyExists, kinds::DeleteCurrent,
    kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::IdenticalMetadata,
    kinds::LocalModifications, kinds::LockNotFound, kinds::LockNotOwned, kinds::MaxHistorySearchDepth,
    kinds::NotConnected, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

}  // namespace drav_revision::link

template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::link::LinkError> {
  static std::int32_t code(const drav_revision::link::LinkError &error) {
    namespace k = drav_base::error;
    // The tests run from top to bottom and the first match returns. A LinkNotFound, for example,
    // fails the seven tests up to Disconnected and then gives 101.
    if (error.get<k::InvalidPath>() || error.get<k::InvalidArguments>()) return 1;
    if (error.get<k::AddressNotFound>()) return 2;
    if (error.get<k::FileNotFound>()) return 3;
    if (error.get<k::PayloadNotFound>()) return 4;
    if (error.get<k::SlowDown>()) return 5;
    if (error.get<k::Oversized>()) return 26;
    if (error.get<k::Disconnected>()) return 103;
    // These lookup failures share one code. FileNotFound, AddressNotFound and PayloadNotFound have
    // returned their own codes above.
    if (error.get<k::LinkNotFound>() || error.get<k::NotFound>() || error.get<k::RevisionNotFound>() ||
        error.get<k::BranchNotFound>() || error.get<k::LayerNotFound>() || error.get<k::LinkPathNotFound>())
      return 101;
    // Kinds without a test, such as Conflict or NotAuthorized, end here, as does the internal
    // error. A kind added to LinkError also gives -1 until it gets a test above.
    return -1;
  }
  static std::string text(const drav_revision::link::LinkError &error) { return error.inner(); }
};
