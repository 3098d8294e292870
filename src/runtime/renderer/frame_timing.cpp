/*
 * Turns measured durations and frame intervals into text lines, printed only when the timing
 * switch is on. Scope and lock objects read the clock in their constructor and destructor and pass
 * the difference to one shared path, which drops anything under the threshold. Frame pacing goes
 * its own way: each frame is folded into running sums, minima and maxima, and a line comes out
 * when the window closes.
 */
#include "frame_timing.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace nalvo::render {

bool environment_switch_enabled(const char* value) {
  if (value == nullptr || value[0] == '\0') return false;
  return std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0 && std::strcmp(value, "FALSE") != 0;
}

bool timing_logs_enabled() {
  static const bool enabled = environment_switch_enabled(std::getenv("NALVO_GIZMO_TIMING"));
  return enabled;
}

bool runtime_logs_enabled() {
  static const bool enabled = environment_switch_enabled(std::getenv("NALVO_RUNTIME_LOGS"));
  return enabled;
}

std::optional<std::string> timing_line(const char* name, const char* label, std::chrono::nanoseconds duration) {
  // The bound is in nanoseconds: 7,999,999 gives nothing, while 8,500,000 gives a line ending in
  // 8500us.
  if (duration.count() < 8'000'000) return std::nullopt;
  std::ostringstream out;
  out << "Nalvo timing " << name << " " << label << " "
      << std::chrono::duration_cast<std::chrono::microseconds>(duration).count() << "us\n";
  return out.str();
}

void log_timing_if_slow(const char* name, const char* label, std::chrono::nanoseconds duration) {
  if (!timing_logs_enabled()) return;
  if (auto line = timing_line(name, label, duration)) std::cout << *line << std::flush;
}

TimedScope::TimedScope(const char* name) : name_(name), enabled_(timing_logs_enabled()) {
  if (enabled_) start_ = std::chrono::steady_clock::now();
}

TimedScope::~TimedScope() {
  if (enabled_) log_timing_if_slow(name_, "duration", std::chrono::steady_clock::now() - start_);
}

TimedStateLock::TimedStateLock(const char* name, std::mutex& mutex)
    : name_(name), lock_(mutex, std::defer_lock), enabled_(timing_logs_enabled()) {
  auto before = enabled_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // Locking is deferred to this point so that the clock can be read before the wait begins; with
  // timing off no clock is read at all.
  lock_.lock();
  if (enabled_) {
    acquired_ = std::chrono::steady_clock::now();
    log_timing_if_slow(name_, "mutex-wait", acquired_ - before);
  }
}

TimedStateLock::~TimedStateLock() {
  // Members are destroyed after this body, so the mutex is still held here and the hold is
  // measured up to just before its release.
  if (enabled_) log_timing_if_slow(name_, "mutex-hold", std::chrono::steady_clock::now() - acquired_);
}

void FramePacing::reset_window(std::chrono::steady_clock::time_point now) {
  window_start_ = now;
  frames_ = 0;
  delta_sum_ = 0.0;
  delta_min_ = 3.40282347e38f;
  delta_max_ = 0.0f;
  interval_count_ = 0;
  interval_sum_ = 0.0;
  interval_min_ = 1.7976931348623157e308;
  interval_max_ = 0.0;
}

std::optional<std::string> FramePacing::record(std::chrono::steady_clock::time_point now, float delta_seconds) {
  if (!started_) {
    started_ = true;
    reset_window(now);
  }
  if (has_previous_) {
    double interval = std::chrono::duration<double>(now - previous_).count();
    interval_sum_ += interval;
    ++interval_count_;
    interval_min_ = std::min(interval_min_, interval);
    interval_max_ = std::max(interval_max_, interval);
  }
  // previous_ survives reset_window, so the gap between a window's closing frame and the next
  // frame is counted in the new window.
  previous_ = now;
  has_previous_ = true;
  ++frames_;
  delta_sum_ += static_cast<double>(delta_seconds);
  delta_min_ = std::min(delta_min_, delta_seconds);
  delta_max_ = std::max(delta_max_, delta_seconds);
  double window = std::chrono::duration<double>(now - window_start_).count();
  if (window < 2.0) return std::nullopt;
  std::ostringstream out;
  // Frames are divided by the real window length, not by 2: 126 frames over 2.1 s give 60 fps.
  out << "Nalvo timing frame-pacing fps " << frames_ / window << " frames " << frames_ << " avg-dt-ms "
      << delta_sum_ / std::max(frames_, 1) * 1000 << " min-dt-ms " << delta_min_ * 1000.0f << " max-dt-ms "
      << delta_max_ * 1000.0f << " avg-callback-ms " << interval_sum_ / std::max(interval_count_, 1) * 1000
      << " min-callback-ms " << (interval_count_ > 0 ? interval_min_ * 1000 : 0.0) << " max-callback-ms "
      << interval_max_ * 1000 << "\n";
  reset_window(now);
  return out.str();
}

void log_frame_pacing_if_enabled(float delta_seconds) {
  if (!timing_logs_enabled()) return;
  // One accumulator for the whole process: a second call in the same frame would count as another
  // frame and shorten the intervals.
  static FramePacing pacing;
  if (auto line = pacing.record(std::chrono::steady_clock::now(), delta_seconds)) std::cout << *line << std::flush;
}

}  // namespace nalvo::render
