// The stage call through the public header on real working trees: files and folders staged
// and seen by status as staged, what is staged again after an edit, deletions of what the disk
// no longer has, paths outside the working copy and inside its repository folder, names that
// differ only in case, the counts the call reports, and the temporary files killed calls left,
// which a walk of the working tree removes.
#include "file_call_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace {

using namespace file_test;

TEST(StageCall, StagedFilesAndFoldersShowAsStaged) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  repo.write("dir/deep/c.txt", "gamma");
  fs::create_directories(repo.root() / "empty");

  Events staged;
  ASSERT_EQ(repo.stage(staged, {(repo.root()).string()}), 0u) << (staged.errors.empty() ? "" : staged.errors[0]);
  EXPECT_EQ(staged.kinds.front(), DRAV_EVENT_STAGE_START);
  EXPECT_EQ(staged.sorted(staged.staged_files),
            (std::vector<std::string>{"A a.txt", "A dir/b.txt", "A dir/deep/c.txt"}));
  ASSERT_TRUE(staged.final_counts);
  EXPECT_EQ(staged.final_counts->files_added, 3u);
  EXPECT_EQ(staged.final_counts->directories_added, 3u);  // dir, dir/deep, empty
  EXPECT_EQ(staged.final_counts->total, 6u);
  EXPECT_EQ(std::count(staged.kinds.begin(), staged.kinds.end(), DRAV_EVENT_STAGE_STATE), 1);

  Events status;
  ASSERT_EQ(repo.staged_status(status), 0u);
  EXPECT_EQ(status.sorted(status.status_files),
            (std::vector<std::string>{"A a.txt staged dirty", "A dir staged dirty", "A dir/b.txt staged dirty",
                                      "A dir/deep staged dirty", "A dir/deep/c.txt staged dirty",
                                      "A empty staged dirty"}));

  // Staging again with nothing changed writes nothing.
  Events again;
  ASSERT_EQ(repo.stage(again, {repo.root().string()}), 0u);
  EXPECT_TRUE(again.staged_files.empty());
  EXPECT_EQ(std::count(again.kinds.begin(), again.kinds.end(), DRAV_EVENT_STAGE_STATE), 0);
}

TEST(StageCall, DeletionsAndTypeChangesAreStaged) {
  Repository repo;
  repo.write("keep.txt", "keep");
  repo.write("gone.txt", "gone");
  repo.write("swap/inner.txt", "inner");
  Events first;
  ASSERT_EQ(repo.stage(first, {repo.root().string()}), 0u);

  fs::remove(repo.root() / "gone.txt");
  fs::remove_all(repo.root() / "swap");
  repo.write("swap", "now a file");
  Events second;
  ASSERT_EQ(repo.stage(second, {(repo.root() / "gone.txt").string(), (repo.root() / "swap").string()}), 0u)
      << (second.errors.empty() ? "" : second.errors[0]);
  EXPECT_EQ(second.sorted(second.staged_files), (std::vector<std::string>{"A swap", "D gone.txt", "D swap/inner.txt"}));
}

TEST(StageCall, PathsOutsideOrInsideTheRepositoryFolderStageNothing) {
  Repository repo;
  repo.write("a.txt", "alpha");
  const drav_test::TempDir elsewhere("drav-stage-outside");
  Events events;
  ASSERT_EQ(repo.stage(events, {elsewhere.path().string(), (repo.root() / ".drav").string()}), 0u)
      << (events.errors.empty() ? "" : events.errors[0]);
  EXPECT_EQ(events.ignored, std::vector<std::string>{elsewhere.path().string()});
  EXPECT_EQ(events.excluded, std::vector<std::string>{".drav"});
  EXPECT_TRUE(events.staged_files.empty());
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->total, 0u);

  // A path the repository never had and the disk does not have either.
  Events missing;
  EXPECT_EQ(repo.stage(missing, {(repo.root() / "never.txt").string()}), 1u);
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("Invalid path never.txt"), std::string::npos) << missing.errors[0];
}

