#pragma once
// A branch named by a caller, as a branch id: 32 hexadecimal digits are taken as the id
// itself; any other text is a branch name, which the remote's revision service resolves.
#include <string>

#include "drav_base/error/kinds.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/repository/context.h"

namespace drav_revision::branch {

using BranchError = drav_error_set::ErrorSet<drav_base::error::BranchNotFound, drav_base::error::NoRemote,
                                             drav_base::error::Disconnected, drav_base::error::NotAuthenticated,
                                             drav_base::error::NotAuthorized>;

// Fails with BranchNotFound when the remote knows no branch of that name, and with the
// remote's error when it cannot be asked.
drav_base::runtime::Task<drav_base::Result<drav_base::Context, BranchError>> resolve(
    std::shared_ptr<repository::RepositoryContext> context, std::string specifier);

}  // namespace drav_revision::branch
