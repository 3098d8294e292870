// The repository create call: a new repository at the call's path, on disk and, unless the
// call is offline, on its remote.
#include "repository_call_names.h"
#include "drav_revision/global/global_config.h"
#include "drav_revision/repository/create.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav::repository {

namespace {

rt::Task<Result<void, repo::CreateError>> create_repository(const DravRepositoryCreateArgs &args) {
  using Out = Result<void, repo::CreateError>;
  auto context = drav_revision::interface::execution_context();
  auto path = drav_revision::util::path::make_absolute(fs::path(std::string(string_view(context->options().repository_path))));
  if (!path) co_return Out(Err(drav_error_set::forward_error<repo::CreateError>(std::move(path).error(), "resolving repository path")));
  std::optional<drav_base::Context> id;
  if (auto parsed = drav_base::Context::from_str(string_view(args.id)); parsed && !parsed.value().is_zero()) {
    id = parsed.value();
  }
  auto global = co_await drav_revision::global::GlobalConfig::load();
  if (!global) co_return Out(Err(drav_error_set::forward_error<repo::CreateError>(std::move(global).error(), "loading global config")));
  std::optional<std::string> description;
  if (args.description.len != 0) description = std::string(string_view(args.description));
  auto shared = repo::SharedStoreToUseConfig::from_cli_args(global.value(), args.use_shared_store != 0,
                                                            string_view(args.shared_store_path));
  if (!shared) co_return Out(Err(drav_error_set::forward_error<repo::CreateError>(std::move(shared).error(), "resolving shared store config")));
  repo::CreateRequest request;
  request.repository_path = std::move(path).value();
  request.description = std::move(description);
  request.shared_store = std::move(shared).value();
  request.id = id;
  request.repository_url = std::string(string_view(args.repository_url));
  auto creating = repo::create_with_metadata(std::move(request));
  co_return co_await std::move(creating);
}

}  // namespace

rt::Task<std::uint32_t> create_local(CallInput<DravRepositoryCreateArgs> input) {
  return call::no_repository_call<calls::RepositoryCreateCall>(std::move(input), &create_repository);
}

}  // namespace drav::repository
