#pragma once
// File locks at the remote lock service: acquiring, releasing, the status of working-copy
// paths and the query of the locks held. Each operation runs inside a call's execution
// context and reports through its events (kinds 120 to 127 and 130); resources go to the
// service in batches of at most 100, all in flight together, and results are reported only
// after every batch is in, sorted by path.
#include <memory>
#include <string>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_revision/lock/resource.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::lock::file {

using ContextRef = std::shared_ptr<repository::RepositoryContext>;

// At most this many resources go in one request.
inline constexpr std::size_t kBatchSize = 100;

// Locks the given paths (absolute or relative to the working copy) on `branch` (a name or id;
// empty: the working copy's branch). Every path must exist in the working copy's staged or
// current state. All or nothing: when some batches fail, the locks the others were granted
// are released again. Kinds 120 (granted) and 121 (not granted), in path order.
drav_base::runtime::Task<drav_base::Result<void, AcquireError>> acquire(ContextRef context, std::string branch,
                                                                       std::string owner,
                                                                       std::vector<std::string> paths);

// Releases the locks of the given paths; with the force flag and no path, every lock the
// service lists for the branch and owner (`owner_id`, else the id of the user named `owner`,
// else the call's own identity). Kinds 126 (released, in path order) or one 127 (nothing).
// Any failed batch fails the call, after the events of what the others released.
drav_base::runtime::Task<drav_base::Result<void, ReleaseError>> release(ContextRef context, std::string branch,
                                                                       std::string owner, std::string owner_id,
                                                                       std::vector<std::string> paths);
// The release of resources already made (the roll-back of an acquire).
drav_base::runtime::Task<drav_base::Result<void, ReleaseError>> release_resources(ContextRef context,
                                                                                 std::vector<LockResource> resources);

// The locks held on the given paths: kind 130 for a path not in the working copy's state,
// then kind 122 with the count and one kind 123 per lock, in path order.
drav_base::runtime::Task<drav_base::Result<void, StatusError>> status(ContextRef context, std::string branch,
                                                                     std::vector<std::string> paths);

// The locks the service holds for the repository, narrowed by branch, owner (a user name) and
// one path, each optional: kind 124 with the count, then one kind 125 per lock in path order.
drav_base::runtime::Task<drav_base::Result<void, QueryError>> query(ContextRef context, std::string branch,
                                                                   std::string owner, std::string path);

}  // namespace drav_revision::lock::file
