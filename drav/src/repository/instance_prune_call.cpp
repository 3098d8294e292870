// The repository instance prune call: the records of working copies whose folder is gone are
// removed from the repository's store, each reported as it goes.
#include "repository_call_names.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/repository/events.h"

namespace drav::repository {

namespace {

rt::Task<Result<void, InstanceError>> prune_stale_working_copies(RepositoryRef repository,
                                                                 const DravRepositoryInstancePruneArgs &) {
  using Out = Result<void, InstanceError>;
  auto *wc = repository->working_copy();
  if (!wc) co_return Out(Err(InstanceError::internal("repository context has no working-tree path")));
  auto pruning = drav_revision::instance::instance_prune(*wc, [](const auto &record) {
    drav_revision::interface::send_event(repo::instance_event(record));
  });
  auto pruned = co_await std::move(pruning);
  if (!pruned) co_return Out(Err(std::move(pruned).error()));
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> instance_prune_local(CallInput<DravRepositoryInstancePruneArgs> input) {
  return call::repository_call_write<calls::RepositoryInstancePruneCall, Repositories>(std::move(input),
                                                                                      &prune_stale_working_copies);
}

}  // namespace drav::repository