TEST(StageCall, NamesDifferingOnlyInCaseStopTheFolder) {
  Repository repo;
  repo.write("docs/Readme.md", "one");
  repo.write("docs/README.md", "two");
  Events events;
  EXPECT_EQ(repo.stage(events, {(repo.root() / "docs").string()}), 1u);
  ASSERT_EQ(events.errors.size(), 1u);
  EXPECT_NE(events.errors[0].find("A name case mismatch was detected"), std::string::npos) << events.errors[0];
}

// The next call that walks the working tree (a status scan, a stage) removes the temporary
// files a killed call left beside the files it was writing, and reports none of them; a user's
// file, folder or link whose name only looks like one stays, and is a user's file to the call.
TEST(StageCall, AWalkRemovesTheTemporariesKilledCallsLeft) {
  struct NextCall {
    const char *name;
    std::function<std::uint32_t(Repository &, Events &)> run;
    std::function<std::vector<std::string>(const Events &)> reported;  // "A path" lines
  };
  auto first_words = [](const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &line : lines) out.push_back(line.substr(0, line.find(' ', 2)));
    return out;
  };
  const NextCall calls[] = {
      {"status scan",
       [](Repository &repo, Events &events) {
         DravRepositoryStatusArgs args{};
         args.scan = 1;
         return drav_repository_status(&repo.globals(), &args, events.user_data(), &Events::callback);
       },
       [&](const Events &events) { return first_words(events.status_files); }},
      {"stage", [](Repository &repo, Events &events) { return repo.stage(events, {repo.root().string()}); },
       [&](const Events &events) { return first_words(events.staged_files); }},
  };
  // Named as the library names the temporary of a file it writes: the target's name with the
  // suffix after its extension (a dot stands in for a missing one).
  const std::vector<std::string> left = {"a.txt.~dravtemp", "Makefile..~dravtemp", "d/x.md.~dravtemp",
                                         "d/gone.bin.~dravtemp", "d/e/shared.txt~theirs.~dravtemp"};
  // Files of the user's that merely look like temporaries.
  const std::vector<std::string> kept = {"notes.~dravtemp", "a.txt.~dravtemp.bak", "a.txt~dravtemp",
                                         "d/x.md.dravtemp", "d/e/.~dravtemp"};
  const std::set<std::string> shown = {"A a.txt.~dravtemp.bak", "A a.txt~dravtemp", "A d/x.md.dravtemp"};
  for (const NextCall &call : calls) {
    SCOPED_TRACE(call.name);
    Repository repo;
    repo.write("a.txt", "alpha");
    repo.write("Makefile", "all:");
    repo.write("d/x.md", "ex");
    repo.write("d/e/shared.txt", "shared");
    for (const std::string &path : left) repo.write(path, "half written");
    for (const std::string &path : kept) repo.write(path, "mine: " + path);
    repo.write("folder.txt.~dravtemp/inside.txt", "mine");
    fs::create_symlink("a.txt", repo.root() / "link.txt.~dravtemp");
    // The calls that left them ended before this one began (file times come from a clock
    // that moves in steps of a few milliseconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Events events;
    ASSERT_EQ(call.run(repo, events), 0u) << first_error(events);
    for (const std::string &path : left) EXPECT_FALSE(fs::exists(fs::symlink_status(repo.root() / path))) << path;
    for (const std::string &path : kept) {
      std::ifstream in(repo.root() / path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, "mine: " + path);
    }
    EXPECT_TRUE(fs::exists(repo.root() / "folder.txt.~dravtemp/inside.txt"));
    EXPECT_TRUE(fs::is_symlink(repo.root() / "link.txt.~dravtemp"));
    const std::vector<std::string> reported = call.reported(events);
    for (const std::string &line : reported) {
      EXPECT_EQ(std::find(left.begin(), left.end(), line.substr(2)), left.end()) << line;
    }
    for (const std::string &line : shown) {
      EXPECT_NE(std::find(reported.begin(), reported.end(), line), reported.end()) << line;
    }
  }
}

}  // namespace
