#include "drav_revision/repository/write_token.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace drav_revision::repository {

namespace rt = drav_base::runtime;

// One per path while anybody holds or waits for it. The semaphore's single permit is the
// token; the semaphore serves waiters in arrival order and takes back a cancelled one.
struct RepositoryWriteToken::Lock {
  rt::Semaphore token{1};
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

std::shared_ptr<RepositoryWriteToken::Lock> take_use(const std::string &key) {
  std::lock_guard guard(table().mutex);
  auto &slot = table().locks[key];
  if (!slot) slot = std::make_shared<RepositoryWriteToken::Lock>();
  ++slot->users;
  return slot;
}

void drop_use(const std::string &key, RepositoryWriteToken::Lock &lock) {
  std::lock_guard guard(table().mutex);
  if (--lock.users == 0) table().locks.erase(key);
}

// One key per repository, however its path is spelled ("a/./b/" and "a/b" are one).
std::string token_key(const std::filesystem::path &path) {
  std::filesystem::path key = path.lexically_normal();
  if (key.has_relative_path() && !key.has_filename()) key = key.parent_path();
  return key.string();
}

}  // namespace

RepositoryWriteToken::RepositoryWriteToken(std::string key, std::shared_ptr<Lock> lock, rt::Semaphore::Permit permit)
    : key_(std::move(key)), lock_(std::move(lock)), permit_(std::move(permit)) {
  // The coarse clock is the one file times come from: a file made after this moment never
  // carries an earlier time.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &granted_);
}

RepositoryWriteToken::RepositoryWriteToken(RepositoryWriteToken &&other) noexcept
    : key_(std::move(other.key_)), lock_(std::move(other.lock_)), permit_(std::move(other.permit_)),
      granted_(other.granted_) {}

RepositoryWriteToken &RepositoryWriteToken::operator=(RepositoryWriteToken &&other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    lock_ = std::move(other.lock_);
    permit_ = std::move(other.permit_);
    granted_ = other.granted_;
  }
  return *this;
}

RepositoryWriteToken::~RepositoryWriteToken() { release(); }

// The permit goes back first, so the next waiter is served before the lock can be forgotten.
void RepositoryWriteToken::release() noexcept {
  permit_.release();
  if (lock_) drop_use(key_, *lock_);
  lock_.reset();
}

rt::Task<RepositoryWriteToken> RepositoryWriteToken::acquire(std::filesystem::path path) {
  std::string key = token_key(path);
  std::shared_ptr<Lock> lock = take_use(key);
  // A waiter cancelled in the queue still gives its use back.
  struct PendingUse {
    const std::string &key;
    std::shared_ptr<Lock> &lock;
    ~PendingUse() {
      if (lock) drop_use(key, *lock);
    }
  } pending{key, lock};
  std::optional<rt::Semaphore::Permit> permit = co_await lock->token.acquire();
  // The semaphore is never closed, so the permit is always granted.
  std::shared_ptr<Lock> held = std::move(lock);
  co_return RepositoryWriteToken(std::move(key), std::move(held), std::move(*permit));
}

}  // namespace drav_revision::repository
