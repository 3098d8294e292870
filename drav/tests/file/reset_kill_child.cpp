// Test helper for the kill test: resets a whole working copy through drav.h and prints one
// line per restored file as it goes, so that the parent can stop it at a chosen moment.
//
//   drav_reset_kill_child <working-tree root>
#include <cstdio>
#include <cstring>
#include <string>

#include "drav.h"

namespace {

void on_event(const DravEvent *event, uint64_t) {
  if (event->kind == DRAV_EVENT_FILE_RESET) {
    std::fputs("file\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  const std::string root = argv[1];
  drav_globals_t globals{};
  globals.offline = 1;
  globals.repository_path = DravString{root.data(), root.size()};
  DravString path{root.data(), root.size()};
  DravFileResetArgs args{};
  args.paths = DravStringArray{&path, 1};
  const uint32_t status = drav_file_reset(&globals, &args, 0, &on_event);
  std::printf("done %u\n", status);
  return static_cast<int>(status);
}
