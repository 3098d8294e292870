#include "drav_revision/relay/event_dispatcher.h"

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_base/runtime/wait_list.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace drav_revision::event {

std::optional<EventCallback> convert_event_callback(std::uint64_t user_data, DravCallback callback) {
  if (callback == nullptr) return std::nullopt;
  return EventCallback{callback, user_data};
}

}  // namespace drav_revision::event

namespace drav_revision::relay {

namespace rt = drav_base::runtime;
using interface::Event;

struct EventDispatcher::Shared {
  std::mutex mutex;
  std::deque<Event> queue;
  std::size_t senders = 0;
  bool closed = false;     // no sender left: nothing more is accepted
  bool delivered = false;  // kind 5 has been delivered (or there is no callback)
  bool completed = false;  // the completion event has been queued
  bool silent = false;     // discarded: nothing more reaches the callback, not even kind 5
  std::atomic<bool> silenced{false};  // `silent`, read without the mutex while handing over
  bool cut_short = false;  // the end was reported for the call: its runtime stopped under it
  std::uint64_t queued = 0;  // events queued so far
  std::uint64_t handed = 0;  // events handed to the callback so far (the callback returned)
  rt::detail::WaitList delivery_waiter;  // the delivery task, parked on an empty queue
  rt::detail::WaitList done_waiters;     // tasks waiting for the end of delivery
  rt::detail::WaitList handed_waiters;   // tasks waiting for an event to be handed over
  std::condition_variable delivered_cv;  // threads waiting for the end of delivery
  std::optional<event::EventCallback> callback;
  std::string client_id;

  // Wakes the parked tasks of a list; called with the mutex held, waking after it is gone.
  static void serve_all(rt::detail::WaitList &list, rt::detail::WakeBatch &batch) {
    while (!list.empty()) {
      rt::detail::Waiter *w = list.front();
      list.remove(w);
      w->granted = true;
      batch.add(w->task);
    }
  }
};

namespace {

// Parks the awaiting task in `list` until `ready` holds; `ready` is checked under the mutex
// both before parking and by whoever serves the list.
template <class Ready>
struct ParkUntil {
  EventDispatcher::Shared *shared;
  rt::detail::WaitList *list;
  Ready ready;
  rt::detail::Waiter waiter{};

  bool await_ready() {
    std::lock_guard lock(shared->mutex);
    return ready();
  }
  bool await_suspend(std::coroutine_handle<> at) {
    rt::detail::TaskCore *me = rt::detail::suspending_task(at);
    std::lock_guard lock(shared->mutex);
    if (ready()) return false;
    waiter.task = me;
    list->push_back(&waiter);
    return true;
  }
  void await_resume() noexcept {}
  ~ParkUntil() {
    if (waiter.queued) {
      std::lock_guard lock(shared->mutex);
      if (waiter.queued) list->remove(&waiter);
    }
  }
};

template <class Ready>
ParkUntil<Ready> park_until(EventDispatcher::Shared *shared, rt::detail::WaitList *list, Ready ready) {
  return ParkUntil<Ready>{shared, list, std::move(ready)};
}

// Reports the end of a call whose delivery task is gone before delivering it: what is
// still queued, then, when the call had not completed, an error and a failed completion,
// then the end of events. Runs outside the runtime, on the thread that finishes it.
void finish_delivery_now(const std::shared_ptr<EventDispatcher::Shared> &shared) {
  std::deque<Event> rest;
  bool report = false;
  bool silent = false;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->delivered) return;
    shared->closed = true;
    rest.swap(shared->queue);
    silent = shared->silent || !shared->callback;
    if (!silent && !shared->completed) {
      report = true;
      shared->completed = true;
      shared->cut_short = true;
    }
  }
  if (!silent) {
    for (Event &event : rest) (*shared->callback)(event.record());
    rest.clear();
    if (report) {
      DRAV_LOG_ERROR("drav_revision::relay", shut_down_before_end);
      (*shared->callback)(interface::error_event(-1, shut_down_before_end).record());
      (*shared->callback)(interface::completion_event(DRAV_STATUS_FAILURE).record());
    }
    (*shared->callback)(interface::end_event().record());
  }
  rt::detail::WakeBatch batch;
  std::lock_guard lock(shared->mutex);
  shared->callback.reset();
  shared->delivered = true;
  shared->delivered_cv.notify_all();
  EventDispatcher::Shared::serve_all(shared->done_waiters, batch);
  EventDispatcher::Shared::serve_all(shared->handed_waiters, batch);
}

