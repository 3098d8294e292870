// The branch diff call (a three-way comparison of two branches' latest revisions, reported as
// events) and the branch reset call (a branch's head moved to another of its revisions).
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/branch/reset.h"
#include "drav_revision/merge/branch_diff.h"

namespace drav::branch {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::interface::string_view;
using drav_revision::repository::RepositoryRef;

namespace {

rt::Task<drav_base::Result<void, drav_revision::branch::BranchError>> diff_body(RepositoryRef repository,
                                                                                const DravBranchDiffArgs &args) {
  return drav_revision::merge::branch_diff(std::move(repository), std::string(string_view(args.source)),
                                           std::string(string_view(args.target)), std::string(string_view(args.path)),
                                           args.auto_resolve != 0);
}

rt::Task<drav_base::Result<void, drav_revision::branch::reset::ResetError>> reset_body(
    RepositoryRef repository, const DravBranchResetArgs &args) {
  return drav_revision::branch::reset::reset(std::move(repository), std::string(string_view(args.branch)),
                                             std::string(string_view(args.revision)));
}

}  // namespace

rt::Task<std::uint32_t> diff_local(CallInput<DravBranchDiffArgs> input) {
  return call::repository_call_read<calls::BranchDiffCall, Repositories>(std::move(input), &diff_body);
}
rt::Task<std::uint32_t> reset_local(CallInput<DravBranchResetArgs> input) {
  return call::repository_call_write<calls::BranchResetCall, Repositories>(std::move(input), &reset_body);
}

}  // namespace drav::branch
