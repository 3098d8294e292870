// The repository calls: create, describe and list repositories, their maintenance (flush,
// release, gc), the address query, and their working-copy instances.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_base/log/log.h"
#include "drav_base/runtime/guarded.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/global/global_config.h"
#include "drav_revision/instance/instances.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/repository/create.h"
#include "drav_revision/repository/events.h"
#include "drav_revision/repository/maintenance.h"
#include "drav_revision/repository/stores.h"
#include "drav_revision/util/path/relative_path.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

template <>
struct drav_revision::interface::ErrorSetCodes<drav_revision::instance::InstanceError>
    : drav_revision::interface::CodesFor<drav_base::error::Disconnected> {};

namespace drav::repository {

namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
namespace repo = drav_revision::repository;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::interface::string_view;
using repo::CreateError;
using repo::RepositoryError;
using repo::RepositoryRef;

namespace {

// A call that cannot fail.
using NoError = drav_error_set::ErrorSet<>;

rt::Task<Result<void, CreateError>> create_body(const DravRepositoryCreateArgs &args) {
  using Out = Result<void, CreateError>;
  auto context = drav_revision::interface::execution_context();
  auto path = drav_revision::util::path::make_absolute(fs::path(std::string(string_view(context->options().repository_path))));
  if (!path) co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(path).error(), "resolving repository path")));
  std::optional<drav_base::Context> id;
  if (auto parsed = drav_base::Context::from_str(string_view(args.id)); parsed && !parsed.value().is_zero()) {
    id = parsed.value();
  }
  auto global = co_await drav_revision::global::GlobalConfig::load();
  if (!global) co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(global).error(), "loading global config")));
  std::optional<std::string> description;
  if (args.description.len != 0) description = std::string(string_view(args.description));
  auto shared = repo::SharedStoreToUseConfig::from_cli_args(global.value(), args.use_shared_store != 0,
                                                            string_view(args.shared_store_path));
  if (!shared) co_return Out(Err(drav_error_set::forward_error<CreateError>(std::move(shared).error(), "resolving shared store config")));
  repo::CreateRequest request;
  request.repository_path = std::move(path).value();
  request.description = std::move(description);
  request.shared_store = std::move(shared).value();
  request.id = id;
  request.repository_url = std::string(string_view(args.repository_url));
  auto awaited_54 = repo::create_with_metadata(std::move(request));
  co_return co_await std::move(awaited_54);
}

rt::Task<Result<void, RepositoryError>> info_body(const DravRepositoryInfoArgs &args) {
  return repo::repository_info(std::string(string_view(args.repository_url)));
}

rt::Task<Result<void, RepositoryError>> list_body(const DravRepositoryListArgs &args) {
  return repo::list_repositories(std::string(string_view(args.url)));
}

rt::Task<Result<void, RepositoryError>> gc_body(RepositoryRef repository, const DravRepositoryGcArgs &) {
  return repo::gc(std::move(repository), drav_revision::interface::execution_context()->options().post_command_flush != 0);
}

rt::Task<Result<void, RepositoryError>> query_body(RepositoryRef repository,
                                                   const DravRepositoryStoreImmutableQueryArgs &args) {
  using Out = Result<void, RepositoryError>;
  auto address = drav_base::Address::from_str(string_view(args.address));
  if (!address) {
    co_return Out(Err(RepositoryError::internal_with_context(
        drav_error_set::StringError{std::string(string_view(args.address))}, "Invalid address")));
  }
  const bool local_only = drav_revision::interface::execution_context()->options().local != 0;
  auto awaited_55 = repo::immutable_query_address(std::move(repository), address.value(), local_only,
                                                   args.recurse != 0, false);
  co_return co_await std::move(awaited_55);
}

// Flushes in progress: a flush also waits for the tasks an earlier flush took and is still
// waiting for, so that it never returns while work started before it still runs.
struct FlushesInProgress {
  std::mutex mu;
  std::list<std::shared_ptr<rt::Semaphore>> running;
};
FlushesInProgress &flushes() {
  static auto *in_progress = new FlushesInProgress;
  return *in_progress;
}

