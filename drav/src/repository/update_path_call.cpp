// The repository update-path call: the working copy's instance record is made to name the
// folder the working copy now lies in.
#include "repository_call_names.h"
#include "drav_base/log/log.h"

namespace drav::repository {

namespace {

rt::Task<Result<void, InstanceError>> record_working_copy_path(RepositoryRef repository,
                                                               const DravRepositoryUpdatePathArgs &) {
  using Out = Result<void, InstanceError>;
  const std::string path = repository->path() ? repository->path()->string() : std::string("<unset>");
  auto *wc = repository->working_copy();
  if (!wc) co_return Out(Err(InstanceError::internal("repository context has no working-tree path")));
  auto registering = drav_revision::instance::register_instance(*wc, repository->instance_id(), path);
  auto registered = co_await std::move(registering);
  if (!registered) co_return Out(Err(std::move(registered).error()));
  DRAV_LOG_DEBUG("drav_revision::instance", "Updated instance path to " + path);
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> update_path_local(CallInput<DravRepositoryUpdatePathArgs> input) {
  return call::repository_call_write<calls::RepositoryUpdatePathCall, Repositories>(std::move(input),
                                                                                   &record_working_copy_path);
}

}  // namespace drav::repository
