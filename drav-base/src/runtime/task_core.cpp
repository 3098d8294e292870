// The state machine that drives a task: who may resume it, when, and how it is cancelled.
//
// State word: the low two bits are the phase (idle: suspended and waiting; scheduled: queued
// to run; running: being resumed by one thread; complete), plus NOTIFIED (woken while still
// running, so resume again before going idle) and CANCEL (destroy instead of resuming).
// Only the thread that moved the phase to running touches the coroutine frame.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "drav_base/allocator/allocator.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/task.h"

namespace drav_base::runtime::detail {

namespace {

constexpr std::uint32_t kIdle = 0;
constexpr std::uint32_t kScheduled = 1;
constexpr std::uint32_t kRunning = 2;
constexpr std::uint32_t kComplete = 3;
constexpr std::uint32_t kPhase = 3;
constexpr std::uint32_t kNotified = 4;
constexpr std::uint32_t kCancel = 8;

thread_local TaskCore* tl_task = nullptr;

}  // namespace

TaskCore* current_task() noexcept { return tl_task; }

TaskCore* suspending_task(std::coroutine_handle<> at) noexcept {
  TaskCore* core = tl_task;
  if (!core) {
    std::fputs("a runtime primitive was awaited outside a runtime task\n", stderr);
    std::abort();
  }
  core->resume_point = at;
  return core;
}

RunningScope::RunningScope(TaskCore* core) noexcept
    : previous_task_(tl_task), previous_slot_(context_slot()) {
  tl_task = core;
  context_slot() = &core->context;
}

RunningScope::~RunningScope() {
  tl_task = previous_task_;
  context_slot() = previous_slot_;
}

// ---- memory ----

namespace {
constexpr std::size_t kAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
}

void* allocate_frame(std::size_t size) {
  void* block = allocator::allocate(size, kAlignment);
  if (!block) throw std::bad_alloc();
  return block;
}

void release_frame(void* frame, std::size_t size) noexcept { allocator::release(frame, size, kAlignment); }

void* allocate_block(std::size_t size, std::size_t alignment) {
  void* block = allocator::allocate(size, alignment);
  if (!block) throw std::bad_alloc();
  return block;
}

void release_block(void* block, std::size_t size, std::size_t alignment) noexcept {
  allocator::release(block, size, alignment);
}

void foreign_task_frame() noexcept {
  std::fputs("a task was spawned whose coroutine frame is not where its allocation put it\n", stderr);
  std::abort();
}

void* Completion::operator new(std::size_t size) { return allocate_frame(size); }
void Completion::operator delete(void* block, std::size_t size) noexcept { release_frame(block, size); }

// ---- Completion ----

bool Completion::add_joiner(TaskCore* joiner) {
  std::uintptr_t s = kPending;
  if (state_.compare_exchange_strong(s, reinterpret_cast<std::uintptr_t>(joiner), std::memory_order_acq_rel)) {
    return true;
  }
  if (s == kDone || s == kWaking) return false;
  throw std::logic_error("a task can be joined by one waiter at a time");
}

void Completion::remove_joiner(TaskCore* joiner) noexcept {
  std::uintptr_t s = reinterpret_cast<std::uintptr_t>(joiner);
  if (state_.compare_exchange_strong(s, kPending, std::memory_order_acq_rel)) return;
  // The finisher took the joiner and is securing a reference to it: the caller may destroy
  // the joiner only after that (a few instructions).
  while (state_.load(std::memory_order_acquire) == kWaking) std::this_thread::yield();
}

void Completion::attach_to_set(std::shared_ptr<JoinSetShared> set) {
  bool done;
  {
    std::lock_guard lock(set_mu_);
    has_set_.store(true, std::memory_order_seq_cst);
    // Either this sees the completion, or finish() sees the flag and takes the set.
    done = state_.load(std::memory_order_seq_cst) == kDone;
    if (!done) set_ = set;
  }
  if (done) set->push_ready(this);
}

void Completion::finish() noexcept {
  TaskCore* joiner = nullptr;
  std::uintptr_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kPending) {
      if (state_.compare_exchange_weak(s, kDone, std::memory_order_seq_cst)) break;
      continue;
    }
    if (state_.compare_exchange_weak(s, kWaking, std::memory_order_acq_rel)) {
      joiner = reinterpret_cast<TaskCore*>(s);
      joiner->add_ref();
      state_.store(kDone, std::memory_order_seq_cst);
      break;
    }
  }
  if (joiner) {
    joiner->wake();
    joiner->release();
  }
  if (has_set_.load(std::memory_order_seq_cst)) {
    std::shared_ptr<JoinSetShared> set;
    {
      std::lock_guard lock(set_mu_);
      set = std::move(set_);
    }
    if (set) set->push_ready(this);
  }
}

