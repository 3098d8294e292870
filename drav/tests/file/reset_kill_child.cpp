// Test helper for the reset kill test: resets a whole working copy through drav.h, reporting
// each file it restores.
//
//   drav_reset_kill_child <working-tree root>
#include "../support/kill_child.h"

int main(int argc, char **argv) {
  if (argc != 2) return 64;
  const std::string root = argv[1];
  drav_globals_t globals = kill_child::offline_globals(root);
  DravString path{root.data(), root.size()};
  DravFileResetArgs args{};
  args.paths = DravStringArray{&path, 1};
  return kill_child::finish(
      drav_file_reset(&globals, &args, 0, &kill_child::report_each<DRAV_EVENT_FILE_RESET>));
}
