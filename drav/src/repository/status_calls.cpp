// The status call: the working copy's standing, the size of its tree and its changed paths.
// It takes the repository's write token only when it may write (scan, dirty check, reset); what
// a scan or dirty check writes is a cache, which a full disk may keep it from writing.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/repository/status.h"

namespace drav::repository {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::repository::RepositoryRef;
namespace status = drav_revision::repository::status;

namespace {

rt::Task<Result<void, status::StatusError>> status_body(RepositoryRef repository, const DravRepositoryStatusArgs &args) {
  using Out = Result<void, status::StatusError>;
  std::optional<std::vector<drav_revision::util::path::RelativePath>> paths;
  if (args.paths.ptr != nullptr && args.paths.len != 0) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(status::StatusError(drav_base::error::InvalidArguments{root.error()})));
    auto converted = call::convert_user_paths(root.value(), drav_revision::interface::Owned<DravStringArray>(args.paths));
    if (!converted) {
      co_return Out(Err(drav_error_set::forward_error<status::StatusError>(
          std::move(converted).error(), drav_error_set::Location::at(std::source_location::current(),
                                                                     "converting user paths"))));
    }
    paths = std::move(converted).value();
  }
  status::StatusFlags flags;
  flags.staged = args.staged != 0;
  flags.scan = args.scan != 0;
  flags.check_dirty = args.check_dirty != 0;
  flags.reset = args.reset != 0;
  flags.sync_point = args.sync_point != 0;
  flags.revision_only = args.revision_only != 0;
  flags.count = args.count != 0;
  auto running = status::status(std::move(repository), std::move(paths), flags);
  co_return co_await std::move(running);
}

}  // namespace

rt::Task<std::uint32_t> status_local(CallInput<DravRepositoryStatusArgs> input) {
  const DravRepositoryStatusArgs &args = input.args.get();
  if (args.scan != 0 || args.check_dirty != 0 || args.reset != 0) {
    // Without a reset, what a status writes is only what its scan found, kept for the next call.
    const call::WriteOut write_out = args.reset != 0 ? call::WriteOut::required : call::WriteOut::cache;
    return call::repository_call_write_state<calls::RepositoryStatusCall, Repositories>(std::move(input), &status_body,
                                                                                       write_out);
  }
  return call::repository_call_read<calls::RepositoryStatusCall, Repositories>(std::move(input), &status_body);
}

}  // namespace drav::repository
