// Project workspaces end to end on a real repository and the library's test remote: the
// project repository is created and pushed, two workspaces are made and edited, synced,
// compared and merged with a conflict resolved, one is archived, main is restored to an old
// revision, and a review with comments is read back through a second path to the project.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nalvo/project/new_project_repository.h"
#include "nalvo/workspace/project_file_hash.h"
#include "nalvo/workspace/project_review.h"
#include "nalvo/workspace/workspace_history.h"
#include "nalvo/workspace/workspace_lifecycle.h"
#include "nalvo/workspace/workspace_listing.h"
#include "nalvo/workspace/workspace_merge.h"
#include "nalvo/workspace/workspace_restore.h"
#include "nalvo/workspace/workspace_scene.h"
#include "../../src/workspace/workspace_branch_index.h"
#include "remote_fixture.h"
#include "workspace_test_support.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace nalvo;
using namespace workspace_test;
namespace fs = std::filesystem;

struct World {
  remote_fixture::Remote remote;
  World() { remote.sign_in("u-alice", "alice"); }
};
World& world() {
  static World* w = new World();
  return *w;
}

// Waits on the condition itself, with a generous deadline.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

bool has(const std::vector<ProjectWorkspace>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const ProjectWorkspace& w) { return w.id == id; });
}

// A merge of `branch` into the checkout's branch through drav.h, its conflict on `path`
// resolved with `content`, committed and pushed: what a user does with the library's tools.
void resolve_merge_in_checkout(const fs::path& checkout, const std::string& branch, const std::string& path,
                               const std::string& content) {
  using remote_fixture::Recorder;
  using remote_fixture::str;
  const std::string folder = checkout.string();
  drav_globals_t globals{};
  globals.repository_path = str(folder);
  Recorder started;
  DravBranchMergeStartArgs start{};
  start.branch = str(branch);
  const std::uint32_t status = drav_branch_merge_start(&globals, &start, started.data(), &Recorder::callback);
  ASSERT_EQ(status, 0u) << started.error();
  ASSERT_EQ(started.of(DRAV_EVENT_BRANCH_MERGE_CONFLICT).size(), 1u) << "the two scene edits conflict";
  write_all(checkout / path, content);
  const std::string resolved_path = (checkout / path).string();
  std::vector<DravString> paths{str(resolved_path)};
  Recorder resolved;
  DravBranchMergeResolveArgs resolve{};
  resolve.paths = DravStringArray{paths.data(), paths.size()};
  ASSERT_EQ(drav_branch_merge_resolve(&globals, &resolve, resolved.data(), &Recorder::callback), 0u) << resolved.error();
  Recorder committed;
  const std::string message = "merge " + branch;
  DravRevisionCommitArgs commit{};
  commit.message = str(message);
  ASSERT_EQ(drav_revision_commit(&globals, &commit, committed.data(), &Recorder::callback), 0u) << committed.error();
  Recorder pushed;
  DravBranchPushArgs push{};
  ASSERT_EQ(drav_branch_push(&globals, &push, pushed.data(), &Recorder::callback), 0u) << pushed.error();
}

class WorkspaceRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    // Linking the workspace manager's repository set-up installs the initializer that
    // package creation reaches through initialize_new_project_drav_repository.
    volatile auto keep = &initialize_project_drav_repository;
    (void)keep;
    ::unsetenv("VESK_DRAV_REMOTE_URL");
    ::unsetenv("NALVO_DRAV_REMOTE_URL");
    static std::atomic<int> made{0};
    id = "workspaceproj" + std::to_string(++made) + std::to_string(::getpid());
    root = dir.path() / "Game.nalvoproject";
    write_all(root / "project.json",
              manifest(id, "  \"dravRemoteURL\": \"" + world().remote.url() + "\",\n  \"dravRepositoryURL\": \"" +
                               world().remote.url() + "/" + id + "\",\n"));
    write_all(root / "Scenes" / "Main.usda", "scene v1\n");
    write_all(root / "Assets" / "a.txt", "asset a\n");
  }
  void TearDown() override {
    // Listings start background refreshes of the branch index; none may be cut off mid-call
    // when the test's folder goes away or the process ends.
    EXPECT_TRUE(eventually([&] { return !nalvo::workspace_detail::drav_branch_index_refreshing(root); }));
  }
  drav_test::TempDir dir{"vesk-workspace-remote"};
  fs::path root;
  std::string id;
};

