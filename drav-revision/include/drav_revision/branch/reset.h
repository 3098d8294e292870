#pragma once
// Moving a branch's local head to another revision of that branch. When the working copy is on
// the branch, its files and its current anchor follow the head; otherwise only the branch
// records change. Nothing is written to the server.
#include <cstdint>
#include <string>

#include "drav.h"
#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::branch::reset {

namespace kinds = drav_base::error;

// Every base kind; the order fixes each kind's index and sets this set apart from the others.
using ResetError = drav_error_set::ErrorSet<
    kinds::MaxHistorySearchDepth, kinds::Divergent, kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound,
    kinds::BranchNotFound, kinds::Oversized, kinds::InvalidPath, kinds::AddressNotFound, kinds::PayloadNotFound,
    kinds::Disconnected, kinds::SlowDown, kinds::InvalidArguments, kinds::NodeNotFound, kinds::LinkNotFound,
    kinds::WriteRequired, kinds::InvalidNodeHierarchy, kinds::NothingStaged, kinds::BranchAdvanced, kinds::Conflict,
    kinds::AlreadyLinked, kinds::LayerNotFound, kinds::NotAuthorized, kinds::NotAuthenticated, kinds::Maintenance,
    kinds::NoRemote, kinds::NotSupported, kinds::LinkPathNotFound, kinds::NotALink, kinds::NotALayer,
    kinds::BranchAlreadyExists, kinds::NotConnected, kinds::DeleteCurrent, kinds::DeleteDefault,
    kinds::DeleteProtected, kinds::LocalModifications, kinds::IdenticalMetadata, kinds::LockNotFound,
    kinds::LockNotOwned, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

// `branch` empty: the working copy's branch. Runs inside a call's execution context, holding
// the write token.
drav_base::runtime::Task<drav_base::Result<void, ResetError>> reset(repository::RepositoryRef repository,
                                                                     std::string branch, std::string revision);

}  // namespace drav_revision::branch::reset

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::branch::reset::ResetError>
    : drav_revision::interface::CodesFor<
          drav_base::error::NotFound, drav_base::error::FileNotFound, drav_base::error::RevisionNotFound,
          drav_base::error::BranchNotFound, drav_base::error::Oversized, drav_base::error::InvalidPath,
          drav_base::error::AddressNotFound, drav_base::error::PayloadNotFound, drav_base::error::Disconnected,
          drav_base::error::SlowDown, drav_base::error::InvalidArguments> {};

template <>
struct drav_revision::interface::RecordFields<DravBranchResetData> {
  static constexpr std::string_view name = "DravBranchResetData";
  static constexpr auto fields = std::make_tuple(field("branch_name", &DravBranchResetData::branch_name));
};
