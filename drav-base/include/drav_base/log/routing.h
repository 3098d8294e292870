#pragma once
// Where an admitted log message goes once file logging is configured: a line in the
// rotating log files (through the writer thread) and, while a call runs, a log event for
// that call's callback. Which call is running is known only to the C interface layer,
// so it installs a hook that answers for the current task.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace drav_base::log {

class LogWriter;

// A log line as the call's callback receives it (event kind 4).
struct LogEvent {
  std::uint32_t level = 0;
  std::uint64_t time_ms = 0;  // Unix epoch, UTC
  std::string target;
  std::string message;
};

// The running call, as seen by the log: its client id, and the queue of its events.
// Queuing must not wait for the host: the callback runs later, in order with the call's
// other events.
class CallLogSink {
 public:
  virtual ~CallLogSink() = default;
  virtual std::string client_id() const = 0;
  virtual void queue_log_event(LogEvent event) = 0;
};

// Returns the sink of the call the current task works for, or null outside any call.
using CurrentCallHook = std::shared_ptr<CallLogSink> (*)();
void set_current_call_hook(CurrentCallHook hook);

// "[2026-12-15T17:27:31.123Z] [client] [Debug] [target] message" (no line break added).
std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view client_id,
                            std::uint32_t level, std::string_view target, std::string_view message);

// Fills the process-wide writer slot once; a later writer is refused (and dropped by the
// caller, which ends its thread), so file logging cannot move once it runs.
bool install_log_writer(std::shared_ptr<LogWriter> writer);
bool log_writer_installed();

// Creates the rotating log file and its writer thread and installs them. False when the
// file cannot be set up or a writer is already in place; file logging is then unchanged.
bool start_file_logging(const std::filesystem::path& folder, const std::string& prefix, std::size_t keep);

// The library's log sink (installable with set_log_callback).
void route_log_message(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                       std::size_t message_len);

}  // namespace drav_base::log
