#include "tracking.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace drav_base::allocator::tracking {

namespace {

constexpr int kStackSlots = 8;

struct Record {
  std::uint64_t time_us;
  std::uint64_t block;
  std::uint64_t size;
  std::uint64_t slots;
  std::uint64_t stack[kStackSlots];
};
static_assert(sizeof(Record) == 96);

thread_local bool in_allocator = false;

// The unbounded channel to the dump thread. It lives for the life of the process, so in
// practice the thread never ends.
struct DumpChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Record> queue;

  void send(const Record& r) {
    {
      std::lock_guard guard(mutex);
      queue.push_back(r);
    }
    ready.notify_one();
  }
};

void dump_thread(DumpChannel* channel) {
  in_allocator = true;  // for good: nothing this thread allocates is recorded
  const int fd = ::open("allocations.dmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::unique_lock lock(channel->mutex);
  for (;;) {
    channel->ready.wait(lock, [&] { return !channel->queue.empty(); });
    Record r = channel->queue.front();
    channel->queue.pop_front();
    if (fd < 0) continue;  // the dump could not be created: events are dropped
    lock.unlock();
    // One gathered write a record; a failed write drops that record only.
    iovec parts[] = {{&r, 32}, {r.stack, sizeof r.stack}};
    (void)::writev(fd, parts, 2);
    lock.lock();
  }
}

DumpChannel& channel() {
  static DumpChannel* c = [] {
    auto* created = new DumpChannel;
    try {
      std::thread(dump_thread, created).detach();
    } catch (const std::exception&) {
      std::fputs("failed to spawn thread\n", stderr);
      std::abort();
    }
    return created;
  }();
  return *c;
}

std::uint64_t micros_since_start() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

struct StackWalk {
  int skip;
  int count;
  std::uint64_t* slots;
};

_Unwind_Reason_Code on_frame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<StackWalk*>(arg);
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  if (walk->count >= kStackSlots) return _URC_END_OF_STACK;
  walk->slots[walk->count++] = _Unwind_GetIP(context);
  return _URC_NO_REASON;
}

}  // namespace

__attribute__((noinline)) void record(const void* block, std::uint64_t size, int skip) {
  if (in_allocator) return;
  in_allocator = true;
  DumpChannel& dump = channel();
  Record r{};
  r.time_us = micros_since_start();
  r.block = reinterpret_cast<std::uintptr_t>(block);
  r.size = size;
  r.slots = kStackSlots;
  // The walk starts in this function: skip it and the allocator's own frames.
  StackWalk walk{1 + skip, 0, r.stack};
  _Unwind_Backtrace(on_frame, &walk);
  dump.send(r);
  in_allocator = false;
}

}  // namespace drav_base::allocator::tracking
