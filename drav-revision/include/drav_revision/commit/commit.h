#pragma once
// Commit: the working copy's staged state turned into a new revision of its current branch.
// The revision's files, blocks and metadata are stored (and every background upload awaited)
// before the branch head and the working copy's anchors move onto it, so that a failed or
// interrupted commit leaves the previous head and the staged state as they were.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::commit {

namespace kinds = drav_base::error;

// Every base kind, in the commit's order, then the internal error.
using CommitError = drav_error_set::ErrorSet<
    kinds::NothingStaged, kinds::BranchAdvanced, kinds::Conflict, kinds::MissingIdentity, kinds::NotFound,
    kinds::NodeNotFound, kinds::LinkNotFound, kinds::FileNotFound, kinds::InvalidArguments, kinds::InvalidPath,
    kinds::InvalidNodeHierarchy, kinds::AddressNotFound, kinds::PayloadNotFound, kinds::Disconnected,
    kinds::NotConnected, kinds::Oversized, kinds::AlreadyLinked, kinds::LayerNotFound, kinds::SlowDown,
    kinds::NotAuthorized, kinds::NotAuthenticated, kinds::Maintenance, kinds::NoRemote, kinds::NotSupported,
    kinds::BranchNotFound, kinds::BranchAlreadyExists, kinds::DeleteCurrent, kinds::DeleteDefault,
    kinds::DeleteProtected, kinds::Divergent, kinds::LocalModifications, kinds::MaxHistorySearchDepth,
    kinds::RevisionNotFound, kinds::WriteRequired, kinds::LinkPathNotFound, kinds::NotALink, kinds::NotALayer,
    kinds::IdenticalMetadata, kinds::LockNotFound, kinds::LockNotOwned, kinds::RepositoryAlreadyExists,
    kinds::RepositoryNotFound, kinds::SharedStoreNotFound, kinds::TokenNotFound>;

template <class T>
using CommitResult = drav_base::Result<T, CommitError>;
template <class T>
using CommitTask = drav_base::runtime::Task<CommitResult<T>>;

// Paths whose working files hold the user's own bytes, which a commit keeps out of its
// revision: each is committed with what the staged state names there (its node's stored
// content), or with the bytes given, and its file is left as it stands, a local change. Keyed
// by repository-relative path in lower case.
using KeptFiles = std::map<std::string, std::optional<std::string>>;
using KeptFilesRef = std::shared_ptr<const KeptFiles>;

struct CommitOptions {
    std::string message;
    std::optional<std::string> link;   // commit only the linked repository mounted here
    std::optional<std::string> layer;  // commit only this layer (when `link` is absent)
    std::map<std::string, std::string> link_messages;
    std::map<std::string, std::string> layer_messages;
    // Only the commit of a merge finishing itself after a cut names these: it runs while the
    // record of the merge's writes still stands, so that a cut in it is finished the same way.
    KeptFiles kept;
    // Set by the merge's own commit, whose caller knows what the tree holds of the merge (it
    // wrote it, or found it written, with `kept` naming what the user changed since).
    bool written_merge = false;
};

// Extra revision metadata from the C interface: parallel keys, values and formats (0 binary,
// 1 u64, 2 string).
struct ExtraMetadata {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<std::uint32_t> formats;
};

// Runs inside the call's execution context (force flag, identity, events). The hash of the
// committed revision: the new revision, or the current one when only layers had changes.
CommitTask<drav_base::Hash> commit_impl(CommitOptions options, repository::RepositoryRef repository,
                                        ExtraMetadata extra);
// `commit_impl` without extra metadata, for operations that commit what they staged.
CommitTask<drav_base::Hash> commit(CommitOptions options, repository::RepositoryRef repository);

}  // namespace drav_revision::commit
