#pragma once
// The library's own log facility. Emitting code checks the process-wide threshold,
// builds its message only when admitted, and hands it to the one installed sink. The
// facility knows nothing of files or calls: the sink decides where lines go.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace drav_base::log {

enum class DravLogLevel : std::uint32_t { None = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// The exact name used in log lines ("Debug", ...); "None" for unknown values.
std::string_view level_name(std::uint32_t level);

// Target and message are UTF-8, not NUL-terminated, valid only during the call.
using LogSink = std::function<void(std::uint32_t level, const char* target, std::size_t target_len,
                                   const char* message, std::size_t message_len)>;

void set_log_level(DravLogLevel level);
void set_log_callback(LogSink sink);  // replaces any earlier sink
DravLogLevel log_level();
bool log_sink_installed();

// Calls the installed sink, if any, after releasing the configuration lock, so a sink
// may itself log or reconfigure.
void dispatch_log(DravLogLevel level, std::string_view target, std::string_view message);

// Admitted by the threshold and with a sink to take it: messages are built only then.
inline bool log_enabled(DravLogLevel level) {
  return log_sink_installed() && static_cast<std::uint32_t>(log_level()) <= static_cast<std::uint32_t>(level);
}

}  // namespace drav_base::log

// Builds the message (any expression convertible to std::string_view, typically a
// std::string) only when the threshold admits the level.
#define DRAV_LOG(level, target, ...)                                                  \
  do {                                                                                \
    if (::drav_base::log::log_enabled(level))                                         \
      ::drav_base::log::dispatch_log(level, target, std::string_view(__VA_ARGS__));   \
  } while (0)
#define DRAV_LOG_DEBUG(target, ...) DRAV_LOG(::drav_base::log::DravLogLevel::Debug, target, __VA_ARGS__)
#define DRAV_LOG_INFO(target, ...) DRAV_LOG(::drav_base::log::DravLogLevel::Info, target, __VA_ARGS__)
#define DRAV_LOG_WARN(target, ...) DRAV_LOG(::drav_base::log::DravLogLevel::Warn, target, __VA_ARGS__)
#define DRAV_LOG_ERROR(target, ...) DRAV_LOG(::drav_base::log::DravLogLevel::Error, target, __VA_ARGS__)
