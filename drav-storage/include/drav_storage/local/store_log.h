#pragma once
// Log lines of the local stores, handed to the library's log facility.

#include <string>
#include <string_view>

#include "drav_base/log/log.h"

namespace drav_storage::local {

using LogLevel = drav_base::log::DravLogLevel;

// Builds nothing when the threshold does not admit the level: callers pass ready text only on
// rare paths (warnings, errors, debug lines of maintenance).
inline void store_log(LogLevel level, std::string_view target, const std::string& text) {
    if (drav_base::log::log_enabled(level)) drav_base::log::dispatch_log(level, target, text);
}

inline constexpr std::string_view immutable_store_log_target = "drav_storage::local::immutable_store";
inline constexpr std::string_view fan_out_log_target = "drav_storage::local::fan_out";
inline constexpr std::string_view packstore_log_target = "drav_storage::packstore";

inline void immutable_store_warn(const std::string& text) { store_log(LogLevel::Warn, immutable_store_log_target, text); }
inline void immutable_store_debug(const std::string& text) {
    store_log(LogLevel::Debug, immutable_store_log_target, text);
}

}  // namespace drav_storage::local
