#pragma once
// What the children of the kill tests share: each runs one call through drav.h and prints a
// line that starts with "file" for every path the call writes, as it goes, so that the parent
// can stop it at a chosen moment. The lines are long, so that a parent that reads them slowly
// holds the call back instead of letting it run ahead into the pipe. When the call returns,
// the child prints "done <status>" and exits with the status.
#include <cstdint>
#include <cstdio>
#include <string>

#include "drav.h"

namespace kill_child {

// The event callback: one progress line for each event of kind `Kind`.
template <std::uint32_t Kind>
void report_each(const DravEvent *event, std::uint64_t) {
  if (event->kind == Kind) {
    static const std::string line = "file" + std::string(123, ' ') + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

// The globals of a call on the working copy at `root`, with no remote (`root` outlives them).
inline drav_globals_t offline_globals(const std::string &root) {
  drav_globals_t globals{};
  globals.offline = 1;
  globals.repository_path = DravString{root.data(), root.size()};
  return globals;
}

inline int finish(std::uint32_t status) {
  std::printf("done %u\n", status);
  return static_cast<int>(status);
}

}  // namespace kill_child
