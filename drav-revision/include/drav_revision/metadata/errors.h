#pragma once
// The error sets of metadata:
//   MetadataError            the blob and its storage
//   MetadataErrors           file and revision metadata lookups and their get, list and clear
//   SetError                 the file and revision metadata set calls
//   BranchMetadataError      branch metadata and its calls
//   RepositoryMetadataError  repository metadata and its calls (the same set as the branch one)
// and the codes their error events carry.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"

namespace drav_revision::metadata {

namespace kinds = drav_base::error;

using MetadataError = drav_error_set::ErrorSet<
    kinds::InvalidArguments, kinds::FileNotFound, kinds::Oversized, kinds::NodeNotFound, kinds::LinkNotFound,
    kinds::NotFound, kinds::WriteRequired, kinds::InvalidPath, kinds::AddressNotFound, kinds::PayloadNotFound,
    kinds::Disconnected, kinds::SlowDown, kinds::Maintenance, kinds::NoRemote, kinds::NotAuthenticated,
    kinds::NotAuthorized, kinds::NotConnected, kinds::NotSupported>;

using MetadataErrors = drav_error_set::ErrorSet<
    kinds::InvalidArguments, kinds::FileNotFound, kinds::Oversized, kinds::NodeNotFound, kinds::LinkNotFound,
    kinds::NotFound, kinds::WriteRequired, kinds::InvalidPath, kinds::AddressNotFound, kinds::PayloadNotFound,
    kinds::Disconnected, kinds::InvalidNodeHierarchy, kinds::RevisionNotFound, kinds::Maintenance, kinds::NoRemote,
    kinds::NotAuthenticated, kinds::NotAuthorized, kinds::NotConnected, kinds::NotSupported, kinds::SlowDown,
    kinds::AlreadyLinked, kinds::BranchAdvanced, kinds::BranchAlreadyExists, kinds::BranchNotFound, kinds::Conflict,
    kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::IdenticalMetadata,
    kinds::LayerNotFound, kinds::LinkPathNotFound, kinds::LocalModifications, kinds::LockNotFound,
    kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink, kinds::NothingStaged,
    kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound, kinds::TokenNotFound,
    kinds::MissingIdentity>;

using SetError = drav_error_set::ErrorSet<kinds::InvalidArguments, kinds::NodeNotFound, kinds::LinkNotFound,
                                          kinds::NotFound, kinds::WriteRequired, kinds::Oversized,
                                          kinds::InvalidPath, kinds::AddressNotFound, kinds::PayloadNotFound,
                                          kinds::Disconnected>;

using BranchMetadataError =
    drav_error_set::ErrorSet<kinds::InvalidArguments, kinds::Disconnected, kinds::NodeNotFound, kinds::LinkNotFound,
                             kinds::NotFound, kinds::WriteRequired, kinds::Oversized, kinds::InvalidPath,
                             kinds::AddressNotFound, kinds::PayloadNotFound>;

using RepositoryMetadataError = BranchMetadataError;

}  // namespace drav_revision::metadata

// MetadataErrors reports a missing key or file as "not found" (101), unlike the shared table,
// where FileNotFound is 3.
template <>
struct drav_revision::relay::ErrorEventForm<drav_revision::metadata::MetadataErrors> {
  static std::int32_t code(const drav_revision::metadata::MetadataErrors &error) {
    namespace k = drav_base::error;
    if (error.get<k::FileNotFound>()) return 101;
    if (error.get<k::Oversized>()) return 26;
    if (error.get<k::Disconnected>()) return 103;
    return -1;
  }
  static std::string text(const drav_revision::metadata::MetadataErrors &error) { return error.inner(); }
};

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::metadata::SetError>
    : drav_revision::interface::CodesFor<drav_base::error::InvalidArguments, drav_base::error::Disconnected> {};

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::metadata::BranchMetadataError>
    : drav_revision::interface::CodesFor<drav_base::error::Disconnected> {};
