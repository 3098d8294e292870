#pragma once
// Restore: the revision the working copy stands on (usually an older one, reached by syncing
// back) becomes a new revision on top of the branch's head, with the old revision's content
// and metadata, "restored-from" naming it. The new revision is pushed, and only once the
// server's branch has moved does the working copy stand on it and the branch's latest name
// it. The working directory is not written: it already holds the restored content, and
// unstaged edits in it stay as they are.
#include <optional>
#include <string>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::revision {

namespace restore_kinds = drav_base::error;

// The order fixes each kind's index.
using RestoreError = drav_error_set::ErrorSet<
    restore_kinds::NodeNotFound, restore_kinds::LinkNotFound, restore_kinds::NotFound, restore_kinds::FileNotFound,
    restore_kinds::RevisionNotFound, restore_kinds::WriteRequired, restore_kinds::Oversized, restore_kinds::InvalidPath,
    restore_kinds::InvalidNodeHierarchy, restore_kinds::AddressNotFound, restore_kinds::PayloadNotFound,
    restore_kinds::Disconnected, restore_kinds::NothingStaged, restore_kinds::BranchAdvanced, restore_kinds::Conflict,
    restore_kinds::InvalidArguments, restore_kinds::AlreadyLinked, restore_kinds::LayerNotFound, restore_kinds::SlowDown,
    restore_kinds::NotAuthorized, restore_kinds::NotAuthenticated, restore_kinds::Maintenance, restore_kinds::NoRemote,
    restore_kinds::NotSupported, restore_kinds::LinkPathNotFound, restore_kinds::NotALink, restore_kinds::NotALayer,
    restore_kinds::BranchAlreadyExists, restore_kinds::BranchNotFound, restore_kinds::DeleteCurrent,
    restore_kinds::DeleteDefault, restore_kinds::DeleteProtected, restore_kinds::Divergent,
    restore_kinds::IdenticalMetadata, restore_kinds::LocalModifications, restore_kinds::LockNotFound,
    restore_kinds::LockNotOwned, restore_kinds::MaxHistorySearchDepth, restore_kinds::NotConnected,
    restore_kinds::RepositoryAlreadyExists, restore_kinds::RepositoryNotFound, restore_kinds::SharedStoreNotFound,
    restore_kinds::TokenNotFound, restore_kinds::MissingIdentity>;

// Without `message` the restored revision's own message is kept. Refused when the branch's
// local and server heads differ, or the current revision is not on the branch's history,
// unless the call forces it.
drav_base::runtime::Task<drav_base::Result<void, RestoreError>> restore(repository::RepositoryRef repository,
                                                                        std::optional<std::string> message);

}  // namespace drav_revision::revision

// Only these kinds carry their code; every other kind, Internal included, is -1.
template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::revision::RestoreError>
    : drav_revision::interface::CodesFor<
          drav_base::error::NotFound, drav_base::error::FileNotFound, drav_base::error::RevisionNotFound,
          drav_base::error::Oversized, drav_base::error::InvalidPath, drav_base::error::AddressNotFound,
          drav_base::error::PayloadNotFound, drav_base::error::Disconnected, drav_base::error::InvalidArguments,
          drav_base::error::LayerNotFound, drav_base::error::SlowDown> {};

template <>
struct drav_revision::interface::RecordFields<DravRevisionRestoreCountEventData> {
    static constexpr std::string_view name = "DravRevisionRestoreCountEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionRestoreFileEventData> {
    static constexpr std::string_view name = "DravRevisionRestoreFileEventData";
    static constexpr auto fields = std::make_tuple(field("path", &DravRevisionRestoreFileEventData::path));
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionRestorePushEventData> {
    static constexpr std::string_view name = "DravRevisionRestorePushEventData";
    static constexpr auto fields = std::make_tuple();
};
template <>
struct drav_revision::interface::RecordFields<DravRevisionRestoreEventData> {
    static constexpr std::string_view name = "DravRevisionRestoreEventData";
    static constexpr auto fields = std::make_tuple();
};
