/*
 * Finds a content hash for a project file, preferably from the drav repository that contains it
 * and otherwise by hashing its bytes. Requests are grouped by repository and queued to one
 * detached worker per repository, which asks the library and fills a process-wide cache; the
 * requester waits for a limited time and then reads that cache. If the cache has no answer, a memo
 * keyed by path and checked against size and modification time spares reading an unchanged file
 * again. Lookup failures are not reported to callers, who simply end up on the byte path.
 */
#include "nalvo/workspace/project_file_hash.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "drav_binding.h"
#include "nalvo/content/content_key.h"
#include "workspace_checkouts.h"
#include "workspace_files.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace {

// The key is reused only while both size and modification time equal those on disk; a difference
// in either leads to a new read.
struct ByteIdentityMemo {
  std::uint64_t size = 0;
  fs::file_time_type modified;
  std::string content_key;
};

// A found root is kept for the life of the process. An empty root records that none was found and
// is believed for just under five seconds, so a repository created later is noticed.
struct RepositoryMemo {
  std::optional<std::string> root;
  std::chrono::steady_clock::time_point checked_at;
};

struct PendingIdentityFile {
  std::string path;
  std::string cache_key;
};

// The promise is fulfilled once the batch has been handled, whether the lookup succeeded or
// failed.
struct RepositoryIdentityBatch {
  std::string repository_root;
  std::vector<PendingIdentityFile> files;
  std::shared_ptr<std::promise<void>> completion;
};

// The mutex guards the other three members. While running is set, a thread is draining the queue
// and new batches need only be appended; slow marks a worker on which a wait has timed out.
struct RepositoryIdentityWorker {
  std::mutex mutex;
  std::deque<RepositoryIdentityBatch> queue;
  bool running = false;
  bool slow = false;
};

// Process-wide state; never destroyed, since detached workers may outlive every caller.
struct IdentityState {
  // Each mutex guards the map declared right after it. The code here never takes one of these
  // while holding another, which leaves no lock order to keep between them.
  std::mutex identity_mutex;
  std::unordered_map<std::string, std::string> identities;
  std::mutex byte_mutex;
  std::unordered_map<std::string, ByteIdentityMemo> byte_memo;
  std::mutex memo_mutex;
  std::unordered_map<std::string, RepositoryMemo> repositories;
  std::mutex workers_mutex;
  std::unordered_map<std::string, std::shared_ptr<RepositoryIdentityWorker>> workers;
  std::mutex repository_mutexes_mutex;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> repository_mutexes;
  std::atomic<bool> lookups_disabled{false};
};

IdentityState& identity_state() {
  static IdentityState* state = new IdentityState;
  return *state;
}

