// Review operations: create, list, find, status changes and reviewer verdicts.
#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "nalvo/project/project_repository.h"
#include "nalvo/workspace/project_review.h"
#include "nalvo/workspace/workspace_listing.h"
#include "review_index.h"
#include "workspace_branch_index.h"
#include "workspace_files.h"
#include "workspace_index_lock.h"

namespace nalvo {

namespace fs = std::filesystem;
using namespace workspace_detail;

namespace {

// The match is exact and case-sensitive, so Open is refused. The set is built once, on the first
// call.
bool is_review_status(const std::string& status) {
  static const std::set<std::string> statuses{"draft", "open", "approved", "changesRequested", "merged", "rejected", "closed"};
  return statuses.count(status) > 0;
}

// Must accept the same states as valid_reviewer_state in review_index.cpp. A state added only here
// would be saved and then read back as pending.
bool is_reviewer_state(const std::string& state) {
  static const std::set<std::string> states{"pending", "approved", "changesRequested"};
  return states.count(state) > 0;
}

// Projects with a remote use the fresh lookup, which makes library calls, so callers run this
// before they take the index lock.
std::optional<ProjectWorkspace> lookup_workspace(const fs::path& root, const std::string& id, bool include_archived) {
  if (project_has_drav_remote(root)) return find_project_workspace_fresh(root, id, include_archived);
  return find_project_workspace(root, id, include_archived);
}

// The reference points into the given vector, so it holds only while that vector is neither
// resized nor destroyed. Callers change the review through it and then write the whole vector.
ProjectReview& review_in(std::vector<ProjectReview>& reviews, const std::string& review_id) {
  for (ProjectReview& r : reviews)
    if (r.id == review_id) return r;
  throw std::runtime_error("review does not exist: " + review_id);
}

}  // namespace

std::vector<ProjectReview> list_project_reviews(const fs::path& project) {
  std::vector<ProjectReview> reviews = read_project_reviews(absolute_normalized(project));
  // Newest first. The stamps are compared as text, which agrees with time order as long as they
  // have the same number of digits.
  std::sort(reviews.begin(), reviews.end(),
            [](const ProjectReview& a, const ProjectReview& b) { return a.updatedAt > b.updatedAt; });
  return reviews;
}

std::optional<ProjectReview> find_project_review(const fs::path& project, const std::string& review_id) {
  // The temporary list lives until the loop ends, so the match can be moved out of it instead of
  // copied.
  for (ProjectReview& r : list_project_reviews(project))
    if (r.id == review_id) return std::move(r);
  return std::nullopt;
}

ProjectReview create_project_review(const fs::path& project, const std::string& source_workspace,
                                    const std::string& title, const std::string& description,
                                    const std::string& author, const std::vector<std::string>& reviewer_ids) {
  const std::string source_id = source_workspace.empty() ? std::string("main") : source_workspace;
  // An empty workspace name was turned into main just above, so it is refused here as well.
  if (source_id == "main") throw std::runtime_error("main workspace cannot be reviewed");
  const fs::path root = absolute_normalized(project);
  const std::optional<ProjectWorkspace> source = lookup_workspace(root, source_id, false);
  if (!source) throw std::runtime_error("source workspace does not exist: " + source_id);
  // The review targets the parent of the source workspace; a workspace without a parent is
  // reviewed against main.
  const std::string target_id = source->parent_id.empty() ? std::string("main") : source->parent_id;
  const std::optional<ProjectWorkspace> target = lookup_workspace(root, target_id, false);
  if (!target) throw std::runtime_error("target workspace does not exist: " + target_id);

  // Review and comment operations both rewrite reviews.json; one lock keeps either from
  // losing the other's change.
  std::lock_guard lock(project_comment_index_mutex(root));
  // The list is read under the lock, so the ids checked below are still current when the file is
  // written.
  std::vector<ProjectReview> reviews = read_project_reviews_for_update(root);
  std::set<std::string> ids;
  for (const ProjectReview& r : reviews) ids.insert(r.id);
  const std::string now = now_milliseconds_text();
  const std::string base = normalize_workspace_id(!title.empty() ? title : source->name + " review");
  std::string id = base;
  // Counting starts at 2: if fix-door and fix-door-2 are taken, the new review becomes fix-door-3.
  for (int k = 2; ids.count(id); ++k) id = base + "-" + std::to_string(k);

  ProjectReview review;
  review.id = id;
  review.title = !title.empty() ? title : source->name;
  review.description = description;
  review.sourceWorkspace = source->id;
  review.targetWorkspace = target->id;
  // Both head keys record the workspaces as they stood at the lookup. They stay that way until the
  // review is marked merged.
  review.baseHeadKey = target->head_key;
  review.sourceHeadKey = source->head_key;
  review.status = "open";
  review.author = author;
  review.createdAt = now;
  review.updatedAt = now;
  review.reviewerIds = unique_non_empty_strings(reviewer_ids);
  // Gives each reviewer id its own entry, the pairing that read_review also restores on loading.
  for (const std::string& reviewer : review.reviewerIds) review.reviewers.push_back({reviewer, "pending", now});
  reviews.push_back(review);
  write_project_reviews(root, reviews);
  return review;
}

ProjectReview update_project_review_status(const fs::path& project, const std::string& review_id,
                                           const std::string& status) {
  // Only the spelling of the status is checked, not the step from the old one, so a closed review
  // can be opened again.
  if (!is_review_status(status)) throw std::runtime_error("invalid review status: " + status);
  const fs::path root = absolute_normalized(project);
  std::optional<ProjectWorkspace> source, target;
  if (status == "merged") {
    // The head keys are looked up before the lock: the fresh lookup makes library calls.
    const std::vector<ProjectReview> current = read_project_reviews(root);
    for (const ProjectReview& r : current) {
      if (r.id != review_id) continue;
      // Archived workspaces are included, since a workspace may have been archived by the time its
      // review is marked merged.
      source = lookup_workspace(root, r.sourceWorkspace, true);
      target = lookup_workspace(root, r.targetWorkspace, true);
      break;
    }
  }
  std::lock_guard lock(project_comment_index_mutex(root));
  // The list is read again because it may have changed since the lookup above, which ran without
  // the lock.
  std::vector<ProjectReview> reviews = read_project_reviews_for_update(root);
  ProjectReview& review = review_in(reviews, review_id);
  review.status = status;
  if (status == "merged") {
    // The key is taken only if the review still names the workspace that was looked up. When the
    // lookup found nothing, the old key stays.
    if (source && source->id == review.sourceWorkspace) review.sourceHeadKey = source->head_key;
    if (target && target->id == review.targetWorkspace) review.baseHeadKey = target->head_key;
  }
  review.updatedAt = now_milliseconds_text();
  write_project_reviews(root, reviews);
  return review;
}

// Records one reviewer's verdict and derives the review's status from all of them. A reviewer not
// yet on the review is added to both lists.
ProjectReview update_project_review_reviewer_state(const fs::path& project, const std::string& review_id,
                                                   const std::string& reviewer_id, const std::string& state) {
  if (reviewer_id.empty()) throw std::runtime_error("missing reviewer id");
  if (!is_reviewer_state(state)) throw std::runtime_error("invalid reviewer state: " + state);
  const fs::path root = absolute_normalized(project);
  std::lock_guard lock(project_comment_index_mutex(root));
  std::vector<ProjectReview> reviews = read_project_reviews_for_update(root);
  ProjectReview& review = review_in(reviews, review_id);
  const std::string now = now_milliseconds_text();
  if (std::find(review.reviewerIds.begin(), review.reviewerIds.end(), reviewer_id) == review.reviewerIds.end()) {
    review.reviewerIds.push_back(reviewer_id);
  }
  const auto entry = std::find_if(review.reviewers.begin(), review.reviewers.end(),
                                  [&](const ProjectReviewReviewer& r) { return r.profileId == reviewer_id; });
  if (entry != review.reviewers.end()) {
    entry->state = state;
    entry->updatedAt = now;
  } else {
    review.reviewers.push_back({reviewer_id, state, now});
  }
  // One request for changes outweighs the approvals. With two reviewers, approved and pending give
  // open, approved twice gives approved, and approved with changesRequested gives
  // changesRequested.
  std::string worked_out = "open";
  const bool changes = std::any_of(review.reviewers.begin(), review.reviewers.end(),
                                   [](const ProjectReviewReviewer& r) { return r.state == "changesRequested"; });
  if (changes) {
    worked_out = "changesRequested";
  } else if (!review.reviewerIds.empty() &&
             std::all_of(review.reviewerIds.begin(), review.reviewerIds.end(), [&](const std::string& id) {
               const auto first = std::find_if(review.reviewers.begin(), review.reviewers.end(),
                                               [&](const ProjectReviewReviewer& r) { return r.profileId == id; });
               return first != review.reviewers.end() && first->state == "approved";
             })) {
    worked_out = "approved";
  }
  // A merged, rejected or closed review keeps its status while the verdict is still saved. Other
  // statuses are replaced, so a draft becomes open at the first pending verdict.
  if (review.status != "merged" && review.status != "rejected" && review.status != "closed") review.status = worked_out;
  review.updatedAt = now;
  write_project_reviews(root, reviews);
  return review;
}

}  // namespace nalvo
