// Workspace behaviour that needs no remote: listing and the picker order, the reconciliation
// with a branch listing, checkout folders and the ids refused before they become folders,
// history preview ids, canonical scene paths, and content hashes of files outside any
// repository.
#include <gtest/gtest.h>

#include "../../src/workspace/workspace_branch_index.h"
#include "../../src/workspace/workspace_checkouts.h"
#include "../../src/workspace/workspace_scene_paths.h"
#include "nalvo/workspace/project_file_hash.h"
#include "nalvo/workspace/workspace_lifecycle.h"
#include "nalvo/workspace/workspace_listing.h"
#include "nalvo/workspace/workspace_merge.h"
#include "nalvo/workspace/workspace_scene.h"
#include "workspace_test_support.h"

namespace {

using namespace nalvo;
using namespace nalvo::workspace_detail;
using namespace workspace_test;
namespace fs = std::filesystem;

ProjectWorkspace record(const std::string& id, const std::string& updated, bool archived = false) {
  ProjectWorkspace w;
  w.id = id;
  w.parent_id = "main";
  w.updated_at = updated;
  w.archived = archived;
  return w;
}

std::vector<std::string> ids(const std::vector<ProjectWorkspace>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.id);
  return out;
}

TEST(WorkspaceListing, WithoutARemoteMainComesFirstThenNewestUpdates) {
  LocalProject project;
  write_workspaces_without_main(project.root, {record("a", "100"), record("b", "99999"), record("c", "200", true)});
  // Update times compare as byte strings: "99999" sorts before "200".
  EXPECT_EQ(ids(list_project_workspaces(project.root, false)), (std::vector<std::string>{"main", "b", "a"}));
  EXPECT_EQ(ids(list_project_workspaces(project.root, true)), (std::vector<std::string>{"main", "b", "c", "a"}));
  EXPECT_EQ(ids(refresh_project_workspaces(project.root, false)), (std::vector<std::string>{"main", "b", "a"}));
  const auto main = find_project_workspace(project.root, "", false);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->name, "Main");
  EXPECT_EQ(main->base_scene, "Scenes/Main.usda");
  EXPECT_EQ(main->updated_at, "0");
  EXPECT_FALSE(find_project_workspace(project.root, "c", false));
  EXPECT_TRUE(find_project_workspace(project.root, "c", true));
  EXPECT_FALSE(cached_drav_branch_index(project.root, true));  // no remote: the cache is never touched
}

TEST(WorkspaceListing, TheBranchListingDecidesWhichWorkspacesExist) {
  ProjectWorkspace local = record("shared", "5");
  local.name = "Local name";
  local.base_scene = "Scenes/Other.usda";
  local.author = "ann";
  std::vector<ProjectWorkspace> list{record("main", "0"), local, record("gone", "9")};
  ProjectWorkspace branch = record("shared", "7");
  branch.parent_id.clear();
  branch.head_key = "h";
  ProjectWorkspace only_branch = record("new", "");
  only_branch.parent_id.clear();
  reconcile_local_workspaces_with_drav(list, {record("main", "0"), branch, only_branch, record("old", "8", true)}, false);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"main", "shared", "new"}));
  EXPECT_EQ(list[1].name, "Local name");
  EXPECT_EQ(list[1].base_scene, "Scenes/Other.usda");
  EXPECT_EQ(list[1].updated_at, "7");  // the branch's own time wins
  EXPECT_EQ(list[1].author, "ann");
  EXPECT_EQ(list[1].head_key, "h");
  EXPECT_EQ(list[1].parent_id, "main");
  EXPECT_EQ(list[2].name, "new");
  EXPECT_EQ(list[2].parent_id, "main");
}

TEST(WorkspaceCheckouts, FoldersForEachWorkspaceAndRefusedIds) {
  LocalProject project;
  EXPECT_EQ(checkout_root_for_workspace_id(project.root, ""), project.root);
  EXPECT_EQ(project_workspace_checkout_root(project.root, "main"), project.root);
  EXPECT_EQ(checkout_root_for_workspace_id(project.root, "Feature_1"),
            project.root / ".derived" / "drav-workspaces" / "Feature_1");
  for (const std::string bad : {"../escape", "a/b", "..", "-x", ".hidden"}) {
    EXPECT_EQ(error_of([&] { checkout_root_for_workspace_id(project.root, bad); }), "invalid workspace id: " + bad);
    EXPECT_EQ(error_of([&] { sync_project_workspace_files(project.root, bad, {"a.txt"}, false); }),
              "native Drav workspaces require a configured Drav remote. Set dravRemoteURL in project.json or "
              "NALVO_DRAV_REMOTE_URL.");
  }
  EXPECT_FALSE(fs::exists(project.root / ".derived"));
  // An empty list returns before any check.
  EXPECT_NO_THROW(sync_project_workspace_files(project.root, "../escape", {}, false));
}

