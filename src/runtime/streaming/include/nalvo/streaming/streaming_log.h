#pragma once

// The bracketed diagnostic lines of asset streaming on standard error, written only when
// NALVO_RUNTIME_LOGS is on (read once per process; unset, empty, "0", "false" and "FALSE"
// mean off).

#include <string>

namespace nalvo::runtime {

bool streaming_logs_enabled();

// Writes the line (a newline is added) when the logs are on, in one write.
void streaming_log_line(const std::string& line);

}  // namespace nalvo::runtime
