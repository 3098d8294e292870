// The branch switch call: the record turned into the switch's options, the working copy moved
// to the branch, and the result reported through the switch's own events.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/switch/branch_switch.h"

namespace drav::branch {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::repository::RepositoryError;
using drav_revision::repository::RepositoryRef;

namespace {

rt::Task<Result<void, RepositoryError>> switch_body(RepositoryRef repository, const DravBranchSwitchArgs &args) {
  using Out = Result<void, RepositoryError>;
  const drav_globals_t &globals = drav_revision::interface::execution_context()->options();
  drav_revision::repository::BranchSwitchOptions options;
  options.branch = std::string(drav_revision::interface::string_view(args.branch));
  if (args.revision.len != 0) options.revision = std::string(drav_revision::interface::string_view(args.revision));
  options.local_only = globals.offline != 0 || globals.local != 0;
  options.reset = args.reset != 0;
  options.bare = args.bare != 0;
  const bool no_branch = options.branch.empty();
  auto switching = drav_revision::repository::branch_switch(std::move(options), std::move(repository));
  auto switched = co_await std::move(switching);
  if (!switched) {
    // An empty `branch` fails as "branch not found: " with nothing after the colon.
    if (no_branch && switched.error().get<drav_base::error::BranchNotFound>()) {
      drav_revision::interface::send_error_detail(drav_revision::branch::no_branch_named("DravBranchSwitchArgs"));
    }
    co_return Out(Err(std::move(switched).error()));
  }
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> switch_local(CallInput<DravBranchSwitchArgs> input) {
  return call::repository_call_write<calls::BranchSwitchCall, Repositories>(std::move(input), &switch_body);
}

}  // namespace drav::branch