// Deliveries dropped while a runtime is being stopped (see hold_dropped_deliveries).
struct DroppedDeliveries {
  std::mutex mutex;
  int holders = 0;
  std::vector<std::shared_ptr<EventDispatcher::Shared>> held;
};

DroppedDeliveries &dropped_deliveries() {
  static DroppedDeliveries *const dropped = new DroppedDeliveries();  // process-wide, never freed
  return *dropped;
}

void delivery_dropped(std::shared_ptr<EventDispatcher::Shared> shared) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->delivered) return;
    shared->closed = true;  // whatever the call still sends is dropped
  }
  DroppedDeliveries &dropped = dropped_deliveries();
  {
    std::lock_guard lock(dropped.mutex);
    if (dropped.holders > 0) {
      dropped.held.push_back(std::move(shared));
      return;
    }
  }
  finish_delivery_now(shared);
}

// Owned by the delivery task's frame from its creation, so that the frame's destruction
// before the end of events (its runtime stopped, or never ran it) is seen.
struct DeliveryEnd {
  std::shared_ptr<EventDispatcher::Shared> shared;
  explicit DeliveryEnd(std::shared_ptr<EventDispatcher::Shared> s) : shared(std::move(s)) {}
  DeliveryEnd(DeliveryEnd &&other) noexcept = default;
  DeliveryEnd(const DeliveryEnd &) = delete;
  DeliveryEnd &operator=(const DeliveryEnd &) = delete;
  DeliveryEnd &operator=(DeliveryEnd &&) = delete;
  ~DeliveryEnd() {
    if (shared) delivery_dropped(std::move(shared));
  }
};

// The delivery task: one per call with a callback, outside any call's context.
rt::Task<void> deliver(DeliveryEnd end) {
  std::shared_ptr<EventDispatcher::Shared> shared = end.shared;
  for (;;) {
    co_await park_until(shared.get(), &shared->delivery_waiter,
                        [s = shared.get()] { return !s->queue.empty() || s->closed; });
    // Everything queued is taken at once and handed over in order: taking the events one at a
    // time had the sender and this task contend for the mutex on every event.
    std::deque<Event> taken;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->queue.empty()) {
        taken.swap(shared->queue);
      } else if (shared->closed) {
        break;
      }
    }
    if (!taken.empty()) {
      std::uint64_t handed = 0;
      for (Event &event : taken) {
        // A discard while these are handed over keeps the rest from the callback, as it
        // keeps what is still queued.
        if (shared->silenced.load(std::memory_order_acquire)) break;
        (*shared->callback)(event.record());
        ++handed;
      }
      rt::detail::WakeBatch batch;
      std::lock_guard lock(shared->mutex);
      shared->handed += handed;
      EventDispatcher::Shared::serve_all(shared->handed_waiters, batch);
    }
    // The events' strings are released here, after the callback has returned.
  }
  if (!shared->silent) {
    Event end_of_events = interface::end_event();
    (*shared->callback)(end_of_events.record());
  }
  rt::detail::WakeBatch batch;
  {
    std::lock_guard lock(shared->mutex);
    shared->callback.reset();
    shared->delivered = true;
    shared->delivered_cv.notify_all();
    EventDispatcher::Shared::serve_all(shared->done_waiters, batch);
    EventDispatcher::Shared::serve_all(shared->handed_waiters, batch);
  }
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

EventDispatcher::EventDispatcher(std::optional<event::EventCallback> callback)
    : shared_(std::make_shared<Shared>()), open_(true) {
  shared_->senders = 1;
  if (callback) {
    shared_->callback = callback;
    // Callbacks run outside any call's context, so that a call started from a callback is
    // a call of its own.
    auto handle = rt::runtime()->spawn_with_context(std::nullopt, deliver(DeliveryEnd(shared_)));
    (void)handle;  // detached
  } else {
    shared_->delivered = true;
  }
}

EventDispatcher::EventDispatcher() : EventDispatcher(std::optional<event::EventCallback>()) {}

EventDispatcher::EventDispatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), open_(true) {}

EventDispatcher::EventDispatcher(EventDispatcher &&other) noexcept
    : shared_(std::move(other.shared_)), open_(std::exchange(other.open_, false)) {}

EventDispatcher &EventDispatcher::operator=(EventDispatcher &&other) noexcept {
  if (this != &other) {
    close_sender();
    shared_ = std::move(other.shared_);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

EventDispatcher::~EventDispatcher() { close_sender(); }

EventDispatcher EventDispatcher::sender() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) {
    EventDispatcher closed(shared_);
    closed.open_ = false;
    return closed;
  }
  ++shared_->senders;
  return EventDispatcher(shared_);
}

