#pragma once
// Marking working-copy paths dirty in the staged state: what the caller changed on disk
// (added, modified, deleted, copied or moved paths) recorded with the Dirty marks, so that a
// later stage visits only what changed. No file content is read.
#include <filesystem>
#include <string>
#include <vector>

#include "drav_base/error/kinds.h"
#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/state/delta.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::file::dirty {

namespace kinds = drav_base::error;

// Every base kind, then the internal error.
using DirtyError = drav_error_set::ErrorSet<
    kinds::AddressNotFound, kinds::InvalidArguments, kinds::InvalidNodeHierarchy, kinds::InvalidPath,
    kinds::LinkNotFound, kinds::NodeNotFound, kinds::NotFound, kinds::Oversized, kinds::RevisionNotFound,
    kinds::WriteRequired, kinds::Disconnected, kinds::Maintenance, kinds::NoRemote, kinds::NotAuthenticated,
    kinds::NotAuthorized, kinds::NotConnected, kinds::NotSupported, kinds::PayloadNotFound, kinds::SlowDown,
    kinds::AlreadyLinked, kinds::BranchAdvanced, kinds::BranchAlreadyExists, kinds::BranchNotFound, kinds::Conflict,
    kinds::DeleteCurrent, kinds::DeleteDefault, kinds::DeleteProtected, kinds::Divergent, kinds::FileNotFound,
    kinds::IdenticalMetadata, kinds::LayerNotFound, kinds::LinkPathNotFound, kinds::LocalModifications,
    kinds::LockNotFound, kinds::LockNotOwned, kinds::MaxHistorySearchDepth, kinds::NotALayer, kinds::NotALink,
    kinds::NothingStaged, kinds::RepositoryAlreadyExists, kinds::RepositoryNotFound, kinds::SharedStoreNotFound,
    kinds::TokenNotFound, kinds::MissingIdentity>;

template <class T>
using DirtyResult = drav_base::Result<T, DirtyError>;
template <class T>
using DirtyTask = drav_base::runtime::Task<DirtyResult<T>>;

using RepositoryRef = std::shared_ptr<repository::RepositoryContext>;
using util::path::RelativePath;

// User paths (absolute, or relative to the process's directory); a path outside the working
// copy is reported (kind 130) and skipped.
DirtyTask<void> dirty(RepositoryRef repository, std::vector<std::string> user_paths);

// Repository-relative paths, each judged afresh against the disk and the states. The staged
// state's address afterwards (the old one when nothing was dirtied).
DirtyTask<drav_base::Hash> dirty_relative_paths(RepositoryRef repository, std::vector<RelativePath> paths);
// The same against `revision`, one the working copy is about to stand on: the paths marked in a
// staged state of their own made on it and stored, the staged anchor left where it is. The
// staged state's address, zero when no path was marked.
DirtyTask<drav_base::Hash> dirty_relative_paths_on(RepositoryRef repository, drav_base::Hash revision,
                                                   std::vector<RelativePath> paths);

// What re-basing the staged state onto a revision the working copy now stands on needs of the
// dirty marks: the marked paths are collected from the old staged state and judged afresh
// against the disk on top of the new revision.
state::StagedRebaseServices staged_rebase_services();

// A copy or a move the caller made on disk, recorded in the staged state.
DirtyTask<void> dirty_copy(RepositoryRef repository, std::string from_user_path, std::string to_user_path);
DirtyTask<void> dirty_move(RepositoryRef repository, std::string from_user_path, std::string to_user_path);

}  // namespace drav_revision::file::dirty
