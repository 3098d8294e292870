#pragma once
// Collects the events of one call as its callback receives them: kinds, texts, the thread
// each arrived on, and whether the callback was ever entered twice at once.
#include "drav.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedEvent {
  std::uint32_t kind = 0;
  std::thread::id thread;
  std::int32_t code = 0;
  std::uint32_t number = 0;   // completion status, log level, probe sequence or storage handle
  std::string text;           // error message, log message or probe label
  std::string target;         // log target
};

class EventRecorder {
 public:
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    reinterpret_cast<EventRecorder *>(user_data)->receive(*event);
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }

  void receive(const DravEvent &event) {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    RecordedEvent r;
    r.kind = event.kind;
    r.thread = std::this_thread::get_id();
    switch (event.kind) {
      case DRAV_EVENT_ERROR:
        r.code = event.data.error.code;
        r.text.assign(event.data.error.message.ptr, event.data.error.message.len);
        break;
      case DRAV_EVENT_COMPLETION:
        r.number = event.data.completion.status;
        break;
      case DRAV_EVENT_LOG:
        r.number = event.data.log.level;
        r.text.assign(event.data.log.message.ptr, event.data.log.message.len);
        r.target.assign(event.data.log.target.ptr, event.data.log.target.len);
        break;
      case DRAV_EVENT_STORAGE_OPEN:
        r.number = static_cast<std::uint32_t>(event.data.storage_open.handle_id);
        break;
      case 200: {  // probe events: sequence, then the label
        std::uint64_t sequence;
        DravString label;
        std::memcpy(&sequence, reinterpret_cast<const char *>(&event) + 8, 8);
        std::memcpy(&label, reinterpret_cast<const char *>(&event) + 16, sizeof label);
        r.number = static_cast<std::uint32_t>(sequence);
        r.text.assign(label.ptr, label.len);
        break;
      }
      default:
        break;
    }
    if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (on_event_) on_event_(event);
    inside_.fetch_sub(1);
    std::lock_guard lock(mutex_);
    if (end_seen_) event_after_end_ = true;
    events_.push_back(std::move(r));
    if (event.kind == DRAV_EVENT_END) {
      end_seen_ = true;
      ended_.notify_all();
    }
  }

  // Waits (bounded) for kind 5; true when it came.
  bool wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return !events_.empty() && events_.back().kind == DRAV_EVENT_END; });
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::uint32_t> kinds() {
    std::vector<std::uint32_t> out;
    for (auto &e : events()) out.push_back(e.kind);
    return out;
  }
  // Kinds other than log lines, in order.
  std::vector<std::uint32_t> kinds_without_logs() {
    std::vector<std::uint32_t> out;
    for (auto &e : events())
      if (e.kind != DRAV_EVENT_LOG) out.push_back(e.kind);
    return out;
  }
  // The frame's own events (error, completion, end, ...): everything but log lines, in order.
  std::vector<RecordedEvent> frame_events() {
    std::vector<RecordedEvent> out;
    for (auto &e : events())
      if (e.kind != DRAV_EVENT_LOG) out.push_back(std::move(e));
    return out;
  }
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (auto &e : events())
      if (e.kind == DRAV_EVENT_LOG) out.push_back(std::move(e.text));
    return out;
  }
  // Whether the end of events has arrived, without waiting.
  bool ended() {
    std::lock_guard lock(mutex_);
    return end_seen_;
  }
  // Whether any event arrived after the end of events.
  bool event_after_end() {
    std::lock_guard lock(mutex_);
    return event_after_end_;
  }
  bool overlapped() const { return overlapped_; }
  void set_slow(bool slow) { slow_ = slow; }
  void set_on_event(void (*on_event)(const DravEvent &)) { on_event_ = on_event; }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<RecordedEvent> events_;
  bool end_seen_ = false;
  bool event_after_end_ = false;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  bool slow_ = false;
  void (*on_event_)(const DravEvent &) = nullptr;
};