void EventDispatcher::close_sender() {
  if (!shared_ || !open_) return;
  open_ = false;
  rt::detail::WakeBatch batch;
  std::lock_guard lock(shared_->mutex);
  if (--shared_->senders == 0) {
    shared_->closed = true;
    Shared::serve_all(shared_->delivery_waiter, batch);
  }
}

void EventDispatcher::send(Event event) const {
  if (!shared_ || !open_) return;  // the event is released here
  rt::detail::WakeBatch batch;
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed || !shared_->callback || shared_->silent) return;
  if (event.kind() == DRAV_EVENT_COMPLETION) shared_->completed = true;
  shared_->queue.push_back(std::move(event));
  ++shared_->queued;
  Shared::serve_all(shared_->delivery_waiter, batch);
}

void EventDispatcher::send_all(std::vector<interface::Event> events) const {
  if (!shared_ || !open_ || events.empty()) return;  // the events are released here
  rt::detail::WakeBatch batch;
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed || !shared_->callback || shared_->silent) return;
  for (auto &event : events) {
    if (event.kind() == DRAV_EVENT_COMPLETION) shared_->completed = true;
    shared_->queue.push_back(std::move(event));
    ++shared_->queued;
  }
  Shared::serve_all(shared_->delivery_waiter, batch);
}

void EventDispatcher::send_error(std::int32_t code, std::string_view text) const {
  DRAV_LOG_ERROR("drav_revision::relay", text);
  send(interface::error_event(code, text));
}

Event EventDispatcher::make_log(std::uint32_t level, std::string_view text) {
  return interface::log_event(level, now_ms(), "drav_revision::relay", text);
}

rt::Task<void> EventDispatcher::complete(std::uint32_t status) {
  send(interface::completion_event(status));
  std::shared_ptr<Shared> shared = shared_;
  bool last;
  std::uint64_t through = 0;  // the events queued up to the completion, the completion included
  {
    std::lock_guard lock(shared->mutex);
    last = open_ && shared->senders == 1;
    through = shared->queued;
  }
  close_sender();
  if (last) {
    co_await park_until(shared.get(), &shared->done_waiters, [s = shared.get()] { return s->delivered; });
  } else {
    // Another sender keeps the queue open (a subscription's stream of events): the end of
    // events comes later, but the call's own events have reached the callback before it ends.
    co_await park_until(shared.get(), &shared->handed_waiters,
                        [s = shared.get(), through] { return s->handed >= through || s->delivered; });
  }
}

void EventDispatcher::release() { close_sender(); }

void EventDispatcher::discard() {
  if (!shared_ || !open_) return;
  std::deque<Event> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->silent = true;
    shared_->silenced.store(true, std::memory_order_release);
    dropped.swap(shared_->queue);
  }
  close_sender();
}

bool EventDispatcher::Watch::cut_short() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->cut_short;
}

void EventDispatcher::Watch::wait_delivered() const {
  if (!shared_) return;
  std::unique_lock lock(shared_->mutex);
  shared_->delivered_cv.wait(lock, [&] { return shared_->delivered; });
}

EventDispatcher::Watch EventDispatcher::watch() const {
  Watch watch;
  watch.shared_ = shared_;
  return watch;
}

void hold_dropped_deliveries() {
  DroppedDeliveries &dropped = dropped_deliveries();
  std::lock_guard lock(dropped.mutex);
  ++dropped.holders;
}

void finish_dropped_deliveries() {
  DroppedDeliveries &dropped = dropped_deliveries();
  std::vector<std::shared_ptr<EventDispatcher::Shared>> held;
  {
    std::lock_guard lock(dropped.mutex);
    if (dropped.holders > 0) --dropped.holders;
    held.swap(dropped.held);
  }
  for (const auto &shared : held) finish_delivery_now(shared);
}

rt::Task<void> EventDispatcher::delivered() const {
  std::shared_ptr<Shared> shared = shared_;
  co_await park_until(shared.get(), &shared->done_waiters, [s = shared.get()] { return s->delivered; });
}

std::string EventDispatcher::client_id() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->client_id;
}

void EventDispatcher::set_client_id(std::string client_id) {
  std::lock_guard lock(shared_->mutex);
  shared_->client_id = std::move(client_id);
}

}  // namespace drav_revision::relay
