// Comment operations on reviews (inside reviews.json) and on workspaces (comments.json), all
// under the project's comment index lock.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "nalvo/workspace/project_review.h"
#include "nalvo/workspace/workspace_listing.h"
#include "review_index.h"
#include "workspace_files.h"
#include "workspace_index_lock.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace {

// Returns a reference into the caller's vector, so that a change made through it is part of what
// the caller then writes back. It holds only while the vector is not resized.
ProjectReview& review_in(std::vector<ProjectReview>& reviews, const std::string& review_id) {
  for (ProjectReview& r : reviews)
    if (r.id == review_id) return r;
  throw std::runtime_error("review does not exist: " + review_id);
}

// The count sets apart two comments added in a row to one list within the same time text: with two
// comments present the new id ends in -3.
std::string generated_comment_id(std::size_t count_before) {
  return "comment-" + now_milliseconds_text() + "-" + std::to_string(count_before + 1);
}

// Stores the comment unless one with the same non-empty client mutation id is there; returns
// the stored (or earlier) comment and whether anything changed.
std::pair<ProjectReviewComment, bool> add_to(std::vector<ProjectReviewComment>& comments,
                                             const ProjectReviewComment& comment) {
  // Makes a repeated request harmless: a client that sends the same mutation id again gets the
  // comment stored first, even if the other fields now differ. An empty mutation id matches
  // nothing, so such comments are added each time.
  if (!comment.clientMutationId.empty()) {
    for (const ProjectReviewComment& c : comments)
      if (c.clientMutationId == comment.clientMutationId) return {c, false};
  }
  ProjectReviewComment copy = comment;
  // Only blank fields are filled in; an id, anchor kind or creation time given by the caller is
  // kept. The id is made before push_back, so the count is that of the earlier comments.
  if (copy.id.empty()) copy.id = generated_comment_id(comments.size());
  if (copy.anchorKind.empty()) copy.anchorKind = "summary";
  if (copy.createdAt.empty()) copy.createdAt = now_milliseconds_text();
  comments.push_back(copy);
  return {copy, true};
}

// The last argument is the beginning of the error message, to which the id is appended, so reviews
// and workspaces can share the search and still report their own wording.
ProjectReviewComment& comment_in(std::vector<ProjectReviewComment>& comments, const std::string& id,
                                 const char* missing) {
  for (ProjectReviewComment& c : comments)
    if (c.id == id) return c;
  throw std::runtime_error(missing + id);
}

void set_resolution(ProjectReviewComment& c, const std::string& resolver, bool resolved) {
  c.resolved = resolved;
  // Reopening a comment clears who resolved it and when, so these two fields never outlive the
  // resolved flag. Resolving it again replaces both with the new resolver and time.
  c.resolvedBy = resolved ? resolver : std::string();
  c.resolvedAt = resolved ? now_milliseconds_text() : std::string();
}

// Turns the caller's id into the key under which comment buckets are stored, taking an empty id as
// main. The error shows the id as passed, not its normalized form, so the caller recognises it.
std::string require_workspace(const fs::path& root, const std::string& workspace_id) {
  const std::string passed = workspace_id.empty() ? std::string("main") : workspace_id;
  if (!find_project_workspace(root, normalize_workspace_id(passed), true)) {
    throw std::runtime_error("workspace not found: " + passed);
  }
  return normalize_workspace_id(passed);
}

// Null means that no bucket matches the workspace, which callers treat either as an empty list or
// as a missing comment. The pointer goes into the vector and is invalid once that grows.
WorkspaceCommentBucket* bucket_in(std::vector<WorkspaceCommentBucket>& buckets, const std::string& workspace) {
  for (WorkspaceCommentBucket& b : buckets)
    if (b.workspace == workspace) return &b;
  return nullptr;
}

}  // namespace

ProjectReview add_project_review_comment(const fs::path& project, const std::string& review_id,
                                         const ProjectReviewComment& comment) {
  const fs::path root = absolute_normalized(project);
  // The lock spans the read, the change and the write. Were it released in between, two callers
  // could start from the same list and the later write would drop the earlier caller's comment.
  std::lock_guard lock(project_comment_index_mutex(root));
  std::vector<ProjectReview> reviews = read_project_reviews_for_update(root);
  ProjectReview& review = review_in(reviews, review_id);
  // A repeated mutation id ends here with the file unwritten and updatedAt unchanged, since
  // nothing was added.
  if (!add_to(review.comments, comment).second) return review;
  review.updatedAt = now_milliseconds_text();
  write_project_reviews(root, reviews);
  return review;
}

