// Test helper for the switch kill test: switches a working copy to a branch through drav.h,
// reporting each path it writes or removes.
//
//   drav_switch_kill_child <working-tree root> <branch>
#include "../support/kill_child.h"

int main(int argc, char **argv) {
  if (argc != 3) return 64;
  const std::string root = argv[1];
  const std::string branch = argv[2];
  drav_globals_t globals = kill_child::offline_globals(root);
  DravBranchSwitchArgs args{};
  args.branch = DravString{branch.data(), branch.size()};
  return kill_child::finish(
      drav_branch_switch(&globals, &args, 0, &kill_child::report_each<DRAV_EVENT_SYNC_FILE>));
}
