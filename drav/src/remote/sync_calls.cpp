// The revision sync call: the record turned into the sync's options; every failed sync is
// reported with code -1.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/sync/sync.h"

namespace drav::revision {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::repository::RepositoryRef;
using drav_revision::revision::sync::SyncError;

namespace {

rt::Task<drav_base::Result<void, SyncError>> sync_body(RepositoryRef repository, const DravRevisionSyncArgs &args) {
  drav_revision::revision::sync::SyncOptions options;
  if (args.revision.len != 0) options.revision = std::string(drav_revision::interface::string_view(args.revision));
  options.root_files = call::collect_string_list(args.root_files);
  options.dependency_tags = call::collect_string_list(args.dependency_tags);
  options.dependency_depth_limit = args.dependency_depth_limit;
  options.forward_changes = args.forward_changes != 0;
  options.reset = args.reset != 0;
  options.dependency_recursive = args.dependency_recursive != 0;
  auto syncing = drav_revision::revision::sync::sync(std::move(options), std::move(repository));
  co_return co_await std::move(syncing);
}

}  // namespace

rt::Task<std::uint32_t> sync_local(CallInput<DravRevisionSyncArgs> input) {
  return call::repository_call_write<calls::RevisionSyncCall, Repositories>(std::move(input), &sync_body);
}

}  // namespace drav::revision
