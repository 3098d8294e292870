// The repository instance list call: every working copy registered in the repository's store,
// with the branch and revision it stands on, the branch names the local store lacks asked of
// the remote.
#include "repository_call_names.h"
#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/repository/events.h"

#include <algorithm>
#include <chrono>

namespace drav::repository {

namespace {

// How long the listing waits for the remote to name branches the local store does not know:
// the names complete the listing, which must not hang on a remote that does not answer.
constexpr std::chrono::seconds kRemoteNameWait{5};

// A branch and the name the remote gave it; the zero branch marks the end of the wait.
using NamedBranch = std::pair<drav_base::Context, std::optional<std::string>>;

// The name in the branch's metadata: asked of the remote, since the local store has none.
rt::Task<NamedBranch> branch_name_from_remote(RepositoryRef repository, drav_base::Context branch) {
  auto reading = drav_revision::branch::metadata_local_or_remote(std::move(repository), branch);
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

rt::Task<Result<void, InstanceError>> list_working_copies(RepositoryRef repository,
                                                          const DravRepositoryInstanceListArgs &) {
  using Out = Result<void, InstanceError>;
  using namespace drav_revision::instance;
  auto *wc = repository->working_copy();
  if (!wc) co_return Out(Err(InstanceError::internal("repository context has no working-tree path")));
  auto listing = list_instances(*wc);
  auto listed = co_await std::move(listing);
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
    auto looking = is_instance_stale(registered.path);
    record.stale = co_await std::move(looking);
    if (auto branch = wc->load_value(anchor_key(key_namespace, "anchor-current-branch", registered.id))) {
      record.branch = branch->to_context();
      if (!record.branch.is_zero() && wc->branch_name) {
        record.branch_name = wc->branch_name(record.branch).value_or(std::string());
      }
      if (!record.branch.is_zero() && record.branch_name.empty() &&
          std::find(asked_branches.begin(), asked_branches.end(), record.branch) == asked_branches.end()) {
        asking.spawn(rt::ObservedTask<NamedBranch>(branch_name_from_remote(repository, record.branch)));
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

}  // namespace

rt::Task<std::uint32_t> instance_list_local(CallInput<DravRepositoryInstanceListArgs> input) {
  return call::repository_call_read<calls::RepositoryInstanceListCall, Repositories>(std::move(input),
                                                                                    &list_working_copies);
}

}  // namespace drav::repository
