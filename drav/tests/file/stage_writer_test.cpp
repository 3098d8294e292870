// A file that a writer keeps replacing while it is staged: every stage either records one of
// the versions the file had (its size, and its change against the committed version) or
// reports an error; once the writer stops, staging records the version that stayed.
#include "file_call_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace file_test;

TEST(StageWhileWriting, EachStageRecordsOneWholeVersion) {
  Repository repo;
  const std::string committed(64 * 1024, 'a');
  const std::string edited(96 * 1024, 'b');
  repo.write("asset.bin", committed);
  Events first;
  ASSERT_EQ(repo.stage(first, {repo.at("asset.bin")}), 0u) << first_error(first);
  repo.promote();

  // The writer saves the way editors do: a new file beside the old one, renamed over it.
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const fs::path temporary = repo.root() / "asset.bin.saving";
      std::ofstream(temporary, std::ios::binary) << (i % 2 == 0 ? edited : committed);
      fs::rename(temporary, repo.root() / "asset.bin");
      saves.fetch_add(1);
    }
  });
  // A failed assertion returns early: the writer still has to stop and be joined.
  struct StopWriter {
    std::atomic<bool>& stop;
    std::thread& writer;
    ~StopWriter() {
      stop = true;
      if (writer.joinable()) writer.join();
    }
  } stop_writer{stop, writer};

  int staged_rounds = 0;
  for (int round = 0; round < 20 || saves.load() < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Events unstaged;
    ASSERT_EQ(repo.unstage(unstaged, {repo.at("asset.bin")}), 0u) << first_error(unstaged);
    Events staged;
    const std::uint32_t result = repo.stage(staged, {repo.at("asset.bin")});
    if (result != 0) {
      // Reported, not recorded: the staged state keeps what it had.
      EXPECT_EQ(staged.errors.size(), 1u);
      continue;
    }
    ++staged_rounds;
    Events status;
    ASSERT_EQ(repo.staged_status(status), 0u) << first_error(status);
    const auto found = status.status_sizes.find("asset.bin");
    if (found != status.status_sizes.end()) {
      // Recorded as a change: it is the whole edited version, never a mix of the two sizes.
      EXPECT_EQ(found->second, edited.size());
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(staged_rounds, 0);

  // Settled on the version the writer saved last.
  const bool last_is_edit = saves.load() % 2 == 1;
  Events unstaged;
  ASSERT_EQ(repo.unstage(unstaged, {repo.at("asset.bin")}), 0u) << first_error(unstaged);
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("asset.bin")}), 0u) << first_error(staged);
  Events status;
  ASSERT_EQ(repo.staged_status(status), 0u) << first_error(status);
  if (last_is_edit) {
    ASSERT_EQ(status.status_sizes.count("asset.bin"), 1u);
    EXPECT_EQ(status.status_sizes["asset.bin"], edited.size());
  } else {
    EXPECT_EQ(status.status_sizes.count("asset.bin"), 0u) << "the committed version is no change";
  }
}

}  // namespace
