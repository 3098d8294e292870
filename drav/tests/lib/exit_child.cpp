// A process that uses the library and ends at once, the way a program ends: the test that
// starts it checks that it exits, and exits cleanly, whatever the library still has running.
//   exit_child local FOLDER        commit in a new repository, then return from main
//   exit_child local-stop FOLDER   the same, then drav_shutdown before returning
//   exit_child remote FOLDER URL   (signed in through the parent's token store) commit, push,
//                                  then drav_shutdown and return from main
//   exit_child remote-exit FOLDER URL  the same without drav_shutdown
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "drav.h"

// What the TLS and name-resolution libraries keep until the process ends is not the library's.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

std::string g_error;

void callback(const DravEvent* event, std::uint64_t) {
  if (event->kind == DRAV_EVENT_ERROR) g_error.assign(event->data.error.message.ptr, event->data.error.message.len);
}

bool commit(drav_globals_t& globals, const std::string& folder) {
  for (int i = 0; i < 20; ++i) {
    std::ofstream(folder + "/file-" + std::to_string(i) + ".txt") << "content " << i << "\n";
  }
  DravString everything{folder.data(), folder.size()};
  DravFileStageArgs stage{};
  stage.paths = DravStringArray{&everything, 1};
  stage.scan = 1;
  if (drav_file_stage(&globals, &stage, 0, &callback) != 0) return false;
  static const std::string message = "exit";
  DravRevisionCommitArgs args{};
  args.message = DravString{message.data(), message.size()};
  return drav_revision_commit(&globals, &args, 0, &callback) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  const std::string url = argc > 3 ? argv[3] : "exit-child";
  std::filesystem::create_directories(folder);
  static const std::string identity = "u-exit";
  drav_globals_t globals{};
  globals.repository_path = DravString{folder.data(), folder.size()};
  const bool remote = mode == "remote" || mode == "remote-exit";
  if (remote) {
    globals.identity = DravString{identity.data(), identity.size()};
  } else {
    globals.offline = 1;
  }
  DravRepositoryCreateArgs create{};
  create.repository_url = DravString{url.data(), url.size()};
  if (drav_repository_create(&globals, &create, 0, &callback) != 0 || !commit(globals, folder)) {
    std::fprintf(stderr, "exit child: %s\n", g_error.c_str());
    return 3;
  }
  if (remote) {
    DravBranchPushArgs push{};
    if (drav_branch_push(&globals, &push, 0, &callback) != 0) {
      std::fprintf(stderr, "exit child: push: %s\n", g_error.c_str());
      return 3;
    }
  }
  if (mode == "local-stop" || mode == "remote") drav_shutdown();
  return 0;
}
