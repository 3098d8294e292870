// The state machine that drives a task: who may resume it, when, and how it is cancelled.
//
// State word: the low two bits are the phase (idle: suspended and waiting; scheduled: queued
// to run; running: being resumed by one thread; complete), plus NOTIFIED (woken while still
// running, so resume again before going idle) and CANCEL (destroy instead of resuming).
// Only the thread that moved the phase to running touches the coroutine frame.

#include <cstdio>
#include <cstdlib>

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

// ---- Completion ----

bool Completion::add_joiner(TaskCore* joiner) {
  std::lock_guard lock(mu_);
  if (complete_.load(std::memory_order_relaxed)) return false;
  if (joiner_) throw std::logic_error("a task can be joined by one waiter at a time");
  joiner_ = joiner;
  return true;
}

void Completion::remove_joiner(TaskCore* joiner) noexcept {
  std::lock_guard lock(mu_);
  if (joiner_ == joiner) joiner_ = nullptr;
}

void Completion::attach_to_set(std::shared_ptr<JoinSetShared> set) {
  bool done;
  {
    std::lock_guard lock(mu_);
    done = complete_.load(std::memory_order_relaxed);
    if (!done) set_ = set;
  }
  if (done) set->push_ready(this);
}

void Completion::finish() noexcept {
  TaskCore* joiner;
  std::shared_ptr<JoinSetShared> set;
  {
    std::lock_guard lock(mu_);
    complete_.store(true, std::memory_order_release);
    joiner = joiner_;
    joiner_ = nullptr;
    if (joiner) joiner->add_ref();
    set = std::move(set_);
  }
  if (joiner) {
    joiner->wake();
    joiner->release();
  }
  if (set) set->push_ready(this);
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

void TaskCore::abort() noexcept {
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
  scheduler_->retire(this);
  finish();
}

// ---- TaskContextSwap ----

TaskContextSwap::TaskContextSwap(std::optional<ContextRef> context) : core_(current_task()) {
  if (!core_) throw std::logic_error("with_context used outside a runtime task");
  saved_ = std::exchange(core_->context, context ? std::move(*context) : ContextRef());
}

TaskContextSwap::~TaskContextSwap() { core_->context = std::move(saved_); }

}  // namespace drav_base::runtime::detail
