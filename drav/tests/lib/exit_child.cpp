// A process that uses the library and ends at once, the way a program ends: the test that
// starts it checks that it exits, and exits cleanly, whatever the library still has running.
//   exit_child local FOLDER        commit in a new repository, then return from main
//   exit_child local-stop FOLDER   the same, then drav_shutdown before returning
//   exit_child remote FOLDER URL   (signed in through the parent's token store) commit, push,
//                                  then drav_shutdown and return from main
//   exit_child remote-exit FOLDER URL  the same without drav_shutdown
//   exit_child switch-exit FOLDER  two branches of many files, then return from main while the
//                                  switch between them (started with its _async form) writes them
//   exit_child merge-exit FOLDER   the same with a merge of the other branch
//   exit_child reset-exit FOLDER   the same with a file reset of the user's edits of every file
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

DravString text(const std::string& s) { return DravString{s.data(), s.size()}; }

bool stage_and_commit(drav_globals_t& globals, const std::string& folder, const std::string& message) {
  DravString everything = text(folder);
  DravFileStageArgs stage{};
  stage.paths = DravStringArray{&everything, 1};
  stage.scan = 1;
  if (drav_file_stage(&globals, &stage, 0, &callback) != 0) return false;
  DravRevisionCommitArgs args{};
  args.message = text(message);
  return drav_revision_commit(&globals, &args, 0, &callback) == 0;
}

bool commit(drav_globals_t& globals, const std::string& folder) {
  for (int i = 0; i < 20; ++i) {
    std::ofstream(folder + "/file-" + std::to_string(i) + ".txt") << "content " << i << "\n";
  }
  return stage_and_commit(globals, folder, "exit");
}

constexpr int kManyFiles = 600;

void write_many(const std::string& folder, const std::string& side) {
  for (int i = 0; i < kManyFiles; ++i) {
    const std::string dir = folder + "/d" + std::to_string(i % 8);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << "file " << i << "\n" << side << "\n";
  }
}

// Files the call in flight has written or put back so far.
std::atomic<int> g_written{0};

void counting(const DravEvent* event, std::uint64_t) {
  if (event->kind == DRAV_EVENT_SYNC_FILE || event->kind == DRAV_EVENT_FILE_RESET) g_written.fetch_add(1);
}

// Main and a branch "feature" that rewrites every file; main then moves on by a file of its own
// and the working copy stands on it. Then the call of `mode` starts, and main returns once it
// has written some of the files, with most of them still to go.
bool start_and_leave(drav_globals_t& globals, const std::string& folder, const std::string& mode) {
  static const std::string feature = "feature", main_branch = "main", message = "merge";
  write_many(folder, "main");
  if (!stage_and_commit(globals, folder, "main")) return false;
  DravBranchCreateArgs create{};
  create.branch = text(feature);
  if (drav_branch_create(&globals, &create, 0, &callback) != 0) return false;
  write_many(folder, "feature");
  if (!stage_and_commit(globals, folder, "feature")) return false;
  DravBranchSwitchArgs back{};
  back.branch = text(main_branch);
  if (drav_branch_switch(&globals, &back, 0, &callback) != 0) return false;
  std::ofstream(folder + "/main-only.txt") << "main\n";
  if (!stage_and_commit(globals, folder, "main again")) return false;
  if (mode == "switch-exit") {
    DravBranchSwitchArgs to{};
    to.branch = text(feature);
    drav_branch_switch_async(&globals, &to, 0, &counting);
  } else if (mode == "merge-exit") {
    DravBranchMergeStartArgs merge{};
    merge.branch = text(feature);
    merge.message = text(message);
    drav_branch_merge_start_async(&globals, &merge, 0, &counting);
  } else {
    write_many(folder, "the user's");
    DravString path = text(folder);
    DravFileResetArgs reset{};
    reset.paths = DravStringArray{&path, 1};
    drav_file_reset_async(&globals, &reset, 0, &counting);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_written.load() < 20 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return true;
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
  if (mode == "switch-exit" || mode == "merge-exit" || mode == "reset-exit") {
    if (drav_repository_create(&globals, &create, 0, &callback) != 0 || !start_and_leave(globals, folder, mode)) {
      std::fprintf(stderr, "exit child: %s\n", g_error.c_str());
      return 3;
    }
    return 0;
  }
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