// ---- TaskCore ----

void TaskCore::start() noexcept {
  add_ref();  // the scheduler's reference
  scheduler_->schedule(this);
}

void TaskCore::wake() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    switch (s & kPhase) {
      case kComplete:
      case kScheduled:
        return;
      case kRunning:
        if (state_.compare_exchange_weak(s, s | kNotified, std::memory_order_acq_rel)) return;
        break;
      default:  // idle
        if (state_.compare_exchange_weak(s, (s & ~kPhase) | kScheduled, std::memory_order_acq_rel)) {
          add_ref();
          scheduler_->schedule(this);
          return;
        }
    }
  }
}

void TaskCore::request_cancel() noexcept {
  state_.fetch_or(kCancel, std::memory_order_acq_rel);
  wake();
}

void TaskCore::run() noexcept {
  std::uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & kPhase) != kScheduled) {  // completed by a shutdown sweep meanwhile
      release();
      return;
    }
    if (state_.compare_exchange_weak(s, (s & ~kPhase) | kRunning, std::memory_order_acq_rel)) break;
  }
  {
    RunningScope scope(this);
    for (;;) {
      if (state_.load(std::memory_order_acquire) & kCancel) {
        destroy_frame();
        complete();
        break;
      }
      resume_point.resume();
      if (frame_done()) {
        collect_output();
        complete();
        break;
      }
      if (!tracked_) {
        tracked_ = true;
        scheduler_->track(this);
      }
      s = state_.load(std::memory_order_acquire);
      bool again = false;
      for (;;) {
        if (s & kCancel) {
          again = true;
          break;
        }
        if (s & kNotified) {
          if (state_.compare_exchange_weak(s, s & ~kNotified, std::memory_order_acq_rel)) {
            again = true;
            break;
          }
          continue;
        }
        if (state_.compare_exchange_weak(s, (s & ~kPhase) | kIdle, std::memory_order_acq_rel)) break;
      }
      if (!again) break;
    }
  }
  release();
}

void TaskCore::cancel_now() noexcept {
  std::uint32_t s = state_.fetch_or(kCancel, std::memory_order_acq_rel) | kCancel;
  for (;;) {
    std::uint32_t phase = s & kPhase;
    if (phase == kComplete || phase == kRunning) return;
    if (state_.compare_exchange_weak(s, (s & ~kPhase) | kRunning, std::memory_order_acq_rel)) break;
  }
  RunningScope scope(this);
  destroy_frame();
  complete();
}

void TaskCore::complete() noexcept {
  state_.store(kComplete, std::memory_order_release);
  // The frame is gone: drop the context now rather than when the last handle goes.
  ContextRef dropped = std::move(context);
  if (tracked_) scheduler_->retire(this);
  finish();
}

// ---- TaskContextSwap ----

TaskContextSwap::TaskContextSwap(std::optional<ContextRef> context) : core_(current_task()) {
  if (!core_) throw std::logic_error("with_context used outside a runtime task");
  saved_ = std::exchange(core_->context, context ? std::move(*context) : ContextRef());
}

TaskContextSwap::~TaskContextSwap() { core_->context = std::move(saved_); }

}  // namespace drav_base::runtime::detail
