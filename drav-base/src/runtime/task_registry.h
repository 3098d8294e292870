#pragma once
// The tasks of a runtime that wait for something (they did not finish in their first run)
// and have not completed, so that a shutdown can cancel those that would otherwise wait
// forever; the runs still queued are dropped from the queues themselves. Tasks are spread
// over many locked lists by their address, so that workers rarely take the same lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "drav_base/runtime/task.h"

namespace drav_base::runtime::detail {

class TaskRegistry {
 public:
  // Registers a task and takes a reference for the list; false once closed.
  bool track(TaskCore* core) noexcept;
  // Unregisters a completed task (dropping the list's reference); a no-op when not listed.
  void retire(TaskCore* core) noexcept;
  // Refuses later tasks, then cancels every listed one. Cancelling a task may wake or
  // spawn others, so it repeats until the lists stay empty.
  void close_and_cancel_all() noexcept;
  // Whether no task is listed (none waits for anything).
  bool empty() noexcept;

 private:
  static constexpr std::size_t kShards = 64;
  static constexpr std::uint32_t kNotListed = ~std::uint32_t{0};

  struct alignas(64) Shard {
    std::mutex mu;
    TaskCore* head = nullptr;
    bool closed = false;
  };

  static std::uint32_t shard_of(const TaskCore* core) noexcept;
  static void unlink(Shard& shard, TaskCore* core) noexcept;

  std::array<Shard, kShards> shards_;
};

}  // namespace drav_base::runtime::detail
