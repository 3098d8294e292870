#pragma once

// The text of reviews.json and comments.json: written in a fixed layout, one record object a
// line, and read back with the flat readers (a record without its required fields is dropped).

#include <filesystem>
#include <string>
#include <vector>

#include "nalvo/workspace/project_review.h"

namespace nalvo::workspace_detail {

struct WorkspaceCommentBucket {
  std::string workspace;  // a normalized workspace id
  std::vector<ProjectReviewComment> comments;
};

std::vector<ProjectReview> parse_project_reviews(const std::string& text);
std::string project_reviews_text(const std::vector<ProjectReview>& reviews);
std::vector<WorkspaceCommentBucket> parse_workspace_comments(const std::string& text);
std::string workspace_comments_text(const std::vector<WorkspaceCommentBucket>& buckets);

ProjectReviewComment read_review_comment(const std::string& object);
std::string review_comment_text(const ProjectReviewComment& comment);
std::vector<std::string> unique_non_empty_strings(std::vector<std::string> list);

// Whole-file reads for listings (a missing or unreadable file reads as empty) and for
// rewrites (an existing file that cannot be read is refused), and the atomic rewrites.
std::vector<ProjectReview> read_project_reviews(const std::filesystem::path& project);
std::vector<ProjectReview> read_project_reviews_for_update(const std::filesystem::path& project);
void write_project_reviews(const std::filesystem::path& project, const std::vector<ProjectReview>& reviews);
std::vector<WorkspaceCommentBucket> read_project_workspace_comments(const std::filesystem::path& project);
std::vector<WorkspaceCommentBucket> read_project_workspace_comments_for_update(const std::filesystem::path& project);
void write_project_workspace_comments(const std::filesystem::path& project,
                                      const std::vector<WorkspaceCommentBucket>& buckets);

}  // namespace nalvo::workspace_detail
