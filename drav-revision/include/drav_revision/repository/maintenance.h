#pragma once
// Repository operations on an open context: one maintenance pass over the local immutable
// store, the address query, and the description and listing of repositories at a server.
#include <string>

#include "drav_base/runtime/task.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::repository {

// Compacts the store toward the configuration's `max_size` and evicts it toward its
// `max_capacity` (the bounds the background tasks get at opening). Failures of the pass are
// logged, not reported; a configuration that does not decode is.
drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> gc(RepositoryRef context, bool durable);

// Sends where the object lives (kind 155): the local store, then, unless `local_only`, the
// remote storage; with `recurse` the same for every fragment of a fragment list.
drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> immutable_query_address(
    RepositoryRef context, drav_base::Address address, bool local_only, bool recurse, bool is_subfragment);

// Bodies of the list and info calls (they report through the call's events).
drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> list_repositories(std::string url);
drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> repository_info(std::string repository_url);

}  // namespace drav_revision::repository
