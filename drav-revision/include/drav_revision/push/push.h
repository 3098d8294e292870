#pragma once
// Branch push: the local revisions of a branch that the server lacks are found (following the
// branch back into its parent branches while the server does not know it), the fragments of
// each that the server lacks are uploaded, and the server's branch is advanced one revision at
// a time, created or restored there when needed; the working copy's layers are pushed on the
// same branch before it, and linked repositories with the revisions that pin them. The error
// set, with the codes its error events carry, is the push's own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/repository/context.h"
#include "drav_storage/remote/storage_session.h"
#include "drav_transport/session.h"

namespace drav_revision::branch::push {

namespace kinds = drav_base::error;

// The order fixes each kind's index.
using PushError = drav_error_set::ErrorSet<
    kinds::NodeNotFound, kinds::LinkNotFound, kinds::NotFound, kinds::FileNotFound, kinds::RevisionNotFound,
    kinds::WriteRequired, kinds::Oversized, kinds::InvalidPath, kinds::InvalidNodeHierarchy, kinds::AddressNotFound,
    kinds::PayloadNotFound, kinds::Disconnected, kinds::InvalidArguments, kinds::AlreadyLinked, kinds::LayerNotFound,
    kinds::SlowDown, kinds::NotAuthorized, kinds::NotAuthenticated, kinds::Maintenance, kinds::NoRemote,
    kinds::NotSupported, kinds::BranchAdvanced, kinds::BranchAlreadyExists, kinds::BranchNotFound, kinds::Conflict,
    kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::IdenticalMetadata,
    kinds::LinkPathNotFound, kinds::LocalModifications, kinds::LockNotFound, kinds::LockNotOwned,
    kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink, kinds::NotConnected, kinds::NothingStaged,
    kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound, kinds::TokenNotFound,
    kinds::MissingIdentity>;
template <class T>
using PushTask = drav_base::runtime::Task<drav_base::Result<T, PushError>>;

// Counters of one revision's upload, in this order: total fragments (set once before any
// upload starts), fragments pushed, bytes pushed, bytes sent (added to by the upload tasks).
struct UploadProgress {
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> pushed{0};
    std::atomic<std::uint64_t> bytes_pushed{0};
    std::atomic<std::uint64_t> bytes_sent{0};
};

// The addresses of `addresses` the server lacks, in address order without duplicates; asked
// in batches of `batch_limit` (1000 when absent or zero), one task per batch. A batch the
// server answers with SlowDown is asked again (after a back-off once every batch was sent).
PushTask<std::vector<drav_base::Address>> push_query(std::optional<std::uint64_t> batch_limit,
                                                     std::shared_ptr<drav_transport::StorageSession> session,
                                                     std::vector<drav_base::Address> addresses);

// Uploads each missing fragment in its stored form, one task each, and marks the local entry
// as held by the remote. The first failure wins once every started task has ended.
PushTask<void> push_fragments(repository::RepositoryRef repository,
                              std::shared_ptr<drav_storage::StorageSession> session,
                              std::vector<drav_base::Address> missing, std::shared_ptr<UploadProgress> progress);

// The body of the push call: the named branch (by name or id), or the working copy's current
// branch at the current anchor's revision when none is named. A layer that cannot be pushed
// fails the call before the branch moves on the server.
PushTask<void> push(repository::RepositoryRef repository, std::optional<std::string> branch, bool fast_forward_merge);

}  // namespace drav_revision::branch::push

// Only these kinds carry their code; every other kind, Internal included, is -1.
template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::branch::push::PushError>
    : drav_revision::interface::CodesFor<
          drav_base::error::NotFound, drav_base::error::FileNotFound, drav_base::error::RevisionNotFound,
          drav_base::error::Oversized, drav_base::error::InvalidPath, drav_base::error::AddressNotFound,
          drav_base::error::PayloadNotFound, drav_base::error::Disconnected, drav_base::error::InvalidArguments,
          drav_base::error::LayerNotFound, drav_base::error::SlowDown> {};
