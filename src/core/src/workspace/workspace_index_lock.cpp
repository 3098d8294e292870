/*
 * Hands out the process-wide mutexes, looked up by normalized path in three separate registries,
 * so holding a project's index mutex does not block its comment mutex.
 */
#include "workspace_index_lock.h"

#include <map>
#include <memory>
#include <string>

#include "workspace_files.h"

namespace nalvo::workspace_detail {

namespace {

class KeyedMutexes {
 public:
  // The registry lock covers just the lookup and is released before the caller locks the result,
  // so waiting on one path never holds up another. These mutexes are not recursive: a thread must
  // not lock the same path again while holding it.
  std::mutex& of(const std::filesystem::path& path) {
    const std::string key = absolute_normalized(path).string();
    std::lock_guard lock(registry_);
    std::unique_ptr<std::mutex>& slot = mutexes_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

 private:
  std::mutex registry_;
  std::map<std::string, std::unique_ptr<std::mutex>> mutexes_;
};

// Never destroyed: detached threads may still hold a lock while the process exits.
KeyedMutexes& registry(int which) {
  static KeyedMutexes* registries = new KeyedMutexes[3];
  return registries[which];
}

}  // namespace

std::mutex& workspaces_index_mutex(const std::filesystem::path& project) { return registry(0).of(project); }
std::mutex& project_comment_index_mutex(const std::filesystem::path& project) { return registry(1).of(project); }
std::mutex& shared_checkout_mutex(const std::filesystem::path& checkout) { return registry(2).of(checkout); }

std::mutex& main_workspace_commit_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::mutex& branch_workspace_commit_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace nalvo::workspace_detail
