// The branch push call: the named branch (or the working copy's current one) pushed with the
// caller's fast-forward choice; the push reports through its own events.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/push/push.h"

namespace drav::branch {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::branch::push::PushError;
using drav_revision::repository::RepositoryRef;

namespace {

rt::Task<drav_base::Result<void, PushError>> push_body(RepositoryRef repository, const DravBranchPushArgs &args) {
  std::optional<std::string> branch;
  if (args.branch.len != 0) branch = std::string(drav_revision::interface::string_view(args.branch));
  auto pushing = drav_revision::branch::push::push(std::move(repository), std::move(branch), args.fast_forward_merge != 0);
  co_return co_await std::move(pushing);
}

}  // namespace

rt::Task<std::uint32_t> push_local(CallInput<DravBranchPushArgs> input) {
  return call::repository_call_write<calls::BranchPushCall, Repositories>(std::move(input), &push_body);
}

}  // namespace drav::branch
