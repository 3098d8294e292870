#pragma once

// The performance capture of the player. For a bounded time the renderer, the world tick, the
// scene loader, the fetchers and the decode workers record timed scopes, instants, counters
// and flows into one buffer allocated in full when the capture starts; stopping turns it into
// one compact JSON document in the Trace Event Format (read by the Chrome trace viewer and
// Perfetto) with a summary of frame times and the most expensive scopes.
//
// While no capture runs an emitter costs one relaxed atomic load: no lock, no allocation and
// no clock read. Every operation may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nalvo::runtime {

struct TraceCaptureOptions {
  std::string label;
  std::string categories;  // comma-separated; empty records every category
  std::uint64_t max_events = 120000;
};

struct TraceCaptureResult {
  bool ok = false;
  std::string message;
  std::string summary;
  std::string trace;
};

enum class TraceEventType : std::uint8_t { Duration = 0, Instant = 1, Counter = 2, FlowBegin = 3, FlowEnd = 4 };

struct TraceEvent {
  TraceEventType type = TraceEventType::Duration;
  std::uint64_t timestamp_ns = 0;
  std::uint64_t duration_ns = 0;
  std::uint64_t thread_id = 0;
  std::uint64_t frame = 0;
  std::uint64_t revision = 0;
  std::uint64_t tick = 0;
  std::uint64_t argument0 = 0;  // the flow id of flow events
  std::uint64_t argument1 = 0;
  double value = 0.0;
  std::array<char, 32> category{};
  std::array<char, 80> name{};
};

class PerformanceTraceRecorder {
 public:
  // The steady clock in nanoseconds; tests may give their own.
  using Clock = std::uint64_t (*)();

  PerformanceTraceRecorder();
  explicit PerformanceTraceRecorder(Clock clock);
  PerformanceTraceRecorder(const PerformanceTraceRecorder&) = delete;
  PerformanceTraceRecorder& operator=(const PerformanceTraceRecorder&) = delete;

  // False with the reason in *error (when given) for a running capture, an unknown category
  // or a buffer that cannot be allocated; a failed start changes nothing.
  bool start(const TraceCaptureOptions& options, std::string* error);
  TraceCaptureResult stop();
  bool active() const { return capture_enabled_.load(std::memory_order_acquire); }
  std::string capabilities_json() const;

  void set_scope(std::string project_id, std::string workspace, std::string scene, std::string runtime_id);
  void set_frame(std::uint64_t frame, std::uint64_t revision, std::uint64_t tick);
  void set_thread_name(std::string_view name);

  void instant(std::string_view category, std::string_view name, std::uint64_t argument0, std::uint64_t argument1);
  void counter(std::string_view category, std::string_view name, double value);
  void flow_begin(std::string_view category, std::string_view name, std::uint64_t id);
  void flow_end(std::string_view category, std::string_view name, std::uint64_t id);

  // A timed scope: one duration event when a capture was running as it began. The category and
  // name must outlive the scope.
  class Scope {
   public:
    Scope(PerformanceTraceRecorder& recorder, std::string_view category, std::string_view name,
          std::uint64_t argument0 = 0, std::uint64_t argument1 = 0);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PerformanceTraceRecorder& recorder_;
    std::string_view category_;
    std::string_view name_;
    std::uint64_t argument0_;
    std::uint64_t argument1_;
    std::uint64_t start_ns_ = 0;
    bool capturing_ = false;
  };

 private:
  TraceEvent make_event(TraceEventType type, std::string_view category, std::string_view name) const;
  void append(const TraceEvent& event);
  std::string summary_json_locked() const;
  std::string trace_json_locked(const std::string& summary) const;

  Clock clock_;
  std::atomic<bool> capture_enabled_{false};
  std::atomic<std::uint64_t> current_frame_{0};
  std::atomic<std::uint64_t> current_revision_{0};
  std::atomic<std::uint64_t> current_tick_{0};

  mutable std::mutex mutex_;
  bool active_ = false;
  bool stopping_ = false;
  std::uint64_t start_ns_ = 0;
  std::uint64_t stop_ns_ = 0;
  std::uint64_t capacity_ = 120000;
  std::uint64_t dropped_events_ = 0;
  std::string label_;
  std::vector<std::string> categories_;
  std::vector<TraceEvent> events_;
  std::string project_id_, workspace_, scene_, runtime_id_;
  std::unordered_map<std::uint64_t, std::string> thread_names_;
};

// The process-wide recorder.
PerformanceTraceRecorder& performance_trace_recorder();

// Escapes text for a JSON string: the short escapes, \u00XX for other control bytes, every
// other byte (0x7f and above included) unchanged.
std::string trace_json_escape(std::string_view text);

}  // namespace nalvo::runtime
