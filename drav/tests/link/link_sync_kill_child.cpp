// Test helper for the kill test of a sync that merges across links: brings a working copy to
// its branch's latest revision on the remote through drav.h and kills itself with SIGKILL when
// the sync sends the given event for the given time (the linked repository's merge, and then
// the working copy's, each send one merge start and one merge applied event). With a path
// prefix, only the file events (kind 177) of paths that begin with it are counted.
//
//   drav_link_sync_kill_child <working-tree root> <identity> <event kind> <count> [<prefix>]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drav.h"

namespace {

std::uint32_t kill_kind = 0;
int kill_count = 0;
std::string prefix;
std::atomic<int> seen{0};

bool counts(const DravEvent *event) {
  if (event->kind != kill_kind) return false;
  if (prefix.empty() || event->kind != DRAV_EVENT_SYNC_FILE) return true;
  const DravString &path = event->data.sync_file.path;
  return path.len >= prefix.size() && std::string(path.ptr, prefix.size()) == prefix;
}

void on_event(const DravEvent *event, uint64_t) {
  if (counts(event) && ++seen == kill_count) ::raise(SIGKILL);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) return 64;
  if (argc == 6) prefix = argv[5];
  const std::string root = argv[1];
  const std::string identity = argv[2];
  kill_kind = static_cast<std::uint32_t>(std::atoi(argv[3]));
  kill_count = std::atoi(argv[4]);
  drav_globals_t globals{};
  globals.repository_path = DravString{root.data(), root.size()};
  globals.identity = DravString{identity.data(), identity.size()};
  DravRevisionSyncArgs args{};
  const uint32_t status = drav_revision_sync(&globals, &args, 0, &on_event);
  std::printf("done %u\n", status);
  return static_cast<int>(status);
}
