// The child of the racing copies test: one call through drav.h on a working copy, as a tool
// built on the library runs, with every error the call reports printed as an "error" line and
// its status as the last line ("done <status>").
//
//   drav_racing_child <working copy> <identity> push|sync
//   drav_racing_child <working copy> <identity> commit <message>
#include <cstdio>
#include <string>

#include "drav.h"

// The resolver and TLS libraries keep a few allocations to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

void print_errors(const DravEvent *event, std::uint64_t) {
  if (event->kind != DRAV_EVENT_ERROR) return;
  std::printf("error %d %.*s\n", static_cast<int>(event->data.error.code), static_cast<int>(event->data.error.message.len),
              event->data.error.message.ptr);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 64;
  const std::string root = argv[1], identity = argv[2], call = argv[3];
  drav_globals_t globals{};
  globals.repository_path = DravString{root.data(), root.size()};
  globals.identity = DravString{identity.data(), identity.size()};
  std::uint32_t status = 0;
  if (call == "push" && argc == 4) {
    DravBranchPushArgs args{};
    status = drav_branch_push(&globals, &args, 0, print_errors);
  } else if (call == "sync" && argc == 4) {
    DravRevisionSyncArgs args{};
    status = drav_revision_sync(&globals, &args, 0, print_errors);
  } else if (call == "commit" && argc == 5) {
    const std::string message = argv[4];
    DravRevisionCommitArgs args{};
    args.message = DravString{message.data(), message.size()};
    status = drav_revision_commit(&globals, &args, 0, print_errors);
  } else {
    return 64;
  }
  std::printf("done %u\n", status);
  return static_cast<int>(status);
}
