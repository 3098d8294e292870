// Test helper for the merge kill test: merges a branch into the working copy through drav.h and
// prints one line per path the merge writes, as it goes, so that the parent can stop it at a
// chosen moment. The lines are long, so that a parent that reads them slowly holds the merge
// back instead of letting it run ahead into the pipe.
//
//   drav_merge_kill_child <working-tree root> <branch>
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
  if (argc != 3) return 64;
  const std::string root = argv[1];
  const std::string branch = argv[2];
  drav_globals_t globals{};
  globals.offline = 1;
  globals.repository_path = DravString{root.data(), root.size()};
  DravBranchMergeStartArgs args{};
  args.branch = DravString{branch.data(), branch.size()};
  const uint32_t status = drav_branch_merge_start(&globals, &args, 0, &on_event);
  std::printf("done %u\n", status);
  return static_cast<int>(status);
}
