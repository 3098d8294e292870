/*
 * Writes a command's start, argument and finish lines to the Debug log and formats the elapsed
 * time for the last one. The caller keeps the steady-clock start time and passes it back at the
 * end.
 */
#include "util/command_log.h"

#include "drav.h"

#include <cstdio>

namespace drav::util {

using drav_base::log::DravLogLevel;

void log_command_start(std::string_view command_name) {
  DRAV_LOG_DEBUG(command_log_target,
                 "Executing command: " + std::string(command_name) + " " + std::string(drav_version()));
}

void log_command_arguments(std::string_view arguments) {
  DRAV_LOG_DEBUG(command_log_target, "Command arguments: " + std::string(arguments));
}

std::string format_elapsed_seconds(std::chrono::nanoseconds elapsed) {
  // Splits off the whole seconds before the conversion to float: 1,234,567,890 ns gives 1 and
  // 234,567,890, which add up to about 1.2346 and print as "1.23".
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = (elapsed - whole).count();
  const float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1'000'000'000.0f;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(seconds));
  return text;
}

void log_command_done(std::string_view command_name, std::chrono::steady_clock::time_point start) {
  // With Debug off, neither the clock is read nor the text built.
  if (!drav_base::log::log_enabled(DravLogLevel::Debug)) return;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  drav_base::log::dispatch_log(DravLogLevel::Debug, command_log_target,
                               "Finished command: " + std::string(command_name) + " (" +
                                   format_elapsed_seconds(elapsed) + "s)");
}

}  // namespace drav::util
