#include "drav_revision/repository/write_token.h"

#include "drav_base/runtime/wait_list.h"

#include <map>
#include <mutex>
#include <utility>

namespace drav_revision::repository {

namespace rt = drav_base::runtime;

// One per path while anybody holds or waits for it. `held` passes straight from a releasing
// holder to the first waiter, so a later arrival can never overtake a waiting one.
struct RepositoryWriteToken::Lock {
  bool held = false;
  rt::detail::WaitList waiters;
  std::size_t users = 0;  // holder and waiters
};

namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RepositoryWriteToken::Lock>> locks;
};

Table &table() {
  static Table *t = new Table;  // lives for the process; tokens may be released at exit
  return *t;
}

// Gives up one use of the path's lock, handing it on when the caller held it.
void release_use(const std::string &key, const std::shared_ptr<RepositoryWriteToken::Lock> &lock,
                 bool was_holder) {
  rt::detail::WakeBatch batch;
  std::lock_guard guard(table().mutex);
  if (was_holder) {
    if (!lock->waiters.empty()) {
      rt::detail::Waiter *next = lock->waiters.front();
      lock->waiters.remove(next);
      next->granted = true;  // still held: ownership moves to the waiter
      batch.add(next->task);
    } else {
      lock->held = false;
    }
  }
  if (--lock->users == 0) table().locks.erase(key);
}

struct AcquireAwaiter {
  std::string key;
  std::shared_ptr<RepositoryWriteToken::Lock> lock;
  rt::detail::Waiter waiter{};
  bool taken = false;

  bool await_ready() {
    std::lock_guard guard(table().mutex);
    auto &slot = table().locks[key];
    if (!slot) slot = std::make_shared<RepositoryWriteToken::Lock>();
    lock = slot;
    ++lock->users;
    if (!lock->held) {
      lock->held = true;
      waiter.granted = true;
      return true;
    }
    return false;
  }
  bool await_suspend(std::coroutine_handle<> at) {
    rt::detail::TaskCore *me = rt::detail::suspending_task(at);
    std::lock_guard guard(table().mutex);
    if (waiter.granted) return false;
    waiter.task = me;
    lock->waiters.push_back(&waiter);
    return true;
  }
  void await_resume() noexcept { taken = true; }
  ~AcquireAwaiter() {
    if (taken || !lock) return;
    // Cancelled while waiting, or granted but never resumed: give the use (and the token,
    // if it had arrived) back.
    bool holder;
    {
      std::lock_guard guard(table().mutex);
      if (waiter.queued) lock->waiters.remove(&waiter);
      holder = waiter.granted;
    }
    release_use(key, lock, holder);
  }
};

// One key per repository, however its path is spelled ("a/./b/" and "a/b" are one).
std::string token_key(const std::filesystem::path &path) {
  std::filesystem::path key = path.lexically_normal();
  if (key.has_relative_path() && !key.has_filename()) key = key.parent_path();
  return key.string();
}

}  // namespace

RepositoryWriteToken::RepositoryWriteToken(std::string key, std::shared_ptr<Lock> lock)
    : key_(std::move(key)), lock_(std::move(lock)) {}

RepositoryWriteToken::RepositoryWriteToken(RepositoryWriteToken &&other) noexcept
    : key_(std::move(other.key_)), lock_(std::move(other.lock_)) {}

RepositoryWriteToken &RepositoryWriteToken::operator=(RepositoryWriteToken &&other) noexcept {
  if (this != &other) {
    if (lock_) release_use(key_, lock_, true);
    key_ = std::move(other.key_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

RepositoryWriteToken::~RepositoryWriteToken() {
  if (lock_) release_use(key_, lock_, true);
}

rt::Task<RepositoryWriteToken> RepositoryWriteToken::acquire(std::filesystem::path path) {
  AcquireAwaiter awaiter{token_key(path), nullptr};
  co_await awaiter;
  co_return RepositoryWriteToken(awaiter.key, awaiter.lock);
}

}  // namespace drav_revision::repository
