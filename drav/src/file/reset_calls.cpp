// The two reset calls: paths put back to a revision (or to the last merge from another
// branch), on disk and in the staged state, with the events of kinds 98 to 101 and 130.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/reset/reset.h"

namespace drav::file {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::repository::RepositoryRef;
namespace rs = drav_revision::reset;

namespace {

rt::Task<Result<void, rs::ResetError>> reset_body(RepositoryRef repository, const DravFileResetArgs &args) {
  auto running = rs::reset(std::move(repository), call::collect_string_list(args.paths),
                           std::string(drav_revision::interface::string_view(args.revision)), args.purge != 0);
  co_return co_await std::move(running);
}

rt::Task<Result<void, rs::ResetError>> reset_to_last_merged_body(RepositoryRef repository,
                                                                 const DravFileResetToLastMergedArgs &args) {
  auto running = rs::reset_to_last_merged(std::move(repository), call::collect_string_list(args.paths),
                                          std::string(drav_revision::interface::string_view(args.branch)), args.purge != 0);
  co_return co_await std::move(running);
}

}  // namespace

rt::Task<std::uint32_t> reset_local(CallInput<DravFileResetArgs> input) {
  return call::repository_call_write<calls::FileResetCall, Repositories>(std::move(input), &reset_body);
}

rt::Task<std::uint32_t> reset_to_last_merged_local(CallInput<DravFileResetToLastMergedArgs> input) {
  return call::repository_call_write<calls::FileResetToLastMergedCall, Repositories>(std::move(input),
                                                                                    &reset_to_last_merged_body);
}

}  // namespace drav::file
