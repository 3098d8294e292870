#pragma once
// The three Debug lines every dispatched call writes about itself, under the target
// "drav::util": the command and the library version, the arguments in their debug form
// (secrets redacted), and at the end the command and how long it took.
#include "drav_base/log/log.h"
#include "drav_revision/interface/values.h"

#include <chrono>
#include <string>
#include <string_view>

namespace drav::util {

inline constexpr std::string_view command_log_target = "drav::util";

void log_command_start(std::string_view command_name);
void log_command_arguments(std::string_view arguments);
void log_command_done(std::string_view command_name, std::chrono::steady_clock::time_point start);

// "1.23": the elapsed time in seconds, single precision, two decimals.
std::string format_elapsed_seconds(std::chrono::nanoseconds elapsed);

template <class Args>
void log_command_info(std::string_view command_name, const Args &args) {
  log_command_start(command_name);
  // The threshold is read again: the arguments are formatted only when admitted.
  if (drav_base::log::log_enabled(drav_base::log::DravLogLevel::Debug)) {
    log_command_arguments(drav_revision::interface::record_debug(args));
  }
}

}  // namespace drav::util
