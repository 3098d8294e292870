// The text of reviews.json and comments.json and the tolerant reading of it.
#include <gtest/gtest.h>

#include "../../src/workspace/review_index.h"
#include "workspace_test_support.h"

namespace {

using namespace nalvo;
using namespace nalvo::workspace_detail;
using namespace workspace_test;

TEST(ReviewRecords, AnEmptyFileHasTheFixedFrame) {
  EXPECT_EQ(project_reviews_text({}), "{\n  \"version\": 1,\n  \"reviews\": [\n\n  ]\n}\n");
  EXPECT_EQ(workspace_comments_text({}), "{\n  \"version\": 2,\n  \"workspaces\": [\n\n  ]\n}\n");
}

TEST(ReviewRecords, MissingFieldsTakeTheirDefaultsAndIncompleteReviewsVanish) {
  const auto reviews = parse_project_reviews(
      R"({"reviews":[{"id":"r1","sourceWorkspace":"w"},{"id":"","sourceWorkspace":"w"},{"id":"r3"},)"
      R"({"id":"r4","sourceWorkspace":"w","reviewerIds":["b","","a","b"],"createdAt":"9",)"
      R"("reviewers":[{"id":"a","state":"rejected"},{"profileId":"zed","state":"approved"},{"profileId":"a"}]}]})");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0].title, "r1");
  EXPECT_EQ(reviews[0].targetWorkspace, "main");
  EXPECT_EQ(reviews[0].status, "open");
  EXPECT_TRUE(reviews[0].reviewers.empty());
  const ProjectReview& r = reviews[1];
  EXPECT_EQ(r.reviewerIds, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(r.reviewers.size(), 3u);
  EXPECT_EQ(r.reviewers[0].profileId, "a");
  EXPECT_EQ(r.reviewers[0].state, "pending");
  EXPECT_EQ(r.reviewers[1].profileId, "a");  // both entries of one id are kept
  EXPECT_EQ(r.reviewers[2].profileId, "b");
  EXPECT_EQ(r.reviewers[2].updatedAt, "9");
}

TEST(ReviewRecords, CommentsRoundTripWithEveryField) {
  ProjectReviewComment c;
  c.schemaVersion = 7;
  c.id = "c1";
  c.body = "line\nquote\" back\\ tab\t";
  c.anchorWorldPosition = {true, 1, 2.5, -3};
  c.anchorSurfaceNormal = {true, 0, 1, 0};
  c.runtime.tick = 42;
  c.runtime.capsule_key = "cap";
  c.resolved = true;
  c.resolvedBy = "ann";
  const std::string text = review_comment_text(c);
  EXPECT_NE(text.find(R"("anchorKind":"summary")"), std::string::npos);
  EXPECT_NE(text.find(R"("anchorSurfaceNormal":[0,1,0])"), std::string::npos);
  EXPECT_EQ(text.find("anchorLocalPosition"), std::string::npos);
  EXPECT_NE(text.find("tab\t"), std::string::npos);  // raw tab byte
  const ProjectReviewComment back = read_review_comment(text);
  EXPECT_EQ(back.schemaVersion, 7u);
  EXPECT_EQ(back.body, c.body);
  EXPECT_TRUE(back.anchorWorldPosition.present);
  EXPECT_EQ(back.anchorWorldPosition.y, 2.5);
  EXPECT_FALSE(back.anchorLocalPosition.present);
  EXPECT_EQ(back.runtime.tick, 42u);
  EXPECT_TRUE(back.resolved);
  ProjectReviewComment point1;
  point1.anchorWorldPosition = {true, 0.1, 1, 1e20};
  EXPECT_NE(review_comment_text(point1).find("[0.10000000000000001,1,1e+20]"), std::string::npos);
}

