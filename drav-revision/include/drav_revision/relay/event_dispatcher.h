#pragma once
// The per-call relay from the library to the caller's callback. Every event of a call goes
// into one unbounded queue; a single delivery task on the shared runtime hands them to the
// callback one at a time, in sending order, on a library thread. When the queue has closed
// (every sender gone) and drained, the delivery task sends the end-of-events event (kind 5)
// as the very last one and lets go of the callback.
//
// A call's end is delivered even when the runtime stops under it: a delivery task dropped
// with its runtime reports what the call could not (an error and a failed completion when
// the call had not completed), then the end of events, outside the runtime (see
// finish_dropped_deliveries).
#include "drav.h"
#include "drav_base/runtime/task.h"
#include "drav_revision/interface/event.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace drav_revision::event {

// The caller's callback and user-data word, boxed together.
struct EventCallback {
  DravCallback function;
  std::uint64_t user_data;
  void operator()(const DravEvent &event) const { function(&event, user_data); }
};

// A null callback gives none: the call's events are then dropped.
std::optional<EventCallback> convert_event_callback(std::uint64_t user_data, DravCallback callback);

}  // namespace drav_revision::event

namespace drav_revision::relay {

// What an operation's error offers to become an error event, specialised per error type:
// `code(e)`, its code in its set's table (-1 when the kind has none), and `text(e)`, its
// display text.
template <class E>
struct ErrorEventForm;

template <class E>
concept ReportableError = requires(const E &e) {
  { ErrorEventForm<E>::code(e) } -> std::convertible_to<std::int32_t>;
  { ErrorEventForm<E>::text(e) } -> std::convertible_to<std::string>;
};

class EventDispatcher {
 public:
  struct Shared;

  // A dispatcher for the callback; with one, the delivery task starts on the shared runtime.
  explicit EventDispatcher(std::optional<event::EventCallback> callback);
  // A dispatcher without a callback: every event is dropped.
  EventDispatcher();
  EventDispatcher(EventDispatcher &&other) noexcept;
  EventDispatcher &operator=(EventDispatcher &&other) noexcept;
  EventDispatcher(const EventDispatcher &) = delete;
  EventDispatcher &operator=(const EventDispatcher &) = delete;
  // Drops this sender; the last sender gone closes the queue.
  ~EventDispatcher();

  // Another sender of the same queue: the queue stays open (and kind 5 waits) until it too
  // has gone. For event streams that outlive the call's completion.
  EventDispatcher sender() const;

  // Queues the event; never waits and never fails. Events sent after this sender was
  // completed or released are dropped.
  void send(interface::Event event) const;
  // Queues the events in order as one hand-over: the queue is locked and the delivery woken
  // once for all of them, not once per event.
  void send_all(std::vector<interface::Event> events) const;

  // Logs the text at Error under "drav_revision::relay", then sends an error event.
  void send_error(std::int32_t code, std::string_view text) const;
  template <ReportableError E>
  void send_error(const E &error) const {
    send_error(ErrorEventForm<E>::code(error), std::string(ErrorEventForm<E>::text(error)));
  }

  // A log event of the level with the current UTC time.
  static interface::Event make_log(std::uint32_t level, std::string_view text);

  // Sends the completion event with the status and closes this sender. When no other sender
  // is alive, completes only after the delivery task has delivered everything, kind 5
  // included.
  drav_base::runtime::Task<void> complete(std::uint32_t status);

  // Closes this sender without a completion event.
  void release();

  // Ends the call without delivering anything, not even the end of events: for the calls
  // whose contract is to report nothing at all. Events already queued are dropped.
  void discard();

  // Completes once kind 5 has been delivered (at once for a dispatcher without a callback).
  drav_base::runtime::Task<void> delivered() const;

  // The client text file log lines of the call show.
  std::string client_id() const;
  void set_client_id(std::string client_id);

  // Tells, without keeping the queue open, whether the call's end had to be reported for it
  // because the runtime stopped under it; its completion then said failure.
  class Watch {
   public:
    bool cut_short() const;
    // Blocks the calling thread (never a thread of the library's runtime) until the end of
    // events has reached the callback: at once without a callback. For a blocking call whose
    // task was dropped, whose end is reported for it.
    void wait_delivered() const;

   private:
    friend class EventDispatcher;
    std::shared_ptr<Shared> shared_;
  };
  Watch watch() const;

 private:
  explicit EventDispatcher(std::shared_ptr<Shared> shared);
  void close_sender();

  std::shared_ptr<Shared> shared_;
  bool open_ = false;
};

// While the runtime is being stopped, the stopping thread holds the runtime's lock, so a
// callback run there could not start a call. Deliveries dropped with the runtime between
// these two are kept, and finish_dropped_deliveries() reports their end once the runtime is
// down; at any other time a dropped delivery reports its end at once, where it was dropped.
void hold_dropped_deliveries();
void finish_dropped_deliveries();

// The text of the error a call receives when the library was shut down before it finished.
inline constexpr std::string_view shut_down_before_end = "The library was shut down before the call finished";

}  // namespace drav_revision::relay

#include "drav_revision/interface/error_event.h"