std::optional<std::string> drav_repository_containing(const fs::path& start) {
  IdentityState& s = identity_state();
  const std::string key = start.string();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(s.memo_mutex);
    if (const auto found = s.repositories.find(key); found != s.repositories.end()) {
      if (found->second.root) return found->second.root;
      if (now - found->second.checked_at <= std::chrono::nanoseconds(4'999'999'999)) return std::nullopt;
    }
  }
  std::optional<std::string> root;
  // Walks upward until a directory holds .drav/config.toml. At the file system root the parent
  // equals the directory itself, and a relative path runs out to empty; either ends the loop.
  for (fs::path dir = start; !dir.empty();) {
    std::error_code error;
    if (fs::is_regular_file(dir / ".drav" / "config.toml", error)) {
      root = dir.string();
      break;
    }
    const fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  // The disk walk runs without the lock, so two threads may both search for the same directory;
  // the later one just stores its own result.
  std::lock_guard lock(s.memo_mutex);
  s.repositories[key] = RepositoryMemo{root, now};
  return root;
}

std::shared_ptr<std::mutex> repository_call_mutex(const std::string& root) {
  IdentityState& s = identity_state();
  std::lock_guard lock(s.repository_mutexes_mutex);
  // The root is normalized so that different spellings of one directory share a mutex. The shared
  // pointer lets the caller lock it after the map's own lock is released.
  std::shared_ptr<std::mutex>& slot = s.repository_mutexes[absolute_normalized(root).string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void run_identity_batch(const RepositoryIdentityBatch& batch) {
  std::vector<std::string> paths;
  for (const PendingIdentityFile& f : batch.files) paths.push_back(f.path);
  // The record points into this thread's path buffer, so it must be used before this thread calls
  // drav_globals_for again. The call is then forced offline, whatever the checkout's configuration
  // says about a remote.
  drav_globals_t globals = drav_globals_for(batch.repository_root, "");
  globals.offline = 1;
  globals.local = 0;
  globals.remote = 0;
  globals.reserved_53 = 1;
  std::vector<drav_string_t> storage;
  DravFileInfoArgs args{};
  args.paths = drav_string_array_view(paths, storage);
  DravWorkspaceState state;
  const std::uint32_t status = drav_file_info(&globals, &args, state.user_data(), &drav_workspace_callback);
  // Throws before the cache is touched, so a failed call changes no entry.
  require_drav_success("drav_file_info", status, state);

  std::unordered_map<std::string, std::string> by_key;
  std::vector<std::pair<std::string, std::string>> updates;
  for (const DravWorkspaceState::FileIdentity& identity : state.file_identities) {
    fs::path p(identity.path);
    // A reported src/a.txt in a repository at /p becomes /p/src/a.txt, the absolute form that
    // cache keys have.
    if (p.is_relative()) p = fs::path(batch.repository_root) / p;
    p = absolute_normalized(p);
    // Reported and requested paths are compared in workspace-independent form, so the two can
    // match even when they are spelled through different checkouts.
    by_key[workspace_independent_project_path(p).lexically_normal().string()] = identity.hash;
    updates.emplace_back(p.string(), identity.hash);
  }
  std::vector<std::string> misses;
  for (const PendingIdentityFile& f : batch.files) {
    const std::string key = workspace_independent_project_path(f.path).lexically_normal().string();
    const auto found = by_key.find(key);
    if (found != by_key.end() && !found->second.empty()) {
      updates.emplace_back(f.cache_key, found->second);
    } else {
      misses.push_back(f.cache_key);
    }
  }
  IdentityState& s = identity_state();
  std::lock_guard lock(s.identity_mutex);
  // A file the library gave no hash for loses its earlier entry, so an outdated hash is not
  // served. Updates may still store an empty hash under a reported path, which
  // cached_project_file_content_hash treats as absent.
  for (const std::string& miss : misses) s.identities.erase(miss);
  for (auto& [key, value] : updates) s.identities[key] = value;
}

void drain_worker(std::shared_ptr<RepositoryIdentityWorker> worker) {
  while (true) {
    RepositoryIdentityBatch batch;
    {
      std::lock_guard lock(worker->mutex);
      if (worker->queue.empty()) {
        // The flag is cleared under the same lock that showed the queue empty. Otherwise a batch
        // could be appended in between, its sender would see a running worker, and nobody would
        // handle it.
        worker->running = false;
        return;
      }
      batch = std::move(worker->queue.front());
      worker->queue.pop_front();
    }
    {
      const std::shared_ptr<std::mutex> call_mutex = repository_call_mutex(batch.repository_root);
      // The worker's own mutex is not held during the library call, so other threads can queue
      // batches and check the slow flag meanwhile.
      std::lock_guard call_lock(*call_mutex);
      try {
        run_identity_batch(batch);
      } catch (...) {
        // A failed lookup leaves the cache as it was; callers fall back to hashing bytes.
      }
    }
    {
      std::lock_guard lock(worker->mutex);
      worker->slow = false;
    }
    // Reached after a failed lookup too, so waiters go on to the byte path at once and do not sit
    // out their deadline.
    batch.completion->set_value();
  }
}

}  // namespace

// Later prewarm calls return at once. Hashes already cached stay readable, and batches already
// queued still run.
void disable_drav_file_identity_lookups() { identity_state().lookups_disabled.store(true, std::memory_order_release); }
bool drav_file_identity_lookups_disabled() { return identity_state().lookups_disabled.load(std::memory_order_acquire); }

void prewarm_project_file_content_hashes(const std::vector<fs::path>& paths) {
  if (drav_file_identity_lookups_disabled()) return;
  std::set<std::string> seen;
  std::map<std::string, RepositoryIdentityBatch> batches;
  for (const fs::path& path : paths) {
    if (path.empty()) continue;
    const fs::path a = absolute_normalized(path);
    if (!seen.insert(a.string()).second) continue;
    std::error_code error;
    if (!fs::is_regular_file(a, error)) continue;
    fs::path start = absolute_normalized(a);
    if (!fs::is_directory(start, error)) start = start.parent_path();
    const std::optional<std::string> root = drav_repository_containing(start);
    // Files outside a repository are left out without an error; project_file_content_hash hashes
    // their bytes.
    if (!root) continue;
    RepositoryIdentityBatch& batch = batches[*root];
    batch.repository_root = *root;
    batch.files.push_back({a.string(), a.string()});
  }
  struct PendingWait {
    std::shared_future<void> future;
    std::shared_ptr<RepositoryIdentityWorker> worker;
  };
  std::vector<PendingWait> waits;
  IdentityState& s = identity_state();
  for (auto& [root, batch] : batches) {
    batch.completion = std::make_shared<std::promise<void>>();
    // The future has to be taken before the batch is moved into the queue, as the move takes the
    // promise with it.
    std::shared_future<void> future = batch.completion->get_future().share();
    std::shared_ptr<RepositoryIdentityWorker> worker;
    {
      std::lock_guard lock(s.workers_mutex);
      std::shared_ptr<RepositoryIdentityWorker>& slot = s.workers[root];
      if (!slot) slot = std::make_shared<RepositoryIdentityWorker>();
      worker = slot;
    }
    bool start = false;
    {
      std::lock_guard lock(worker->mutex);
      worker->queue.push_back(std::move(batch));
      if (!worker->running) {
        worker->running = true;
        start = true;
      }
    }
    if (start) std::thread(drain_worker, worker).detach();
    waits.push_back({future, worker});
  }
  // Waiting starts only after all batches are queued, so the repositories are worked on side by
  // side.
  for (PendingWait& wait : waits) {
    bool slow = false;
    {
      std::lock_guard lock(wait.worker->mutex);
      slow = wait.worker->slow;
    }
    // The deadline applies to each repository in turn: three stuck ones can hold the first call
    // for 3 x 20 s = 60 s, but a later call for 3 x 250 ms = 750 ms while they stay stuck. A
    // timeout cancels nothing; the worker may still fill the cache afterwards.
    const auto deadline = slow ? std::chrono::milliseconds(250) : std::chrono::milliseconds(20000);
    if (wait.future.wait_for(deadline) != std::future_status::ready) {
      std::lock_guard lock(wait.worker->mutex);
      wait.worker->slow = true;
    }
  }
}

std::optional<std::string> cached_project_file_content_hash(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  IdentityState& s = identity_state();
  const std::string key = absolute_normalized(path).string();
  std::lock_guard lock(s.identity_mutex);
  const auto found = s.identities.find(key);
  if (found == s.identities.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

std::optional<std::string> project_file_content_hash(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  const fs::path a = absolute_normalized(path);
  std::error_code error;
  if (!fs::is_regular_file(a, error)) return std::nullopt;
  prewarm_project_file_content_hashes({a});
  if (auto cached = cached_project_file_content_hash(a)) return cached;
  IdentityState& s = identity_state();
  // Size and time are read before the bytes. If the file changes during the read, the key is
  // stored under the old stamp, which no longer matches the next time; stamping afterwards could
  // tie old content to the new stamp.
  std::error_code size_error, time_error;
  const std::uint64_t size = fs::file_size(a, size_error);
  const fs::file_time_type modified = fs::last_write_time(a, time_error);
  // Without both values the memo is neither consulted nor filled, but the file is still hashed.
  const bool stamped = !size_error && !time_error;
  if (stamped) {
    std::lock_guard lock(s.byte_mutex);
    const auto found = s.byte_memo.find(a.string());
    if (found != s.byte_memo.end() && found->second.size == size && found->second.modified == modified) {
      return found->second.content_key;
    }
  }
  const auto bytes = read_binary_file(a);
  if (!bytes) return std::nullopt;
  std::string key = sha256_content_key(ByteSpan(bytes->data(), bytes->size()));
  if (stamped) {
    std::lock_guard lock(s.byte_mutex);
    // Keeps the memo from growing without limit: an insertion that finds 65537 entries drops them
    // all and starts again with one. The cost is only that files are read again.
    if (s.byte_memo.size() > 65536) s.byte_memo.clear();
    s.byte_memo[a.string()] = ByteIdentityMemo{size, modified, key};
  }
  return key;
}

}  // namespace nalvo