// Titles, bodies and names equal to the name of a key written after them are read as texts.
TEST(ReviewRecords, TextsThatNameLaterKeysRoundTrip) {
  const std::string keys[] = {"description", "status",        "author",    "createdAt", "updatedAt",
                              "resolvedAt",  "resolvedBy", "sourceHeadKey", "anchorKind"};
  for (const std::string& key : keys) {
    ProjectReviewComment c;
    c.id = "c1";
    c.author = "ana";
    c.body = key;
    c.createdAt = "5";
    c.anchorKind = "entity";
    ProjectReview r;
    r.id = "r1";
    r.title = key;
    r.description = "d";
    r.sourceWorkspace = "w";
    r.status = "open";
    r.author = "ana";
    r.createdAt = "3";
    r.updatedAt = "4";
    r.comments = {c};
    const auto reviews = parse_project_reviews(project_reviews_text({r}));
    ASSERT_EQ(reviews.size(), 1u) << key;
    EXPECT_EQ(reviews[0].title, key);
    EXPECT_EQ(reviews[0].description, "d") << key;
    EXPECT_EQ(reviews[0].status, "open") << key;
    EXPECT_EQ(reviews[0].author, "ana") << key;
    EXPECT_EQ(reviews[0].updatedAt, "4") << key;
    const auto buckets = parse_workspace_comments(workspace_comments_text({{"w", {c}}}));
    ASSERT_EQ(buckets.size(), 1u) << key;
    ASSERT_EQ(buckets[0].comments.size(), 1u) << key;
    EXPECT_EQ(buckets[0].comments[0].body, key);
    EXPECT_EQ(buckets[0].comments[0].anchorKind, "entity") << key;
    EXPECT_EQ(buckets[0].comments[0].resolvedAt, "") << key;
    EXPECT_EQ(buckets[0].comments[0].createdAt, "5") << key;
  }
}

TEST(ReviewRecords, NumbersAndVectorsReadTheirDefaultsWhenMalformed) {
  const struct {
    const char* object;
    std::uint64_t tick;
    bool has_position;
    std::uint32_t version;
  } cases[] = {
      {R"({"runtimeTick":"5","anchorWorldPosition":[1,2]})", 0, false, 1},
      {R"({"runtimeTick":-5,"anchorWorldPosition":[1;2;3]})", 0, false, 1},
      {R"({"runtimeTick": 42,"anchorWorldPosition":[1, 2.5 ,-3],"schemaVersion":3})", 42, true, 3},
      {R"({"runtimeTick":99999999999999999999999})", 0, false, 1},
  };
  for (const auto& c : cases) {
    const ProjectReviewComment comment = read_review_comment(c.object);
    EXPECT_EQ(comment.runtime.tick, c.tick) << c.object;
    EXPECT_EQ(comment.anchorWorldPosition.present, c.has_position) << c.object;
    EXPECT_EQ(comment.schemaVersion, c.version) << c.object;
  }
  EXPECT_EQ(read_review_comment(R"({"anchorKind":""})").anchorKind, "");
  EXPECT_EQ(read_review_comment("{}").anchorKind, "summary");
}

TEST(ReviewRecords, ReviewsAndBucketsRoundTripThroughTheirFiles) {
  ProjectReview r;
  r.id = "look";
  r.title = "Look {at} \"this\"";
  r.sourceWorkspace = "feature";
  r.targetWorkspace = "main";
  r.status = "open";
  r.reviewerIds = {"ann"};
  r.reviewers = {{"ann", "approved", "5"}};
  ProjectReviewComment c;
  c.id = "c";
  c.body = "}]";
  r.comments = {c};
  ProjectReview second = r;
  second.id = "second";
  const auto back = parse_project_reviews(project_reviews_text({r, second}));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].title, r.title);
  EXPECT_EQ(back[0].reviewers[0].state, "approved");
  EXPECT_EQ(back[0].comments[0].body, "}]");
  EXPECT_EQ(back[1].id, "second");
  const auto buckets = parse_workspace_comments(workspace_comments_text({{"main", {c}}, {"", {}}, {"Other Space", {}}}));
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].comments.size(), 1u);
  EXPECT_EQ(buckets[1].workspace, "main");
  EXPECT_EQ(buckets[2].workspace, "other-space");
}

}  // namespace
