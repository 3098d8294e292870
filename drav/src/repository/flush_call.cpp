// The repository flush call: waits until the background store flushes that earlier calls
// started (when they closed a storage handle or released a repository) have ended.
#include "repository_call_names.h"
#include "drav_base/runtime/guarded.h"

#include <list>
#include <mutex>

namespace drav::repository {

namespace {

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

rt::Task<Result<void, NoError>> wait_for_background_flushes(const DravRepositoryFlushArgs &) {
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
    auto waiting = done->acquire();
    auto permit = co_await std::move(waiting);  // given back at once: others may wait on it too
  }
  {
    std::lock_guard guard(flushes().mu);
    flushes().running.erase(entry);
  }
  mine->add_permits(1);
  co_return Result<void, NoError>();
}

}  // namespace

rt::Task<std::uint32_t> flush_local(CallInput<DravRepositoryFlushArgs> input) {
  return call::no_repository_call<calls::RepositoryFlushCall>(std::move(input), &wait_for_background_flushes);
}

}  // namespace drav::repository
