#pragma once
// The error sets of the revision operations. Each holds every base kind, so a failure of a
// called service keeps its kind (and its code and text) when it crosses into the operation's
// set; anything else becomes the set's internal error with the step's context text.
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/merge/errors.h"

namespace drav_revision::revision {

namespace kinds = drav_base::error;

#define DRAV_REVISION_BASE_KINDS                                                                                    \
    kinds::AddressNotFound, kinds::AlreadyLinked, kinds::BranchAdvanced, kinds::BranchAlreadyExists,                \
        kinds::BranchNotFound, kinds::Conflict, kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, \
        kinds::Disconnected, kinds::Divergent, kinds::FileNotFound, kinds::InvalidArguments,                        \
        kinds::InvalidNodeHierarchy, kinds::InvalidPath, kinds::LayerNotFound, kinds::LinkNotFound,                 \
        kinds::LinkPathNotFound, kinds::LocalModifications, kinds::LockNotFound, kinds::LockNotOwned,               \
        kinds::Maintenance, kinds::MaxHistorySearchDepth, kinds::NodeNotFound, kinds::NoRemote, kinds::NotALayer,   \
        kinds::NotALink, kinds::NotAuthenticated, kinds::NotAuthorized, kinds::NotConnected, kinds::NotFound,       \
        kinds::NothingStaged, kinds::NotSupported, kinds::Oversized, kinds::PayloadNotFound,                        \
        kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::RevisionNotFound,                         \
        kinds::SharedStoreNotFound, kinds::SlowDown, kinds::TokenNotFound, kinds::WriteRequired,                    \
        kinds::MissingIdentity

// What revision resolution fails with (the usual failure is RevisionNotFound naming the
// whole specifier).
using ResolveError = drav_error_set::ErrorSet<DRAV_REVISION_BASE_KINDS>;
// History, info, find and diff report every failure with code -1.
using RevisionHistoryError = ResolveError;
using InfoError = ResolveError;
using FindError = ResolveError;
using RevisionDiffError = ResolveError;
// Amend: the base kinds and IdenticalMetadata first, as its set declares them.
using AmendRevisionError = drav_error_set::ErrorSet<kinds::IdenticalMetadata, DRAV_REVISION_BASE_KINDS>;

// Revert and its calls report in the merge's set, with its codes.
using RevertError = merge::MergeError;

#undef DRAV_REVISION_BASE_KINDS

}  // namespace drav_revision::revision
