// The repository release call: the stores this process keeps open for the repository at the
// call's path are let go of, so that another process may open them at once.
#include "repository_call_names.h"
#include "drav_revision/repository/stores.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav::repository {

namespace {

rt::Task<Result<void, NoError>> release_kept_stores(const DravRepositoryReleaseArgs &) {
  auto context = drav_revision::interface::execution_context();
  fs::path path(std::string(string_view(context->options().repository_path)));
  // Made absolute like every call's path, so that a relative spelling releases the stores
  // cached under the absolute one.
  if (auto absolute = drav_revision::util::path::make_absolute(path)) path = std::move(absolute).value();
  repo::release_cached_stores(path / ".zorq");
  repo::release_cached_stores(path / ".drav");
  co_return Result<void, NoError>();
}

}  // namespace

rt::Task<std::uint32_t> release_local(CallInput<DravRepositoryReleaseArgs> input) {
  return call::no_repository_call<calls::RepositoryReleaseCall>(std::move(input), &release_kept_stores);
}

}  // namespace drav::repository
