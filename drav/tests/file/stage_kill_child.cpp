// Run by the stage kill test and killed at a moment the test picks from what this program
// reports: round after round it adds files to the working tree and stages the whole tree,
// printing one line per round begun, per event of the stage call, and per round done (staged
// and flushed to disk).
//
//   drav_stage_kill_child <working-tree root> <files per round> <rounds>
#include "../repository/repository_test_support.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

void on_event(const DravEvent *event, std::uint64_t) {
  if (event->kind == DRAV_EVENT_STAGE_FILE || event->kind == DRAV_EVENT_STAGE_PROGRESS) {
    std::fputs("event\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  using namespace repository_test;
  const std::filesystem::path root = argv[1];
  const int files = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  Globals globals(root.string());
  for (int round = 0; round < rounds; ++round) {
    const std::filesystem::path folder = root / ("r" + std::to_string(round));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      // Content differs per file, so that every file is its own stored object.
      std::string content(2048 + (i % 7) * 1024, static_cast<char>('a' + i % 26));
      content += std::to_string(round) + ":" + std::to_string(i);
      std::ofstream(folder / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << content;
    }
    std::printf("begin %d\n", round);
    std::fflush(stdout);
    const std::string everything = root.string();
    DravString path{everything.data(), everything.size()};
    DravFileStageArgs args{};
    args.paths = DravStringArray{&path, 1};
    args.scan = 1;
    if (drav_file_stage(&globals.record, &args, 0, &on_event) != 0) return 1;
    // A finished call leaves its stores to a background flush; the round counts as done once
    // the stores are on disk.
    DravRepositoryFlushArgs flush{};
    if (drav_repository_flush(&globals.record, &flush, 0, &on_event) != 0) return 1;
    std::printf("done %d\n", round);
    std::fflush(stdout);
  }
  return 0;
}
