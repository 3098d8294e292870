// Review and comment operations on a project without a remote: ids, verdicts and statuses,
// comment add, resolve and delete on reviews and workspaces, and the refusals of each.
#include <gtest/gtest.h>

#include <thread>

#include "nalvo/workspace/project_review.h"
#include "nalvo/workspace/project_workspace.h"
#include "workspace_test_support.h"

namespace {

using namespace nalvo;
using namespace workspace_test;
namespace fs = std::filesystem;

class ReviewOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    ProjectWorkspace feature;
    feature.id = "feature";
    feature.name = "Feature Work";
    feature.parent_id = "main";
    feature.head_key = "f1";
    feature.updated_at = "1";
    ProjectWorkspace old = feature;
    old.id = "old";
    old.archived = true;
    write_workspaces_without_main(project.root, {feature, old});
  }
  LocalProject project;
};

TEST_F(ReviewOperations, CreationMakesUniqueIdsAndPendingReviewers) {
  EXPECT_EQ(error_of([&] { create_project_review(project.root, "", "t", "", "", {}); }), "main workspace cannot be reviewed");
  EXPECT_EQ(error_of([&] { create_project_review(project.root, "old", "t", "", "", {}); }),
            "source workspace does not exist: old");
  EXPECT_FALSE(fs::exists(project_reviews_index_path(project.root)));
  const ProjectReview first = create_project_review(project.root, "feature", "Check it", "d", "ann", {"ann", "", "ann", "ben"});
  EXPECT_EQ(first.id, "check-it");
  EXPECT_EQ(first.status, "open");
  EXPECT_EQ(first.sourceHeadKey, "f1");
  EXPECT_EQ(first.targetWorkspace, "main");
  EXPECT_EQ(first.reviewerIds, (std::vector<std::string>{"ann", "ben"}));
  ASSERT_EQ(first.reviewers.size(), 2u);
  EXPECT_EQ(first.reviewers[1].state, "pending");
  EXPECT_EQ(first.reviewers[1].updatedAt, first.createdAt);
  EXPECT_EQ(create_project_review(project.root, "feature", "Check it", "", "", {}).id, "check-it-2");
  EXPECT_EQ(create_project_review(project.root, "feature", "Check it", "", "", {}).id, "check-it-3");
  const ProjectReview untitled = create_project_review(project.root, "feature", "", "", "", {});
  EXPECT_EQ(untitled.id, "feature-work-review");
  EXPECT_EQ(untitled.title, "Feature Work");
  EXPECT_EQ(list_project_reviews(project.root).size(), 4u);
  EXPECT_TRUE(find_project_review(project.root, "check-it-2"));
}

TEST_F(ReviewOperations, VerdictsWorkOutTheStatusUnlessTheReviewIsClosed) {
  const std::string id = create_project_review(project.root, "feature", "R", "", "", {"ann", "ben"}).id;
  const struct {
    const char* reviewer;
    const char* state;
    const char* status;
  } steps[] = {{"ann", "approved", "open"},
               {"ben", "approved", "approved"},
               {"ann", "changesRequested", "changesRequested"},
               {"ann", "approved", "approved"},
               {"cid", "pending", "open"},
               {"cid", "approved", "approved"}};
  for (const auto& s : steps) {
    EXPECT_EQ(update_project_review_reviewer_state(project.root, id, s.reviewer, s.state).status, s.status)
        << s.reviewer << " " << s.state;
  }
  EXPECT_EQ(error_of([&] { update_project_review_status(project.root, id, "Merged"); }), "invalid review status: Merged");
  EXPECT_EQ(error_of([&] { update_project_review_reviewer_state(project.root, id, "", "approved"); }), "missing reviewer id");
  EXPECT_EQ(error_of([&] { update_project_review_reviewer_state(project.root, id, "ann", "yes"); }),
            "invalid reviewer state: yes");
  EXPECT_EQ(error_of([&] { update_project_review_status(project.root, "nope", "open"); }), "review does not exist: nope");
  EXPECT_EQ(update_project_review_status(project.root, id, "closed").status, "closed");
  const ProjectReview after = update_project_review_reviewer_state(project.root, id, "ann", "changesRequested");
  EXPECT_EQ(after.status, "closed");
  EXPECT_EQ(after.reviewers[0].state, "changesRequested");
}

