// Run by the commit kill test and killed at a random moment: for each commit number from the
// first to the last argument, writes that commit's working tree, stages it and commits it, and
// prints "ACK <n> <revision>" once the commit call has answered.
#include "../repository/repository_test_support.h"
#include "commit_kill_content.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

struct Committed {
  bool seen = false;
  std::uint8_t revision[32] = {};
  std::string error;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Committed *>(user_data);
    if (event->kind == DRAV_EVENT_COMMIT) {
      self->seen = true;
      std::memcpy(self->revision, event->data.commit.revision, 32);
    } else if (event->kind == DRAV_EVENT_ERROR) {
      self->error.assign(event->data.error.message.ptr, event->data.error.message.len);
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  namespace fs = std::filesystem;
  using namespace repository_test;
  const fs::path root = argv[1];
  Globals globals(root.string());
  for (int n = std::atoi(argv[2]); n <= std::atoi(argv[3]); ++n) {
    for (const auto &[path, content] : commit_kill::tree_of_commit(n)) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path, std::ios::binary | std::ios::trunc) << content;
    }
    Recorder staged;
    const std::string root_text = root.string();
    DravString everything = text(root_text);
    DravFileStageArgs stage{};
    stage.paths = DravStringArray{&everything, 1};
    stage.scan = 1;
    if (drav_file_stage(&globals.record, &stage, staged.user_data(), &Recorder::callback) != 0) return 3;
    Committed committed;
    const std::string message = "commit " + std::to_string(n);
    DravRevisionCommitArgs args{};
    args.message = text(message);
    if (drav_revision_commit(&globals.record, &args, reinterpret_cast<std::uint64_t>(&committed),
                             &Committed::callback) != 0 ||
        !committed.seen) {
      std::fprintf(stdout, "FAIL %d %s\n", n, committed.error.c_str());
      std::fflush(stdout);
      return 4;
    }
    std::fprintf(stdout, "ACK %d ", n);
    for (std::uint8_t b : committed.revision) std::fprintf(stdout, "%02x", b);
    std::fprintf(stdout, "\n");
    std::fflush(stdout);
  }
  return 0;
}
