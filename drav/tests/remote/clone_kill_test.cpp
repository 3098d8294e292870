// A clone killed at moments chosen from its own progress: every file it left is whole, and
// cloning again into the same folder completes the working copy exactly. A few rounds run by
// default; DRAV_CLONE_KILL_ROUNDS asks for more.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "../support/kill_harness.h"
#include "../support/remote_fixture.h"

// LeakSanitizer looks this function up by name at run time, which is why it has C linkage and
// default visibility; `used` keeps it although nothing in the program calls it. Each line of the
// string drops the leak reports whose stack passes through that library.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
using kill_harness::slurp;
namespace fs = std::filesystem;

constexpr int kFiles = 400;
const std::string kIdentity = "u-alice";

// The content depends on the number alone, so the checks recompute it instead of storing it. Sizes
// run from 1 to 20000 bytes: file 0 is just "f", and file 153 gets 20043 % 20000 + 1 = 44 bytes.
std::string content_of(int i) {
  std::string unit = "file " + std::to_string(i) + " ";
  std::string out;
  const std::size_t size = static_cast<std::size_t>(i) * 131 % 20000 + 1;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}
// Spreads the files evenly over 20 folders: 25 gives "d5/f25.txt".
std::string path_of(int i) { return "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt"; }

drav_globals_t globals_of(const std::string& path) {  // `path` outlives the record
  drav_globals_t g{};
  g.repository_path = str(path);
  g.identity = str(kIdentity);
  return g;
}

TEST(CloneKill, KilledCloneLeavesWholeFilesAndARerunCompletesIt) {
  Remote remote;
  remote.sign_in(kIdentity, "alice");
  const fs::path origin = remote.dir.path() / "origin";
  fs::create_directories(origin);
  const std::string url = remote.url() + "/killed-clone";
  Recorder r;
  const std::string origin_path = origin.string();
  drav_globals_t g = globals_of(origin_path);
  DravRepositoryCreateArgs create{};
  create.repository_url = str(url);
  ASSERT_EQ(drav_repository_create(&g, &create, r.data(), &Recorder::callback), 0u) << r.error();
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories((origin / path_of(i)).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the stage reads the file.
    std::ofstream(origin / path_of(i), std::ios::binary) << content_of(i);
  }
  const std::string root = origin.string();
  std::vector<DravString> paths = {str(root)};
  DravFileStageArgs stage{};
  stage.paths = DravStringArray{paths.data(), paths.size()};
  stage.scan = 1;
  ASSERT_EQ(drav_file_stage(&g, &stage, r.data(), &Recorder::callback), 0u) << r.error();
  const std::string message = "many files";
  DravRevisionCommitArgs commit{};
  commit.message = str(message);
  ASSERT_EQ(drav_revision_commit(&g, &commit, r.data(), &Recorder::callback), 0u) << r.error();
  DravBranchPushArgs push{};
  ASSERT_EQ(drav_branch_push(&g, &push, r.data(), &Recorder::callback), 0u) << r.error();

  const int rounds = kill_harness::rounds("DRAV_CLONE_KILL_ROUNDS", 2);
  // The seed differs on each run; the trace below records the chosen stop, so a failure shows
  // which one it was.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    // A folder per round keeps one round's files from passing for another's.
    const fs::path target = remote.dir.path() / ("copy" + std::to_string(round));
    const int stop_after = std::uniform_int_distribution<int>(0, kFiles - 1)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(stop_after));
    // A fatal failure inside the helper returns only from the helper; this wrapper ends the test
    // too.
    ASSERT_NO_FATAL_FAILURE(
        kill_harness::run_and_kill({CLONE_KILL_CHILD_PATH, url, target.string(), kIdentity}, stop_after));
    for (int i = 0; i < kFiles; ++i) {
      // A file the killed clone never reached may be missing; one that exists must be complete.
      if (!fs::exists(target / path_of(i))) continue;
      ASSERT_EQ(slurp(target / path_of(i)), content_of(i)) << "half-written: " << path_of(i);
    }
    Recorder again;
    const std::string target_path = target.string();
    drav_globals_t cg = globals_of(target_path);
    DravRepositoryCloneArgs args{};
    args.repository_url = str(url);
    ASSERT_EQ(drav_repository_clone(&cg, &args, again.data(), &Recorder::callback), 0u) << again.error();
    // No file may be missing now, so the existence check is gone.
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(slurp(target / path_of(i)), content_of(i)) << path_of(i);
    kill_harness::expect_no_temporary_files(target);
  }
}

}  // namespace