TEST_F(WorkspaceRemote, WorkspacesLiveAsBranchesFromCreationToRestore) {
  initialize_new_project_drav_repository(root);
  ASSERT_TRUE(fs::exists(root / ".drav" / "config.toml"));
  const auto main_history = list_project_workspace_revisions(root, "main", 0);
  ASSERT_EQ(main_history.size(), 1u);
  const std::string first_main = main_history[0].revision_id;
  EXPECT_EQ(main_history[0].summary, "Scene updated");  // the first commit records no display values

  // Two workspaces off main; the second name collides after normalization.
  const ProjectWorkspace alpha = create_project_workspace(root, "", "main", "Alpha", "ann");
  const ProjectWorkspace beta = create_project_workspace(root, "", "main", "alpha!", "ben");
  EXPECT_EQ(alpha.id, "alpha");
  EXPECT_EQ(beta.id, "alpha-2");
  EXPECT_EQ(alpha.head_key, first_main);
  const auto listed = refresh_project_workspaces(root, false);
  EXPECT_TRUE(has(listed, "alpha") && has(listed, "alpha-2") && listed.front().id == "main");

  // Each workspace edits the scene in its own checkout and records a new head.
  const ProjectWorkspaceResolution a = resolve_project_workspace_scene(root, "", "alpha");
  const ProjectWorkspaceResolution b = resolve_project_workspace_scene(root, "", "alpha-2");
  EXPECT_EQ(a.scene_uri, root / "Scenes" / "Main.usda");
  EXPECT_EQ(read_all(a.scene_path), "scene v1\n");
  write_all(a.scene_path, "scene from alpha\n");
  update_project_workspace_head(root, "alpha", "", {}, "ann", "alpha edit");
  write_all(b.scene_path, "scene from beta\n");
  write_all(b.checkout_root / "Assets" / "b.txt", "asset b\n");
  update_project_workspace_head(root, "alpha-2", "", {}, "ben", "");
  const auto alpha_history = list_project_workspace_revisions(root, "alpha", 0);
  ASSERT_EQ(alpha_history.size(), 2u);
  EXPECT_TRUE(alpha_history[0].current);
  EXPECT_EQ(alpha_history[0].summary, "alpha edit");
  EXPECT_EQ(alpha_history[0].author, "ann");
  EXPECT_EQ(alpha_history[0].changed_file_count, 1u);  // only the scene changed
  EXPECT_EQ(list_project_workspace_revisions(root, "alpha-2", 0)[0].summary, "Updated 2 project files");
  EXPECT_EQ(read_workspaces_without_main(root)[0].head_key, alpha_history[0].revision_id);
  EXPECT_EQ(read_all(root / "Scenes" / "Main.usda"), "scene v1\n");  // main's files are untouched

  // The branches differ in the scene (a conflict) and in beta's new asset.
  const auto diff = diff_project_workspaces(root, "alpha", "alpha-2");
  EXPECT_TRUE(std::any_of(diff.begin(), diff.end(), [](const ProjectWorkspaceDiffEntry& e) {
    return e.path == "Scenes/Main.usda";
  }));

  // Merging alpha-2 into alpha needs alpha's head in alpha-2 first: the two scene edits
  // conflict, the conflict is resolved in alpha-2's checkout, and the merge then goes through.
  const std::string refused = error_of([&] { merge_project_workspace_into(root, "alpha-2", "alpha", ""); });
  EXPECT_NE(refused.find("Target branch to merge into has a newer revision"), std::string::npos) << refused;
  resolve_merge_in_checkout(b.checkout_root, "alpha", "Scenes/Main.usda", "scene from both\n");
  merge_project_workspace_into(root, "alpha-2", "alpha", "");
  EXPECT_EQ(read_all(a.scene_path), "scene from both\n");
  EXPECT_EQ(read_all(a.checkout_root / "Assets" / "b.txt"), "asset b\n");
  const auto merged = list_project_workspace_revisions(root, "alpha", 0);
  EXPECT_EQ(merged[0].revision_id, read_workspaces_without_main(root)[0].head_key);

  // A second history preview of the first revision reads the old scene.
  const ProjectWorkspaceResolution preview = resolve_project_workspace_scene(
      root, "", history_preview_workspace_id("alpha", alpha_history[1].revision_id));
  EXPECT_EQ(read_all(preview.scene_path), "scene v1\n");

  // Main moves on; the file sync of main brings the branch's file into the project folder.
  write_all(root / "Scenes" / "Main.usda", "main v2\n");
  update_project_workspace_head(root, "main", "", {"Scenes/Main.usda"}, "ann", "main v2");
  fs::remove(root / "Scenes" / "Main.usda");
  sync_project_workspace_files(root, "main", {"Scenes/Main.usda", "../outside", ".drav/config.toml"}, false);
  EXPECT_EQ(read_all(root / "Scenes" / "Main.usda"), "main v2\n");

  // Restore main to its first revision: a new revision with the old content, and the
  // project folder rewritten to match.
  const auto before = list_project_workspace_revisions(root, "main", 0);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(error_of([&] {
              restore_project_workspace_revision(root, "main", first_main, "stale", "", "", id, {});
            }),
            "workspace changed since history was opened; refresh history and try again");
  EXPECT_EQ(error_of([&] {
              restore_project_workspace_revision(root, "main", before[0].revision_id, "", "", "", id, {});
            }),
            "that revision is already current");
  fs::path seen;
  const ProjectWorkspaceRestoreResult restored = restore_project_workspace_revision(
      root, "main", first_main, before[0].revision_id, "ann", "back to the start", id,
      [&](const fs::path& historical) { seen = historical; });
  EXPECT_TRUE(restored.restored);
  EXPECT_EQ(restored.previous_head, before[0].revision_id);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(read_all(root / "Scenes" / "Main.usda"), "scene v1\n");
  const auto after = list_project_workspace_revisions(root, "main", 0);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].revision_id, restored.new_head);
  EXPECT_EQ(after[0].summary, "back to the start");
  for (const auto& entry : fs::directory_iterator(root / ".derived" / "drav-workspaces")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".workspace-restore-", 0), std::string::npos) << entry.path();
  }

  // Archive the second workspace: the index marks it at once, the branch goes in the background.
  archive_project_workspace(root, "alpha-2");
  EXPECT_FALSE(has(list_project_workspaces(root, false), "alpha-2"));
  EXPECT_TRUE(eventually([&] { return !has(refresh_project_workspaces(root, false), "alpha-2"); }));
  EXPECT_EQ(error_of([&] { archive_project_workspace(root, "main"); }), "main workspace cannot be archived");
}

