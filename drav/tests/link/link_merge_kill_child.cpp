// Test helper for the linked merge kill test: merges a branch into the working copy through
// drav.h and kills itself with SIGKILL when the merge sends the given event for the given time,
// so that the parent finds a run cut off at a known step (each linked repository's merge, and
// then the working copy's, sends one merge start and one merge applied event). With a path
// prefix, only the file events (kind 177) of paths that begin with it are counted. With a link
// path, only that link is merged. Kind 0 counts every event but log lines and progress reports,
// whose number depends on timing, so that a run can be cut at each of its steps in turn.
//
//   drav_link_merge_kill_child <working-tree root> <identity> <branch> <event kind> <count> [<prefix> [<link>]]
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

bool steady(std::uint32_t kind) {
  return kind != DRAV_EVENT_LOG && kind != DRAV_EVENT_PROGRESS && kind != DRAV_EVENT_COMMIT_PROGRESS &&
         kind != DRAV_EVENT_STAGE_PROGRESS && kind != DRAV_EVENT_FILE_RESET_PROGRESS;
}

bool counts(const DravEvent *event) {
  if (kill_kind == 0) return steady(event->kind);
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
  if (argc < 6 || argc > 8) return 64;
  if (argc >= 7) prefix = argv[6];
  const std::string link = argc == 8 ? argv[7] : "";
  const std::string root = argv[1];
  const std::string identity = argv[2];
  const std::string branch = argv[3];
  kill_kind = static_cast<std::uint32_t>(std::atoi(argv[4]));
  kill_count = std::atoi(argv[5]);
  drav_globals_t globals{};
  globals.repository_path = DravString{root.data(), root.size()};
  globals.identity = DravString{identity.data(), identity.size()};
  DravBranchMergeStartArgs args{};
  args.branch = DravString{branch.data(), branch.size()};
  args.link = DravString{link.data(), link.size()};
  const uint32_t status = drav_branch_merge_start(&globals, &args, 0, &on_event);
  std::printf("done %u\n", status);
  return static_cast<int>(status);
}
