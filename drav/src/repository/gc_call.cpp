// The repository gc call: one pass of compaction and eviction over the repository's immutable
// store, within the bounds its settings give, made durable when the call's flush is.
#include "repository_call_names.h"
#include "drav_revision/repository/maintenance.h"

namespace drav::repository {

rt::Task<std::uint32_t> gc_local(CallInput<DravRepositoryGcArgs> input) {
  return call::repository_call_write<calls::RepositoryGcCall, Repositories>(
      std::move(input), [](RepositoryRef repository, const DravRepositoryGcArgs &) {
        const bool durable = drav_revision::interface::execution_context()->options().post_command_flush != 0;
        return repo::gc(std::move(repository), durable);
      });
}

}  // namespace drav::repository
