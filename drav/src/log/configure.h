#pragma once
// The log configuration call: installs the library's log sink (lines to the rotating log
// files and, during a call, log events to that call's callback) and sets the threshold.
#include "drav.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace drav::log {

// The sink: a file line when file logging runs, and a log event for the running call.
void drav_log_dispatch(std::uint32_t level, std::string_view target, std::string_view message);

// The "logs" folder of the library's per-user data directory; empty without a home.
std::string get_default_logs_path();

void configure(const DravLogConfigureArgs &config);

}  // namespace drav::log
