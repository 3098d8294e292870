// The verify-state call: checks the local store and the working copy's state tree; with
// `heal` it repairs what it can and takes the repository's write token to store the result.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/repository/verify.h"

namespace drav::repository {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::repository::RepositoryError;
using drav_revision::repository::RepositoryRef;

namespace {

rt::Task<Result<void, RepositoryError>> verify_state_body(RepositoryRef repository,
                                                          const DravRepositoryVerifyStateArgs &args) {
  using Out = Result<void, RepositoryError>;
  std::optional<drav_revision::util::path::RelativePath> path;
  if (args.path.len != 0) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(RepositoryError(drav_base::error::InvalidArguments{root.error()})));
    auto converted = drav_revision::util::path::RelativePath::new_from_user_path(
        root.value(), std::filesystem::path(std::string(drav_revision::interface::string_view(args.path))));
    if (!converted) {
      co_return Out(Err(drav_error_set::forward_error<RepositoryError>(
          std::move(converted).error(),
          drav_error_set::Location::at(std::source_location::current(), "Invalid repository path"))));
    }
    path = std::move(converted).value();
  }
  auto running = drav_revision::repository::verify::verify(std::move(path), std::move(repository), args.heal != 0);
  co_return co_await std::move(running);
}

}  // namespace

rt::Task<std::uint32_t> verify_state_local(CallInput<DravRepositoryVerifyStateArgs> input) {
  if (input.args.get().heal != 0) {
    return call::repository_call_write<calls::RepositoryVerifyStateCall, Repositories>(std::move(input),
                                                                                      &verify_state_body);
  }
  return call::repository_call_read<calls::RepositoryVerifyStateCall, Repositories>(std::move(input),
                                                                                   &verify_state_body);
}

}  // namespace drav::repository
