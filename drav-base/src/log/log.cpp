#include "drav_base/log/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace drav_base::log {

namespace {

struct LoggerState {
  std::shared_mutex lock;  // guards the sink
  std::shared_ptr<const LogSink> sink;
  // Read before every message: an atomic, so that the check takes no lock.
  std::atomic<DravLogLevel> threshold{DravLogLevel::None};
  // Also read before every message: with no sink a message goes nowhere, so none is built.
  std::atomic<bool> has_sink{false};
};

LoggerState& state() {
  static LoggerState* s = new LoggerState;  // outlives every thread that may still log at exit
  return *s;
}

}  // namespace

std::string_view level_name(std::uint32_t level) {
  switch (level) {
    case 1: return "Trace";
    case 2: return "Debug";
    case 3: return "Info";
    case 4: return "Warn";
    case 5: return "Error";
    default: return "None";
  }
}

void set_log_level(DravLogLevel level) { state().threshold.store(level, std::memory_order_relaxed); }

void set_log_callback(LogSink sink) {
  auto shared = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::unique_lock guard(state().lock);
  state().has_sink.store(shared != nullptr, std::memory_order_relaxed);
  state().sink = std::move(shared);
}

bool log_sink_installed() { return state().has_sink.load(std::memory_order_relaxed); }

DravLogLevel log_level() { return state().threshold.load(std::memory_order_relaxed); }

void dispatch_log(DravLogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::shared_lock guard(state().lock);
    sink = state().sink;
  }
  if (sink)
    (*sink)(static_cast<std::uint32_t>(level), target.data(), target.size(), message.data(), message.size());
}

}  // namespace drav_base::log
