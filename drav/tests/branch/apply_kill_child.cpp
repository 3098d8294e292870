// Test helper for the merge kill test: merges a branch into the working copy, or reverts a
// revision there, through drav.h, printing a line once the call has applied its changes (the
// whole tree written, its own commit still to come).
//
//   drav_apply_kill_child <working-tree root> merge <branch>
//   drav_apply_kill_child <working-tree root> revert <revision>
#include "../support/kill_child.h"

int main(int argc, char **argv) {
  if (argc != 4) return 64;
  const std::string root = argv[1];
  const std::string mode = argv[2];
  const std::string named = argv[3];
  drav_globals_t globals = kill_child::offline_globals(root);
  const DravString text{named.data(), named.size()};
  if (mode == "merge") {
    DravBranchMergeStartArgs args{};
    args.branch = text;
    return kill_child::finish(
        drav_branch_merge_start(&globals, &args, 0, &kill_child::report_each<DRAV_EVENT_BRANCH_MERGE_APPLIED>));
  }
  if (mode != "revert") return 64;
  DravRevisionRevertArgs args{};
  args.revision = text;
  return kill_child::finish(
      drav_revision_revert(&globals, &args, 0, &kill_child::report_each<DRAV_EVENT_REVERT_APPLY>));
}