TEST_F(ReviewOperations, ReviewCommentsAreAddedOnceResolvedAndDeleted) {
  const std::string id = create_project_review(project.root, "feature", "R", "", "", {}).id;
  ProjectReviewComment c;
  c.body = "first";
  c.clientMutationId = "m1";
  ProjectReview r = add_project_review_comment(project.root, id, c);
  ASSERT_EQ(r.comments.size(), 1u);
  EXPECT_EQ(r.comments[0].anchorKind, "summary");
  EXPECT_EQ(r.comments[0].id.rfind("comment-", 0), 0u);
  EXPECT_EQ(r.comments[0].id.substr(r.comments[0].id.size() - 2), "-1");
  EXPECT_EQ(add_project_review_comment(project.root, id, c).comments.size(), 1u);  // repeated mutation id
  c.clientMutationId.clear();
  c.id = "mine";
  c.createdAt = "7";
  add_project_review_comment(project.root, id, c);
  r = add_project_review_comment(project.root, id, c);
  ASSERT_EQ(r.comments.size(), 3u);
  EXPECT_EQ(r.comments[2].createdAt, "7");
  r = resolve_project_review_comment(project.root, id, "mine", "", true);
  EXPECT_TRUE(r.comments[1].resolved);
  EXPECT_EQ(r.comments[1].resolvedBy, "");
  EXPECT_FALSE(r.comments[1].resolvedAt.empty());
  r = resolve_project_review_comment(project.root, id, "mine", "ann", false);
  EXPECT_EQ(r.comments[1].resolvedAt, "");
  r = delete_project_review_comment(project.root, id, "mine");
  EXPECT_EQ(r.comments.size(), 1u);
  EXPECT_EQ(error_of([&] { delete_project_review_comment(project.root, id, "mine"); }), "review comment does not exist: mine");
  EXPECT_EQ(error_of([&] { add_project_review_comment(project.root, "nope", c); }), "review does not exist: nope");
}

TEST_F(ReviewOperations, WorkspaceCommentsShareOneBucketPerNormalizedId) {
  EXPECT_TRUE(list_project_workspace_comments(project.root, "Main").empty());
  EXPECT_FALSE(fs::exists(project_comments_index_path(project.root)));
  ProjectReviewComment c;
  c.id = "x";
  add_project_workspace_comment(project.root, "", c);
  add_project_workspace_comment(project.root, "main", c);
  EXPECT_EQ(list_project_workspace_comments(project.root, "Main").size(), 2u);
  add_project_workspace_comment(project.root, "old", c);  // archived workspaces take comments
  EXPECT_EQ(error_of([&] { add_project_workspace_comment(project.root, "Nowhere", c); }), "workspace not found: Nowhere");
  EXPECT_EQ(error_of([&] { resolve_project_workspace_comment(project.root, "feature", "x", "a", true); }),
            "workspace comment does not exist: x");
  EXPECT_TRUE(resolve_project_workspace_comment(project.root, "main", "x", "ann", true).resolved);
  delete_project_workspace_comment(project.root, "main", "x");  // removes both
  EXPECT_TRUE(list_project_workspace_comments(project.root, "main").empty());
  EXPECT_NE(read_all(project_comments_index_path(project.root)).find(R"({"workspace":"main","comments":[]})"),
            std::string::npos);
}

// Review and comment changes from several threads at once all arrive: each rewrite happens
// under the project's one lock, so none overwrites another's record.
TEST_F(ReviewOperations, ConcurrentChangesAreNeverLost) {
  const std::string id = create_project_review(project.root, "feature", "R", "", "", {}).id;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ProjectReviewComment c;
        c.id = "t" + std::to_string(t) + "-" + std::to_string(i);
        add_project_review_comment(project.root, id, c);
        update_project_review_reviewer_state(project.root, id, "r" + std::to_string(t), "approved");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const ProjectReview r = *find_project_review(project.root, id);
  EXPECT_EQ(r.comments.size(), 40u);
  EXPECT_EQ(r.reviewerIds.size(), 4u);
}

TEST_F(ReviewOperations, AReviewsFileThatCannotBeReadIsNeverOverwritten) {
  fs::create_directories(project_reviews_index_path(project.root));
  EXPECT_TRUE(list_project_reviews(project.root).empty());
  EXPECT_EQ(error_of([&] { create_project_review(project.root, "feature", "R", "", "", {}); }),
            "could not read workspace file: " + project_reviews_index_path(project.root).string());
  EXPECT_TRUE(fs::is_directory(project_reviews_index_path(project.root)));
}

}  // namespace