TEST(WorkspaceCheckouts, WorkspaceIndependentPathsAndSharedStoreTest) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"/p/.derived/drav-workspaces/ws/Scenes/a.usda", "/p/Scenes/a.usda"},
               {"/p/.derived/drav-workspaces", "/p/.derived/drav-workspaces"},
               {"/p/Scenes/./a.usda", "/p/Scenes/a.usda"},
               {"rel/.derived/drav-workspaces/ws/x", "rel/.derived/drav-workspaces/ws/x"}};
  for (const auto& c : cases) EXPECT_EQ(workspace_independent_project_path(c.in), fs::path(c.out)) << c.in;

  LocalProject project;
  const fs::path checkout = project.root / ".derived" / "drav-workspaces" / "ws";
  EXPECT_FALSE(drav_checkout_uses_project_shared_store(project.root, checkout));
  const std::string store = workspace_shared_store_path_string(project.root);
  write_all(checkout / ".drav" / "config.toml", "[shared_store_to_use]\nuse_shared_store = true\npath = \"" + store + "\"\n");
  EXPECT_TRUE(drav_checkout_uses_project_shared_store(project.root, checkout));
  write_all(checkout / ".drav" / "config.toml", "[shared_store_to_use]\nuse_shared_store = false\npath = \"" + store + "\"\n");
  EXPECT_FALSE(drav_checkout_uses_project_shared_store(project.root, checkout));
}

TEST(WorkspaceScenes, HistoryPreviewIdsParseOnlyWellFormedTexts) {
  EXPECT_EQ(history_preview_workspace_id("", "3fa9c0"), "history-preview--main--3fa9c0");
  EXPECT_EQ(error_of([&] { history_preview_workspace_id("main", "3fa-9c0"); }), "invalid workspace history preview scope");
  EXPECT_EQ(error_of([&] { history_preview_workspace_id("../x", "ab"); }), "invalid workspace history preview scope");
  const struct {
    const char* text;
    bool ok;
    const char* workspace;
    const char* revision;
  } cases[] = {{"history-preview--main--3fa9c0", true, "main", "3fa9c0"},
               {"history-preview--a--b--ff", true, "a--b", "ff"},
               {"history-preview--main", false, "", ""},
               {"history-preview----ab", false, "", ""},
               {"history-preview--main--", false, "", ""},
               {"history-preview--main--a-b", false, "", ""},
               {"other--main--ab", false, "", ""}};
  for (const auto& c : cases) {
    std::string w, r;
    EXPECT_EQ(parse_history_preview_workspace_id(c.text, w, r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(w, c.workspace);
      EXPECT_EQ(r, c.revision);
    }
  }
}

TEST(WorkspaceScenes, ScenesInsideACheckoutMapToTheProject) {
  LocalProject project;
  ProjectWorkspace w = record("ws", "1");
  w.base_scene = "Scenes/Main.usda";
  EXPECT_EQ(canonical_workspace_scene_uri(project.root, w, ""), project.root / "Scenes" / "Main.usda");
  EXPECT_EQ(canonical_workspace_scene_uri(project.root, w,
                                          project.root / ".derived" / "drav-workspaces" / "ws" / "Scenes" / "B.usda"),
            project.root / "Scenes" / "B.usda");
  EXPECT_EQ(canonical_workspace_scene_uri(project.root, w, "/elsewhere/x.usda"), fs::path("/elsewhere/x.usda"));
  const ProjectWorkspaceResolution main = resolve_project_workspace_scene(project.root, "", "");
  EXPECT_EQ(main.workspace_id, "main");
  EXPECT_EQ(main.checkout_root, project.root);
  EXPECT_EQ(main.scene_path, project.root / "Scenes" / "Main.usda");
  EXPECT_EQ(error_of([&] { resolve_project_workspace_scene(project.root, "", "ws"); }),
            "native Drav workspaces require a configured Drav remote. Set dravRemoteURL in project.json or "
            "NALVO_DRAV_REMOTE_URL.");
}

TEST(WorkspaceOperations, OperationsThatNeedARemoteRefuseWithoutOne) {
  LocalProject project;
  const std::string no_remote =
      "native Drav workspaces require a configured Drav remote. Set dravRemoteURL in project.json or "
      "NALVO_DRAV_REMOTE_URL.";
  EXPECT_EQ(error_of([&] { create_project_workspace(project.root, "", "main", "x", ""); }), no_remote);
  EXPECT_EQ(error_of([&] { update_project_workspace_head(project.root, "main", "", {}, "", ""); }), no_remote);
  EXPECT_EQ(error_of([&] { archive_project_workspace(project.root, ""); }), "main workspace cannot be archived");
  EXPECT_EQ(error_of([&] { archive_project_workspace(project.root, "x"); }), no_remote);
  EXPECT_EQ(error_of([&] { initialize_project_drav_repository(project.root); }), no_remote);
  EXPECT_FALSE(fs::exists(project.root / ".derived"));
}

TEST(ProjectFileHashes, FilesOutsideRepositoriesHashTheirBytes) {
  LocalProject project;
  EXPECT_FALSE(project_file_content_hash(""));
  EXPECT_FALSE(project_file_content_hash(project.root));
  EXPECT_FALSE(project_file_content_hash(project.root / "missing"));
  write_all(project.root / "a.bin", "abc");
  EXPECT_EQ(project_file_content_hash(project.root / "a.bin").value_or(""),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(cached_project_file_content_hash(project.root / "a.bin"));
  write_all(project.root / "a.bin", "abcd");  // another size: hashed again
  EXPECT_EQ(project_file_content_hash(project.root / "a.bin").value_or(""),
            "sha256:88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
}

}  // namespace
