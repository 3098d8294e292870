#pragma once
// A branch named by a caller: 32 hexadecimal digits (either case) are the branch id itself;
// any other text is a branch name. Where the answer comes from follows the call's options:
// `remote` asks only the server, `local` only the local store, neither asks the local store
// first and then the server.
#include <memory>
#include <string>
#include <string_view>

#include "drav_revision/branch/remote.h"

namespace drav_revision::branch {

BranchTask<BranchStatus> resolve_status(std::shared_ptr<repository::RepositoryContext> context,
                                        std::string specifier);

// The id of resolve_status.
drav_base::runtime::Task<drav_base::Result<drav_base::Context, BranchError>> resolve(
    std::shared_ptr<repository::RepositoryContext> context, std::string specifier);

// What a call tells beside "branch not found: " when its record's `branch` field was empty:
// that no branch was named, and in which record.
std::string no_branch_named(std::string_view record);

}  // namespace drav_revision::branch
