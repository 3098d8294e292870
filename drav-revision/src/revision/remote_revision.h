#pragma once
// The remote's revision service as the revision operations use it: best effort. A repository
// without a remote, a connection that fails or a service that cannot be opened all read as
// "no remote", which the operations treat as a source that has nothing to say.
#include <memory>
#include <optional>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/repository/context.h"
#include "drav_transport/traits.h"

namespace drav_revision::revision::detail {

drav_base::runtime::Task<std::shared_ptr<drav_transport::traits::Revision>> revision_service(
    repository::RepositoryRef repository);

// The branch's latest revision on the remote; none without a remote, for an unknown branch, or
// when the remote has no revision for it.
drav_base::runtime::Task<std::optional<drav_base::Hash>> remote_latest(repository::RepositoryRef repository,
                                                                        drav_base::Context branch);

}  // namespace drav_revision::revision::detail
