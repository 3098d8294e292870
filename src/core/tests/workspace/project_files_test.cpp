// Which project files are visible, mirroring between a project and a checkout, comparing two
// trees and the checked write-back of a restore.
#include <gtest/gtest.h>

#include "../../src/workspace/project_tree.h"
#include "nalvo/workspace/project_files.h"
#include "workspace_test_support.h"

namespace {

using namespace nalvo;
using namespace nalvo::workspace_detail;
using namespace workspace_test;
namespace fs = std::filesystem;

TEST(ProjectFiles, VisibilityTable) {
  const struct {
    const char* path;
    bool hidden;
  } cases[] = {
      {"Build", false},       {"Cooked", false},         {"Content", false},
      {"Build/a.bin", true},  {"Cooked/x", true},        {"Content/x", true},
      {"Contents/Info", true}, {"Workspaces/w.json", true}, {".derived/x", true},
      {".drav/config.toml", true}, {".hidden", true},   {"Scenes/.cache/x", true},
      {"Scenes/Main.usda", false}, {"project.json", false}, {"project.json.tmp", true},
      {"project.json.before-2024", true}, {"project.json.before", false}, {"a/project.json.before-x", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(project_relative_path_is_hidden(c.path), c.hidden) << c.path;
  for (const char* bad : {"../x", "/abs", "..x", ".drav/y", "a/../../b", ""}) EXPECT_FALSE(is_valid_selected_path(bad)) << bad;
  EXPECT_TRUE(is_valid_selected_path("a/./b"));
}

TEST(ProjectFiles, MirroringMakesVisibleFilesEqualAndLeavesHiddenOnes) {
  drav_test::TempDir dir{"vesk-mirror"};
  const fs::path source = dir.path() / "src", target = dir.path() / "dst";
  write_all(source / "a.txt", "a");
  write_all(source / "Scenes" / "Main.usda", "scene");
  write_all(source / "Build" / "out.bin", "build");
  write_all(target / "stale.txt", "old");
  write_all(target / ".drav" / "config.toml", "keep");
  write_all(target / "a.txt", "older");
  mirror_visible_project_files(source, target);
  EXPECT_EQ(visible_project_files(target), (std::vector<std::string>{"Scenes/Main.usda", "a.txt"}));
  EXPECT_EQ(read_all(target / "a.txt"), "a");
  EXPECT_EQ(read_all(target / ".drav" / "config.toml"), "keep");
  EXPECT_FALSE(fs::exists(target / "Build"));

  fs::remove(source / "a.txt");
  write_all(source / "b.txt", "b");
  mirror_selected_project_files(source, target, {"a.txt", "b.txt"});
  EXPECT_FALSE(fs::exists(target / "a.txt"));
  EXPECT_EQ(read_all(target / "b.txt"), "b");
  EXPECT_EQ(error_of([&] { mirror_selected_project_files(source, target, {"../escape"}); }),
            "invalid changed project path while persisting workspace: ../escape");
}

TEST(ProjectFiles, DifferingFilesAreFoundByteForByte) {
  drav_test::TempDir dir{"vesk-differ"};
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  write_all(a / "same.txt", "same");
  write_all(b / "same.txt", "same");
  write_all(a / "empty", "");
  write_all(b / "empty", "");
  std::string big(200000, 'x');
  write_all(a / "last-byte.bin", big);
  big.back() = 'y';
  write_all(b / "last-byte.bin", big);
  write_all(a / "only-a", "1");
  write_all(b / "only-b", "1");
  write_all(a / ".hidden", "1");
  EXPECT_EQ(differing_project_workspace_files(a, b), (std::vector<std::string>{"last-byte.bin", "only-a", "only-b"}));
  fs::create_directories(b / "only-a");
  EXPECT_EQ(error_of([&] { differing_project_workspace_files(a, b); }),
            "workspace restore encountered an unsupported project entry: only-a");
}

TEST(ProjectFiles, MaterializationWritesVerifiesAndDeletes) {
  drav_test::TempDir dir{"vesk-materialize"};
  const fs::path source = dir.path() / "src", live = dir.path() / "live";
  write_all(source / "a.txt", "new a");
  write_all(source / "deep" / "b.txt", "b");
  write_all(live / "a.txt", "old a");
  write_all(live / "gone" / "tree" / "c.txt", "c");
  EXPECT_EQ(materialize_project_workspace_files_checked(source, live, {}), 0u);
  EXPECT_EQ(error_of([&] { materialize_project_workspace_files_checked(source, live, {"a.txt", "../x"}); }),
            "invalid restored project path: ../x");
  EXPECT_EQ(read_all(live / "a.txt"), "old a");  // nothing written when one path is invalid
  EXPECT_EQ(materialize_project_workspace_files_checked(source, live, {"a.txt", "deep/b.txt", "gone", "a.txt"}), 3u);
  EXPECT_EQ(read_all(live / "a.txt"), "new a");
  EXPECT_EQ(read_all(live / "deep" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(live / "gone"));
  EXPECT_TRUE(differing_project_workspace_files(source, live).empty());
  for (const auto& entry : fs::recursive_directory_iterator(live)) {
    EXPECT_EQ(entry.path().string().find(".vesk-restore-"), std::string::npos) << entry.path();
  }
}

}  // namespace