rt::Task<Result<void, NoError>> flush_body(const DravRepositoryFlushArgs &) {
  auto mine = std::make_shared<rt::Semaphore>(0);
  std::vector<std::shared_ptr<rt::Semaphore>> earlier;
  std::list<std::shared_ptr<rt::Semaphore>>::iterator entry;
  {
    std::lock_guard guard(flushes().mu);
    earlier.assign(flushes().running.begin(), flushes().running.end());
    entry = flushes().running.insert(flushes().running.end(), mine);
  }
  co_await rt::runtime_flush_guarded();
  for (const auto &done : earlier) {
    auto awaited_56 = done->acquire();
    auto permit = co_await std::move(awaited_56);  // given back at once: others may wait on it too
  }
  {
    std::lock_guard guard(flushes().mu);
    flushes().running.erase(entry);
  }
  mine->add_permits(1);
  co_return Result<void, NoError>();
}

rt::Task<Result<void, NoError>> release_body(const DravRepositoryReleaseArgs &) {
  auto context = drav_revision::interface::execution_context();
  fs::path path(std::string(string_view(context->options().repository_path)));
  // Made absolute like every call's path, so that a relative spelling releases the stores
  // cached under the absolute one.
  if (auto absolute = drav_revision::util::path::make_absolute(path)) path = std::move(absolute).value();
  repo::release_cached_stores(path / ".zorq");
  repo::release_cached_stores(path / ".drav");
  co_return Result<void, NoError>();
}

using drav_revision::instance::InstanceError;

rt::Task<Result<void, InstanceError>> update_path_body(RepositoryRef repository, const DravRepositoryUpdatePathArgs &) {
  using Out = Result<void, InstanceError>;
  const std::string path = repository->path() ? repository->path()->string() : std::string("<unset>");
  auto *wc = repository->working_copy();
  if (!wc) co_return Out(Err(InstanceError::internal("repository context has no working-tree path")));
  auto awaited_57 = drav_revision::instance::register_instance(*wc, repository->instance_id(), path);
  auto registered = co_await std::move(awaited_57);
  if (!registered) co_return Out(Err(std::move(registered).error()));
  DRAV_LOG_DEBUG("drav_revision::instance", "Updated instance path to " + path);
  co_return Out();
}

// How long the listing waits for the remote to name branches the local store does not know:
// the names complete the listing, which must not hang on a remote that does not answer.
constexpr std::chrono::seconds kRemoteNameWait{5};

// A branch and the name the remote gave it; the zero branch marks the end of the wait.
using NamedBranch = std::pair<drav_base::Context, std::optional<std::string>>;

// The name in the branch's metadata as the remote has it.
rt::Task<NamedBranch> remote_branch_name(RepositoryRef repository, drav_base::Context branch) {
  auto reading = drav_revision::branch::metadata_local(std::move(repository), branch);
  auto read = co_await std::move(reading);
  if (!read) co_return NamedBranch{branch, std::nullopt};
  auto name = drav_revision::branch::name(read.value());
  if (!name) co_return NamedBranch{branch, std::nullopt};
  co_return NamedBranch{branch, std::move(name).value()};
}

rt::Task<NamedBranch> name_wait_over() {
  co_await rt::sleep_for(kRemoteNameWait);
  co_return NamedBranch{drav_base::Context(), std::nullopt};
}