TEST_F(WorkspaceRemote, AReviewWithCommentsReadsBackThroughASecondPathToTheProject) {
  initialize_new_project_drav_repository(root);
  const ProjectWorkspace feature = create_project_workspace(root, "", "main", "Feature", "ann");
  const ProjectReview review = create_project_review(root, feature.id, "Look at this", "desc", "ann", {"ben"});
  EXPECT_EQ(review.sourceHeadKey, feature.head_key);
  ProjectReviewComment comment;
  comment.body = "the light is off";
  comment.anchorWorldPosition = {true, 1, 2, 3};
  add_project_review_comment(root, review.id, comment);
  update_project_review_reviewer_state(root, review.id, "ben", "approved");
  ProjectReviewComment on_workspace;
  on_workspace.body = "workspace note";
  add_project_workspace_comment(root, feature.id, on_workspace);

  const fs::path second = dir.path() / "second-path";
  fs::create_directory_symlink(root, second);
  const auto found = find_project_review(second, review.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, "approved");
  ASSERT_EQ(found->comments.size(), 1u);
  EXPECT_EQ(found->comments[0].body, "the light is off");
  EXPECT_EQ(found->comments[0].anchorWorldPosition.z, 3);
  ASSERT_EQ(list_project_workspace_comments(second, feature.id).size(), 1u);
  EXPECT_EQ(update_project_review_status(second, review.id, "merged").sourceHeadKey, feature.head_key);
}

TEST_F(WorkspaceRemote, AnImportedProjectIsBootstrappedAndItsCheckoutFilesGetLibraryIdentities) {
  initialize_project_drav_repository(root);
  EXPECT_FALSE(fs::exists(root / ".drav"));  // the bootstrap works in a checkout it removes
  ASSERT_EQ(list_project_workspace_revisions(root, "main", 0).size(), 1u);
  // Bootstrapping again meets the repository on the remote (the test remote tells repositories
  // apart by id, so it is told to answer as a service that knows the name), clones it and
  // commits what changed.
  write_all(root / "Assets" / "a.txt", "asset a v2\n");
  world().remote.fail_next("RepositoryCreate", 6);
  initialize_project_drav_repository(root);
  ASSERT_EQ(list_project_workspace_revisions(root, "main", 0).size(), 2u);
  for (const auto& entry : fs::directory_iterator(root / ".derived" / "drav-workspaces")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".remote-bootstrap-", 0), std::string::npos) << entry.path();
  }

  const ProjectWorkspace feature = create_project_workspace(root, "", "main", "Feature", "ann");
  const ProjectWorkspaceResolution opened = resolve_project_workspace_scene(root, "", feature.id);
  EXPECT_EQ(read_all(opened.checkout_root / "Assets" / "a.txt"), "asset a v2\n");
  // A file of a working copy takes the library's identity, a file outside one its bytes' key.
  const auto inside = project_file_content_hash(opened.checkout_root / "Assets" / "a.txt");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->size(), 64u) << *inside;
  EXPECT_EQ(cached_project_file_content_hash(opened.checkout_root / "Assets" / "a.txt"), inside);
  EXPECT_EQ(project_file_content_hash(dir.path() / "outside.txt"), std::nullopt);
  write_all(dir.path() / "outside.txt", "asset a v2\n");
  EXPECT_EQ(project_file_content_hash(dir.path() / "outside.txt").value_or("").rfind("sha256:", 0), 0u);
}

}  // namespace