ProjectReview resolve_project_review_comment(const fs::path& project, const std::string& review_id,
                                             const std::string& comment_id, const std::string& resolver_id,
                                             bool resolved) {
  const fs::path root = absolute_normalized(project);
  std::lock_guard lock(project_comment_index_mutex(root));
  std::vector<ProjectReview> reviews = read_project_reviews_for_update(root);
  ProjectReview& review = review_in(reviews, review_id);
  // An unknown comment throws here, before updatedAt is set or anything is written, so a failed
  // call leaves the stored index alone.
  set_resolution(comment_in(review.comments, comment_id, "review comment does not exist: "), resolver_id, resolved);
  review.updatedAt = now_milliseconds_text();
  write_project_reviews(root, reviews);
  return review;
}

ProjectReview delete_project_review_comment(const fs::path& project, const std::string& review_id,
                                            const std::string& comment_id) {
  const fs::path root = absolute_normalized(project);
  std::lock_guard lock(project_comment_index_mutex(root));
  std::vector<ProjectReview> reviews = read_project_reviews_for_update(root);
  ProjectReview& review = review_in(reviews, review_id);
  // Every comment with this id is removed; a count of zero is an error, thrown before the write.
  if (std::erase_if(review.comments, [&](const ProjectReviewComment& c) { return c.id == comment_id; }) == 0) {
    throw std::runtime_error("review comment does not exist: " + comment_id);
  }
  review.updatedAt = now_milliseconds_text();
  write_project_reviews(root, reviews);
  return review;
}

std::vector<ProjectReviewComment> list_project_workspace_comments(const fs::path& project,
                                                                  const std::string& workspace_id) {
  const fs::path root = absolute_normalized(project);
  std::lock_guard lock(project_comment_index_mutex(root));
  const std::string workspace = require_workspace(root, workspace_id);
  std::vector<WorkspaceCommentBucket> buckets = read_project_workspace_comments(root);
  // A known workspace without a bucket has an empty list, whereas an unknown workspace has already
  // thrown in require_workspace.
  if (WorkspaceCommentBucket* bucket = bucket_in(buckets, workspace)) return bucket->comments;
  return {};
}

ProjectReviewComment add_project_workspace_comment(const fs::path& project, const std::string& workspace_id,
                                                   const ProjectReviewComment& comment) {
  const fs::path root = absolute_normalized(project);
  std::lock_guard lock(project_comment_index_mutex(root));
  const std::string workspace = require_workspace(root, workspace_id);
  std::vector<WorkspaceCommentBucket> buckets = read_project_workspace_comments_for_update(root);
  WorkspaceCommentBucket* bucket = bucket_in(buckets, workspace);
  if (!bucket) {
    buckets.push_back({workspace, {}});
    // The pointer is taken after push_back, because growing the vector may move its elements. A
    // bucket made here is empty, so add_to finds no duplicate in it and the new bucket is always
    // written.
    bucket = &buckets.back();
  }
  auto [stored, changed] = add_to(bucket->comments, comment);
  if (changed) write_project_workspace_comments(root, buckets);
  return stored;
}

ProjectReviewComment resolve_project_workspace_comment(const fs::path& project, const std::string& workspace_id,
                                                       const std::string& comment_id, const std::string& resolver_id,
                                                       bool resolved) {
  const fs::path root = absolute_normalized(project);
  std::lock_guard lock(project_comment_index_mutex(root));
  const std::string workspace = require_workspace(root, workspace_id);
  std::vector<WorkspaceCommentBucket> buckets = read_project_workspace_comments_for_update(root);
  WorkspaceCommentBucket* bucket = bucket_in(buckets, workspace);
  // A missing bucket and a missing comment give the same message, so the caller need not know
  // whether the workspace ever had comments.
  if (!bucket) throw std::runtime_error("workspace comment does not exist: " + comment_id);
  ProjectReviewComment& c = comment_in(bucket->comments, comment_id, "workspace comment does not exist: ");
  set_resolution(c, resolver_id, resolved);
  const ProjectReviewComment copy = c;
  write_project_workspace_comments(root, buckets);
  return copy;
}

void delete_project_workspace_comment(const fs::path& project, const std::string& workspace_id,
                                      const std::string& comment_id) {
  const fs::path root = absolute_normalized(project);
  std::lock_guard lock(project_comment_index_mutex(root));
  const std::string workspace = require_workspace(root, workspace_id);
  std::vector<WorkspaceCommentBucket> buckets = read_project_workspace_comments_for_update(root);
  WorkspaceCommentBucket* bucket = bucket_in(buckets, workspace);
  // The null test has to come first, as erase_if dereferences the bucket. A bucket emptied by the
  // removal stays in the list that is written.
  if (!bucket || std::erase_if(bucket->comments, [&](const ProjectReviewComment& c) { return c.id == comment_id; }) == 0) {
    throw std::runtime_error("workspace comment does not exist: " + comment_id);
  }
  write_project_workspace_comments(root, buckets);
}

}  // namespace nalvo