rt::Task<Result<void, InstanceError>> instance_list_body(RepositoryRef repository,
                                                         const DravRepositoryInstanceListArgs &) {
  using Out = Result<void, InstanceError>;
  using namespace drav_revision::instance;
  auto *wc = repository->working_copy();
  if (!wc) co_return Out(Err(InstanceError::internal("repository context has no working-tree path")));
  auto awaited_58 = list_instances(*wc);
  auto listed = co_await std::move(awaited_58);
  if (!listed) {
    co_return Out(Err(InstanceError::internal_with_context(drav_error_set::StringError{listed.error().message()},
                                                           "failed to list instances")));
  }
  // A branch the local store has no name for is asked of the remote, when the repository has
  // one, once however many instances stand on it; the questions run while the other instances
  // are looked at, and the listing waits for them a bounded time. A question not answered
  // leaves the name the local store gave.
  std::vector<InstanceRecord> records;
  rt::JoinSet<NamedBranch> asking;
  std::vector<drav_base::Context> asked_branches;
  for (const RegisteredInstance &registered : listed.value()) {
    InstanceRecord record;
    record.id = registered.id;
    record.path = registered.path;
    auto awaited_59 = is_instance_stale(registered.path);
    record.stale = co_await std::move(awaited_59);
    if (auto branch = wc->load_value(anchor_key(key_namespace, "anchor-current-branch", registered.id))) {
      record.branch = branch->to_context();
      if (!record.branch.is_zero() && wc->branch_name) {
        record.branch_name = wc->branch_name(record.branch).value_or(std::string());
      }
      if (!record.branch.is_zero() && record.branch_name.empty() &&
          std::find(asked_branches.begin(), asked_branches.end(), record.branch) == asked_branches.end()) {
        asking.spawn(rt::ObservedTask<NamedBranch>(remote_branch_name(repository, record.branch)));
        asked_branches.push_back(record.branch);
      }
    }
    if (auto current = wc->load_value(anchor_key(key_namespace, "anchor-current", registered.id))) {
      record.current = *current;
    }
    records.push_back(std::move(record));
  }
  if (std::size_t asked = asked_branches.size(); asked > 0) {
    asking.spawn(rt::ObservedTask<NamedBranch>(name_wait_over()));
    while (asked > 0) {
      auto finished = co_await asking.join_next();
      if (!finished) break;
      std::optional<NamedBranch> named;
      try {
        named.emplace(finished->get());
      } catch (...) {
      }
      if (!named) {
        --asked;
        continue;
      }
      if (named->first.is_zero()) {
        DRAV_LOG_DEBUG("drav_revision::instance", "Remote branch names not all answered in time");
        break;
      }
      --asked;
      if (!named->second || named->second->empty()) continue;
      for (InstanceRecord &record : records)
        if (record.branch == named->first && record.branch_name.empty()) record.branch_name = *named->second;
    }
    asking.abort_all();
  }
  for (const InstanceRecord &record : records) drav_revision::interface::send_event(repo::instance_event(record));
  co_return Out();
}

rt::Task<Result<void, InstanceError>> instance_prune_body(RepositoryRef repository,
                                                          const DravRepositoryInstancePruneArgs &) {
  using Out = Result<void, InstanceError>;
  auto *wc = repository->working_copy();
  if (!wc) co_return Out(Err(InstanceError::internal("repository context has no working-tree path")));
  auto awaited_60 = drav_revision::instance::instance_prune(*wc, [](const auto &record) {
    drav_revision::interface::send_event(repo::instance_event(record));
  });
  auto pruned = co_await std::move(awaited_60);
  if (!pruned) co_return Out(Err(std::move(pruned).error()));
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> create_local(CallInput<DravRepositoryCreateArgs> input) {
  return call::no_repository_call<calls::RepositoryCreateCall>(std::move(input), &create_body);
}
rt::Task<std::uint32_t> info_local(CallInput<DravRepositoryInfoArgs> input) {
  return call::no_repository_call<calls::RepositoryInfoCall>(std::move(input), &info_body);
}
rt::Task<std::uint32_t> list_local(CallInput<DravRepositoryListArgs> input) {
  return call::no_repository_call<calls::RepositoryListCall>(std::move(input), &list_body);
}
rt::Task<std::uint32_t> flush_local(CallInput<DravRepositoryFlushArgs> input) {
  return call::no_repository_call<calls::RepositoryFlushCall>(std::move(input), &flush_body);
}
rt::Task<std::uint32_t> release_local(CallInput<DravRepositoryReleaseArgs> input) {
  return call::no_repository_call<calls::RepositoryReleaseCall>(std::move(input), &release_body);
}
rt::Task<std::uint32_t> gc_local(CallInput<DravRepositoryGcArgs> input) {
  return call::repository_call_write<calls::RepositoryGcCall, Repositories>(std::move(input), &gc_body);
}
rt::Task<std::uint32_t> store_immutable_query_local(CallInput<DravRepositoryStoreImmutableQueryArgs> input) {
  return call::repository_call_read<calls::RepositoryStoreImmutableQueryCall, Repositories>(std::move(input),
                                                                                           &query_body);
}
rt::Task<std::uint32_t> update_path_local(CallInput<DravRepositoryUpdatePathArgs> input) {
  return call::repository_call_write<calls::RepositoryUpdatePathCall, Repositories>(std::move(input),
                                                                                   &update_path_body);
}
rt::Task<std::uint32_t> instance_list_local(CallInput<DravRepositoryInstanceListArgs> input) {
  return call::repository_call_read<calls::RepositoryInstanceListCall, Repositories>(std::move(input),
                                                                                    &instance_list_body);
}
rt::Task<std::uint32_t> instance_prune_local(CallInput<DravRepositoryInstancePruneArgs> input) {
  return call::repository_call_write<calls::RepositoryInstancePruneCall, Repositories>(std::move(input),
                                                                                      &instance_prune_body);
}

}  // namespace drav::repository
