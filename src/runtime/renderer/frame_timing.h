// Timing output of the frame: slow-stage lines, timed scopes, the timed state lock and the
// frame-pacing statistics, all switched on by NALVO_GIZMO_TIMING.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace nalvo::render {

// On unless the value is unset, empty, "0", "false" or "FALSE".
bool environment_switch_enabled(const char* value);
bool timing_logs_enabled();  // NALVO_GIZMO_TIMING, read once
// NALVO_RUNTIME_LOGS, read once: the bracketed diagnostic lines on standard error.
bool runtime_logs_enabled();

// The line for a stage that took at least 8 ms, or nothing.
std::optional<std::string> timing_line(const char* name, const char* label, std::chrono::nanoseconds duration);
void log_timing_if_slow(const char* name, const char* label, std::chrono::nanoseconds duration);

class TimedScope {
 public:
  explicit TimedScope(const char* name);
  ~TimedScope();
  TimedScope(const TimedScope&) = delete;
  TimedScope& operator=(const TimedScope&) = delete;

 private:
  const char* name_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_{};
};

// Holds a mutex for its lifetime and reports slow waits ("mutex-wait") and holds ("mutex-hold").
class TimedStateLock {
 public:
  TimedStateLock(const char* name, std::mutex& mutex);
  ~TimedStateLock();
  TimedStateLock(const TimedStateLock&) = delete;
  TimedStateLock& operator=(const TimedStateLock&) = delete;

 private:
  const char* name_;
  std::unique_lock<std::mutex> lock_;
  bool enabled_;
  std::chrono::steady_clock::time_point acquired_{};
};

// Frame-pacing statistics over windows of at least two seconds.
class FramePacing {
 public:
  // Folds one frame in; returns the pacing line when the window is complete.
  std::optional<std::string> record(std::chrono::steady_clock::time_point now, float delta_seconds);

 private:
  void reset_window(std::chrono::steady_clock::time_point now);
  bool started_ = false;
  std::chrono::steady_clock::time_point window_start_{};
  int frames_ = 0;
  double delta_sum_ = 0.0;
  float delta_min_ = 3.40282347e38f;
  float delta_max_ = 0.0f;
  bool has_previous_ = false;
  std::chrono::steady_clock::time_point previous_{};
  int interval_count_ = 0;
  double interval_sum_ = 0.0;
  double interval_min_ = 1.7976931348623157e308;
  double interval_max_ = 0.0;
};

void log_frame_pacing_if_enabled(float delta_seconds);

}  // namespace nalvo::render
