#include "nalvo/streaming/streaming_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nalvo::runtime {

bool streaming_logs_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("NALVO_RUNTIME_LOGS");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0 &&
           std::strcmp(value, "FALSE") != 0;
  }();
  return enabled;
}

void streaming_log_line(const std::string& line) {
  if (!streaming_logs_enabled()) return;
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace nalvo::runtime
