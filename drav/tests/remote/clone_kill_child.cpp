// Test helper for the clone kill test: clones a repository through drav.h and prints one line
// per path the clone writes, as it goes, so that the parent can stop it at a chosen moment.
// The lines are long, so that a parent that reads them slowly holds the clone back.
//
//   drav_clone_kill_child <repository url> <target folder> <identity>
#include <cstdio>
#include <string>

#include "drav.h"

namespace {

void on_event(const DravEvent *event, uint64_t) {
  if (event->kind == DRAV_EVENT_SYNC_FILE) {
    static const std::string line = "file" + std::string(123, ' ') + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 64;
  const std::string url = argv[1], root = argv[2], identity = argv[3];
  drav_globals_t globals{};
  globals.repository_path = DravString{root.data(), root.size()};
  globals.identity = DravString{identity.data(), identity.size()};
  DravRepositoryCloneArgs args{};
  args.repository_url = DravString{url.data(), url.size()};
  const uint32_t status = drav_repository_clone(&globals, &args, 0, &on_event);
  std::printf("done %u\n", status);
  return static_cast<int>(status);
}
