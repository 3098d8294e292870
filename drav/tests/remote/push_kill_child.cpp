// The child of the push kill test: sends a working copy's local commits to the remote, or
// commits its staged state with the content uploaded, through drav.h. It prints "started"
// before the call, so that the parent can place its kill from the call's beginning.
//
//   drav_push_kill_child <working copy> <identity> push
//   drav_push_kill_child <working copy> <identity> commit <message>
#include "../support/kill_child.h"

// The resolver and TLS libraries keep a few allocations to the end of the process.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

int main(int argc, char **argv) {
  if (argc < 4) return 64;
  const std::string root = argv[1], identity = argv[2], call = argv[3];
  drav_globals_t globals{};
  globals.repository_path = DravString{root.data(), root.size()};
  globals.identity = DravString{identity.data(), identity.size()};
  std::puts("started");
  std::fflush(stdout);
  if (call == "push" && argc == 4) {
    DravBranchPushArgs args{};
    return kill_child::finish(drav_branch_push(&globals, &args, 0, nullptr));
  }
  if (call == "commit" && argc == 5) {
    const std::string message = argv[4];
    DravRevisionCommitArgs args{};
    args.message = DravString{message.data(), message.size()};
    return kill_child::finish(drav_revision_commit(&globals, &args, 0, nullptr));
  }
  return 64;
}
