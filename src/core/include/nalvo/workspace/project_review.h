/*
 * Declares plain value records for reviews and comments, and free functions that work on them,
 * each taking the project folder as its first argument, so no object carries state between calls.
 * The functions hand back copies: editing a returned record changes nothing on disk, and a later
 * call by another caller can make it out of date. Reviews and workspaces share one comment type
 * but have separate sets of functions, keyed by review id and by workspace id.
 */
#pragma once

// A project's reviews (one workspace looked at against its parent, with reviewers, verdicts
// and comments) and its workspace comments, kept in Workspaces/reviews.json and
// Workspaces/comments.json. Every operation reads the file whole, changes the records and
// writes the file whole again through a temporary file and a rename, under the project's
// comment index lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nalvo {

// There is no presence flag here, so a revision or tick of 0 can't be told apart from one that was
// never set.
struct ProjectCommentRuntimeContext {
  std::string capsule_key;    // "runtimeCapsuleKey"
  std::string deep_link;      // "runtimeDeepLink"
  std::string runtime_id;     // "runtimeId"
  std::string instance_id;    // "runtimeInstanceId"
  std::string build_id;       // "runtimeBuildId"
  std::string platform;       // "runtimePlatform"
  std::uint64_t revision = 0; // "runtimeRevision"
  std::uint64_t tick = 0;     // "runtimeTick"
  std::string frame_key;      // "runtimeFrameKey"
};

// The flag separates "no vector" from a real one at the origin: {false, 0, 0, 0} is unset, while
// {true, 0, 0, 0} is a point.
struct ProjectCommentVector {
  bool present = false;
  double x = 0, y = 0, z = 0;
};

// The record doesn't name the review or workspace it belongs to, so a caller has to keep that id
// beside it for later resolve or delete calls.
struct ProjectReviewComment {
  std::uint32_t schemaVersion = 2;
  std::string id;
  std::string clientMutationId;  // makes a repeated add harmless
  std::string parentId;
  std::string author;
  std::string body;
  std::string anchorKind;  // "summary" when not given
  std::string anchorPath;
  std::string sceneUri;
  std::string anchorEntityId;
  ProjectCommentVector anchorWorldPosition;
  ProjectCommentVector anchorLocalPosition;
  // Positional initialisation gives present = false and (0, 1, 0), a unit vector along y instead
  // of a zero-length one; reordering the vector's members would silently change this default.
  ProjectCommentVector anchorSurfaceNormal{false, 0, 1, 0};
  ProjectCommentRuntimeContext runtime;
  std::string sourceHeadKey;
  std::string createdAt;
  bool resolved = false;
  std::string resolvedBy;
  std::string resolvedAt;
};

struct ProjectReviewReviewer {
  std::string profileId;
  std::string state;  // "pending", "approved" or "changesRequested"
  std::string updatedAt;
};

struct ProjectReview {
  std::string id;
  std::string title;
  std::string description;
  std::string sourceWorkspace;
  std::string targetWorkspace;
  std::string baseHeadKey;
  std::string sourceHeadKey;
  // A plain string, so the compiler won't catch a misspelled state.
  std::string status;  // "draft", "open", "approved", "changesRequested", "merged", "rejected", "closed"
  std::string author;
  std::string createdAt;
  std::string updatedAt;
  // Reviewer ids appear here and again as profileId in reviewers, so a change to who reviews
  // concerns both lists.
  std::vector<std::string> reviewerIds;
  std::vector<ProjectReviewReviewer> reviewers;
  std::vector<ProjectReviewComment> comments;
};

// Most recently updated first.
std::vector<ProjectReview> list_project_reviews(const std::filesystem::path& project);
std::optional<ProjectReview> find_project_review(const std::filesystem::path& project, const std::string& review_id);
// No target is passed in; callers read it, and the id that later calls need, from the returned
// record.
ProjectReview create_project_review(const std::filesystem::path& project, const std::string& source_workspace,
                                    const std::string& title, const std::string& description,
                                    const std::string& author, const std::vector<std::string>& reviewer_ids);
ProjectReview update_project_review_status(const std::filesystem::path& project, const std::string& review_id,
                                           const std::string& status);
ProjectReview update_project_review_reviewer_state(const std::filesystem::path& project, const std::string& review_id,
                                                   const std::string& reviewer_id, const std::string& state);

ProjectReview add_project_review_comment(const std::filesystem::path& project, const std::string& review_id,
                                         const ProjectReviewComment& comment);
// The three ids share one type, so swapped arguments still compile.
ProjectReview resolve_project_review_comment(const std::filesystem::path& project, const std::string& review_id,
                                             const std::string& comment_id, const std::string& resolver_id,
                                             bool resolved);
ProjectReview delete_project_review_comment(const std::filesystem::path& project, const std::string& review_id,
                                            const std::string& comment_id);
std::vector<ProjectReviewComment> list_project_workspace_comments(const std::filesystem::path& project,
                                                                  const std::string& workspace_id);
// Returns just the comment, whereas the review counterpart returns the whole review.
ProjectReviewComment add_project_workspace_comment(const std::filesystem::path& project,
                                                   const std::string& workspace_id,
                                                   const ProjectReviewComment& comment);
ProjectReviewComment resolve_project_workspace_comment(const std::filesystem::path& project,
                                                       const std::string& workspace_id, const std::string& comment_id,
                                                       const std::string& resolver_id, bool resolved);
void delete_project_workspace_comment(const std::filesystem::path& project, const std::string& workspace_id,
                                      const std::string& comment_id);

}  // namespace nalvo
