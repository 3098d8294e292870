// The child of the sync kill test: brings a working copy to its branch's latest revision on
// the remote through drav.h, reporting each path it writes.
//
//   drav_sync_kill_child <working copy> <identity>
#include "../support/kill_child.h"

// The resolver and TLS libraries keep a few allocations to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

int main(int argc, char **argv) {
  if (argc != 3) return 64;
  const std::string root = argv[1], identity = argv[2];
  drav_globals_t globals{};
  globals.repository_path = DravString{root.data(), root.size()};
  globals.identity = DravString{identity.data(), identity.size()};
  DravRevisionSyncArgs args{};
  return kill_child::finish(
      drav_revision_sync(&globals, &args, 0, &kill_child::report_each<DRAV_EVENT_SYNC_FILE>));
}
