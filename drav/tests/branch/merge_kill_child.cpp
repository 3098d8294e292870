// Test helper for the merge kill test: merges a branch into the working copy through drav.h,
// reporting each path it writes.
//
//   drav_merge_kill_child <working-tree root> <branch>
#include "../support/kill_child.h"

int main(int argc, char **argv) {
  if (argc != 3) return 64;
  const std::string root = argv[1];
  const std::string branch = argv[2];
  drav_globals_t globals = kill_child::offline_globals(root);
  DravBranchMergeStartArgs args{};
  args.branch = DravString{branch.data(), branch.size()};
  return kill_child::finish(
      drav_branch_merge_start(&globals, &args, 0, &kill_child::report_each<DRAV_EVENT_SYNC_FILE>));
}
