/*
 * Gives the dependency operations one error type for their results and tells the event relay how
 * to turn such an error into a number and a text. The alias fixes which kinds an operation may
 * return, and the specialization at the end reads the same object back, testing it kind by kind
 * for the code and taking its inner text as the message.
 */
#pragma once
// The error set of the file dependency operations: every base kind, then the internal error.
// Error events carry 101 for FileNotFound, 103 for Disconnected and -1 for the rest.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/relay/event_dispatcher.h"

namespace drav_revision::dependency {

namespace kinds = drav_base::error;

using DependencyError = drav_error_set::ErrorSet<
    kinds::FileNotFound, kinds::InvalidArguments, kinds::NodeNotFound, kinds::LinkNotFound, kinds::NotFound,
    kinds::WriteRequired, kinds::Oversized, kinds::InvalidPath, kinds::AddressNotFound, kinds::PayloadNotFound,
    kinds::Disconnected, kinds::InvalidNodeHierarchy, kinds::Maintenance, kinds::NoRemote, kinds::NotAuthenticated,
    kinds::NotAuthorized, kinds::NotConnected, kinds::NotSupported, kinds::RevisionNotFound, kinds::SlowDown,
    kinds::AlreadyLinked, kinds::BranchAdvanced, kinds::BranchAlreadyExists, kinds::BranchNotFound, kinds::Conflict,
    kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::IdenticalMetadata,
    kinds::LayerNotFound, kinds::LinkPathNotFound, kinds::LocalModifications, kinds::LockNotFound,
    kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink, kinds::NothingStaged,
    kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound, kinds::TokenNotFound,
    kinds::MissingIdentity>;

}  // namespace drav_revision::dependency

template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::dependency::DependencyError> {
  // Kinds without a test of their own fall through both checks: NodeNotFound gives -1, and so does
  // NotConnected, though it sounds close to Disconnected.
  static std::int32_t code(const drav_revision::dependency::DependencyError &error) {
    namespace k = drav_base::error;
    if (error.get<k::FileNotFound>()) return 101;
    if (error.get<k::Disconnected>()) return 103;
    return -1;
  }
  // Does not depend on the kind, so errors that share the code -1 can still differ in their text.
  static std::string text(const drav_revision::dependency::DependencyError &error) { return error.inner(); }
};
