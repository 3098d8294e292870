// Test helper for the clone kill test: clones a repository through drav.h, reporting each path
// it writes.
//
//   drav_clone_kill_child <repository url> <target folder> <identity>
#include "../support/kill_child.h"

int main(int argc, char **argv) {
  if (argc != 4) return 64;
  const std::string url = argv[1], root = argv[2], identity = argv[3];
  drav_globals_t globals{};
  globals.repository_path = DravString{root.data(), root.size()};
  globals.identity = DravString{identity.data(), identity.size()};
  DravRepositoryCloneArgs args{};
  args.repository_url = DravString{url.data(), url.size()};
  return kill_child::finish(
      drav_repository_clone(&globals, &args, 0, &kill_child::report_each<DRAV_EVENT_SYNC_FILE>));
}
