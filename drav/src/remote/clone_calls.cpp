// The repository clone call: the record turned into the clone's request, the target being the
// globals' repository path made absolute.
#include "call/repository_call.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/clone/clone.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav::repository {

namespace rt = drav_base::runtime;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::interface::string_view;
using drav_revision::repository::clone::CloneError;

namespace {

// The length alone decides, so a string of length 0 becomes nullopt whatever its pointer holds.
std::optional<std::string> optional_text(const DravString &s) {
  if (s.len == 0) return std::nullopt;
  return std::string(string_view(s));
}

// Gets no repository, unlike the bodies of other calls, and takes the globals from the running
// call's context, so it must run inside a call. The record is read in full before the one
// co_await.
rt::Task<Result<void, CloneError>> clone_body(const DravRepositoryCloneArgs &args) {
  using Out = Result<void, CloneError>;
  auto context = drav_revision::interface::execution_context();
  // A reference reached through the context, which is held in a local for as long as the globals
  // are read.
  const drav_globals_t &globals = context->options();
  auto target = drav_revision::util::path::make_absolute(std::filesystem::path(std::string(string_view(globals.repository_path))));
  if (!target) co_return Out(Err(drav_error_set::forward_error<CloneError>(std::move(target).error(), "resolving repository path")));
  drav_revision::repository::clone::CloneRequest request;
  request.options.root_files = call::collect_string_list(args.root_files);
  request.options.dependency_tags = call::collect_string_list(args.dependency_tags);
  // Handed on as a number: 0 gets no special treatment here.
  request.options.dependency_depth_limit = args.dependency_depth_limit;
  request.options.bare = args.bare != 0;
  request.options.virtually = args.virtually != 0;
  request.options.no_tracking = args.no_tracking != 0;
  request.options.dependency_recursive = args.dependency_recursive != 0;
  request.revision = optional_text(args.revision);
  request.layer = optional_text(args.layer);
  request.url = std::string(string_view(args.repository_url));
  // The identity comes from the globals, as the target does, and not from the clone's own record.
  request.identity = std::string(string_view(globals.identity));
  request.target = std::move(target).value();
  // Made absolute only when given; with an empty text the request's view keeps its default instead
  // of being resolved as a path.
  if (args.view.len != 0) {
    auto view = drav_revision::util::path::make_absolute(std::filesystem::path(std::string(string_view(args.view))));
    if (!view) co_return Out(Err(drav_error_set::forward_error<CloneError>(std::move(view).error(), "resolving view path")));
    request.view = std::move(view).value();
  }
  // The request is moved in whole, so it must be complete by here.
  auto cloning = drav_revision::repository::clone::clone(std::move(request));
  co_return co_await std::move(cloning);
}

}  // namespace

rt::Task<std::uint32_t> clone_local(CallInput<DravRepositoryCloneArgs> input) {
  return call::no_repository_call<calls::RepositoryCloneCall>(std::move(input), &clone_body);
}

}  // namespace drav::repository
