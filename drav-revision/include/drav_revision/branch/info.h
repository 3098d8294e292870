#pragma once
// One branch described for the caller (event 19), from the local store and the server.
#include <string>

#include "drav_revision/branch/records.h"

namespace drav_revision::branch {

// An empty specifier names the working copy's current branch.
drav_base::runtime::Task<drav_base::Result<void, InfoError>> info(std::string specifier,
                                                                  repository::RepositoryRef repository);

}  // namespace drav_revision::branch
