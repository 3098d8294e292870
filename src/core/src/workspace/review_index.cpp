/*
 * Turns reviews and workspace comments into JSON text and back, and reads and writes the two index
 * files that hold them. Reading cuts the array out of the text, splits it into objects and fills
 * gaps with defaults; entries without an id are dropped. Writing builds one line per review or
 * workspace and puts a versioned frame around the lines. Comments have the same form in both files
 * and share one reader and one writer. An update reads the whole list, changes it and writes it
 * all back, so a member missing from either the reader or the writer is lost on the way.
 */
#include "review_index.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "flat_json.h"
#include "nalvo/workspace/project_workspace.h"
#include "workspace_files.h"

namespace nalvo::workspace_detail {

namespace fs = std::filesystem;

namespace {

// Seventeen significant digits are enough for a double to read back as the same value, so repeated
// saves do not shift a position. 0.5 stays 0.5, while 0.1 is written as 0.10000000000000001.
std::string number_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// The text brings its own leading comma, so a vector that is not present leaves no trace, and the
// caller must already have written a member before it. The vector 1, 2, 3 gives ,"key":[1,2,3].
std::string vector_member(const char* key, const ProjectCommentVector& v) {
  if (!v.present) return {};
  return std::string(",\"") + key + "\":[" + number_text(v.x) + "," + number_text(v.y) + "," + number_text(v.z) + "]";
}

// A vector found in the text is marked present; otherwise the resting value is returned with the
// flag it came with.
ProjectCommentVector read_vector(const std::string& text, const char* key, ProjectCommentVector resting) {
  if (const auto v = json_vector3(text, key)) return {true, v->x, v->y, v->z};
  return resting;
}

// Only the value is escaped. The key is written as it is, so it must be a plain literal.
std::string member(const char* key, const std::string& value) { return std::string("\"") + key + "\":" + json_quoted(value); }

// Collects the strings of a JSON array and passes over whatever stands between them. From
// ["a\"b","c"] it returns a"b and c. A string without a closing quote is dropped.
std::vector<std::string> quoted_strings(const std::string& array) {
  std::vector<std::string> out;
  bool in_string = false;
  std::string current;
  for (std::size_t i = 0; i < array.size(); ++i) {
    const char c = array[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        current.clear();
      }
      continue;
    }
    if (c == '\\' && i + 1 < array.size()) {
      // Both characters of an escape are copied together, so an escaped quote does not end the
      // string. Decoding waits until the string is complete.
      current += c;
      current += array[++i];
    } else if (c == '"') {
      out.push_back(json_unescape(current));
      in_string = false;
    } else {
      current += c;
    }
  }
  return out;
}

bool valid_reviewer_state(const std::string& state) {
  return state == "pending" || state == "approved" || state == "changesRequested";
}

// Missing members get defaults, so an incomplete entry still loads. Whether the entry is usable is
// decided by parse_project_reviews.
ProjectReview read_review(const std::string& object) {
  ProjectReview r;
  const auto text = [&](const char* key) { return json_string(object, key); };
  r.id = text("id").value_or("");
  // The title falls back to the id, so the id has to be read first.
  r.title = text("title").value_or(r.id);
  r.description = text("description").value_or("");
  r.sourceWorkspace = text("sourceWorkspace").value_or("");
  r.targetWorkspace = text("targetWorkspace").value_or("main");
  r.baseHeadKey = text("baseHeadKey").value_or("");
  r.sourceHeadKey = text("sourceHeadKey").value_or("");
  r.status = text("status").value_or("open");
  r.author = text("author").value_or("");
  r.createdAt = text("createdAt").value_or("");
  r.updatedAt = text("updatedAt").value_or("");
  if (const auto ids = json_array_text(object, "reviewerIds")) r.reviewerIds = unique_non_empty_strings(quoted_strings(*ids));
  if (const auto reviewers = json_array_text(object, "reviewers")) {
    for (const std::string& entry : json_top_level_object_entries(*reviewers)) {
      ProjectReviewReviewer reviewer;
      // The reviewer's id is accepted under either name, with profileId taking precedence;
      // review_text writes profileId.
      reviewer.profileId = json_string(entry, "profileId").value_or(json_string(entry, "id").value_or(""));
      reviewer.state = json_string(entry, "state").value_or("pending");
      reviewer.updatedAt = json_string(entry, "updatedAt").value_or("");
      // An unknown state becomes pending, so it can neither approve nor block the review.
      if (!valid_reviewer_state(reviewer.state)) reviewer.state = "pending";
      if (!reviewer.profileId.empty()) r.reviewers.push_back(std::move(reviewer));
    }
  }
  // The id list decides who reviews. With ids a and b and entries for a and c, a keeps its entry,
  // b gets a pending one stamped with the creation time, and c is removed below.
  for (const std::string& id : r.reviewerIds) {
    const bool has = std::any_of(r.reviewers.begin(), r.reviewers.end(),
                                 [&](const ProjectReviewReviewer& x) { return x.profileId == id; });
    if (!has) r.reviewers.push_back({id, "pending", r.createdAt});
  }
  const std::set<std::string> wanted(r.reviewerIds.begin(), r.reviewerIds.end());
  std::erase_if(r.reviewers, [&](const ProjectReviewReviewer& x) { return x.profileId.empty() || !wanted.count(x.profileId); });
  if (const auto comments = json_array_text(object, "comments")) {
    for (const std::string& entry : json_top_level_object_entries(*comments)) {
      ProjectReviewComment comment = read_review_comment(entry);
      if (!comment.id.empty()) r.comments.push_back(std::move(comment));
    }
  }
  return r;
}

// The member names must match those in read_review, since a member written under another name
// would come back as its default.
std::string review_text(const ProjectReview& r) {
  std::string out = "{" + member("id", r.id) + "," + member("title", r.title) + "," +
                    member("description", r.description) + "," + member("sourceWorkspace", r.sourceWorkspace) + "," +
                    member("targetWorkspace", r.targetWorkspace) + "," + member("baseHeadKey", r.baseHeadKey) + "," +
                    member("sourceHeadKey", r.sourceHeadKey) + "," + member("status", r.status) + "," +
                    member("author", r.author) + "," + member("createdAt", r.createdAt) + "," +
                    member("updatedAt", r.updatedAt) + ",\"reviewerIds\":[";
  for (std::size_t i = 0; i < r.reviewerIds.size(); ++i) out += (i ? "," : "") + json_quoted(r.reviewerIds[i]);
  out += "],\"reviewers\":[";
  for (std::size_t i = 0; i < r.reviewers.size(); ++i) {
    const ProjectReviewReviewer& x = r.reviewers[i];
    // The separator includes the opening brace, so the first entry starts with a brace and later
    // ones with a comma and a brace.
    out += (i ? ",{" : "{") + member("profileId", x.profileId) + "," + member("state", x.state) + "," +
           member("updatedAt", x.updatedAt) + "}";
  }
  out += "],\"comments\":[";
  for (std::size_t i = 0; i < r.comments.size(); ++i) out += (i ? "," : "") + review_comment_text(r.comments[i]);
  out += "]}";
  return out;
}

// The version arrives as text and is written without quotes, so it becomes a JSON number. Each
// entry has its own line, and the comma is left out after the last one because JSON does not allow
// it there.
std::string framed(const char* version, const char* key, const std::vector<std::string>& lines) {
  std::string out = std::string("{\n  \"version\": ") + version + ",\n  \"" + key + "\": [\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += "    " + lines[i];
    if (i + 1 < lines.size()) out += ",";
    out += "\n";
  }
  if (lines.empty()) out += "\n";
  out += "  ]\n}\n";
  return out;
}

}  // namespace

// Keeps the first occurrence and the given order: b, empty, a, b becomes b, a.
std::vector<std::string> unique_non_empty_strings(std::vector<std::string> list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& s : list) {
    // The set stores its own copy of the string, so the original can be moved afterwards.
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

ProjectReviewComment read_review_comment(const std::string& object) {
  ProjectReviewComment c;
  const auto text = [&](const char* key) { return json_string(object, key).value_or(""); };
  // A comment without a version counts as version 1; review_comment_text raises that to 2 when it
  // is saved.
  c.schemaVersion = static_cast<std::uint32_t>(json_u64(object, "schemaVersion", 1));
  c.id = text("id");
  c.clientMutationId = text("clientMutationId");
  c.parentId = text("parentId");
  c.author = text("author");
  c.body = text("body");
  c.anchorKind = json_string(object, "anchorKind").value_or("summary");
  c.anchorPath = text("anchorPath");
  c.sceneUri = text("sceneUri");
  c.anchorEntityId = text("anchorEntityId");
  c.anchorWorldPosition = read_vector(object, "anchorWorldPosition", {false, 0, 0, 0});
  c.anchorLocalPosition = read_vector(object, "anchorLocalPosition", {false, 0, 0, 0});
  // The default normal points along y but is not marked present, so it is not written back as if
  // it had been set.
  c.anchorSurfaceNormal = read_vector(object, "anchorSurfaceNormal", {false, 0, 1, 0});
  // The runtime values are grouped in the struct but lie flat in the JSON, under names that start
  // with runtime.
  c.runtime.capsule_key = text("runtimeCapsuleKey");
  c.runtime.deep_link = text("runtimeDeepLink");
  c.runtime.runtime_id = text("runtimeId");
  c.runtime.instance_id = text("runtimeInstanceId");
  c.runtime.build_id = text("runtimeBuildId");
  c.runtime.platform = text("runtimePlatform");
  c.runtime.revision = json_u64(object, "runtimeRevision", 0);
  c.runtime.tick = json_u64(object, "runtimeTick", 0);
  c.runtime.frame_key = text("runtimeFrameKey");
  c.sourceHeadKey = text("sourceHeadKey");
  c.createdAt = text("createdAt");
  c.resolved = json_bool(object, "resolved");
  c.resolvedBy = text("resolvedBy");
  c.resolvedAt = text("resolvedAt");
  return c;
}

std::string review_comment_text(const ProjectReviewComment& c) {
  // Saves at least version 2 and keeps higher numbers: 1 becomes 2, while 3 stays 3.
  std::string out = "{\"schemaVersion\":" + std::to_string(std::max<std::uint32_t>(c.schemaVersion, 2)) + "," +
                    member("id", c.id) + "," + member("clientMutationId", c.clientMutationId) + "," +
                    member("parentId", c.parentId) + "," + member("author", c.author) + "," + member("body", c.body) +
                    "," + member("anchorKind", c.anchorKind.empty() ? std::string("summary") : c.anchorKind) + "," +
                    member("anchorPath", c.anchorPath) + "," + member("sceneUri", c.sceneUri) + "," +
                    member("anchorEntityId", c.anchorEntityId);
  // The three vectors bring their own commas, so the text before them ends without one and the
  // text after them starts with one.
  out += vector_member("anchorWorldPosition", c.anchorWorldPosition);
  out += vector_member("anchorLocalPosition", c.anchorLocalPosition);
  out += vector_member("anchorSurfaceNormal", c.anchorSurfaceNormal);
  out += "," + member("runtimeCapsuleKey", c.runtime.capsule_key) + "," + member("runtimeDeepLink", c.runtime.deep_link) +
         "," + member("runtimeId", c.runtime.runtime_id) + "," + member("runtimeInstanceId", c.runtime.instance_id) + "," +
         member("runtimeBuildId", c.runtime.build_id) + "," + member("runtimePlatform", c.runtime.platform) +
         ",\"runtimeRevision\":" + std::to_string(c.runtime.revision) +
         ",\"runtimeTick\":" + std::to_string(c.runtime.tick) + "," + member("runtimeFrameKey", c.runtime.frame_key) +
         "," + member("sourceHeadKey", c.sourceHeadKey) + "," + member("createdAt", c.createdAt) +
         ",\"resolved\":" + (c.resolved ? "true" : "false") + "," + member("resolvedBy", c.resolvedBy) + "," +
         member("resolvedAt", c.resolvedAt) + "}";
  return out;
}

std::vector<ProjectReview> parse_project_reviews(const std::string& text) {
  std::vector<ProjectReview> reviews;
  if (text.empty()) return reviews;
  const auto array = json_array_text(text, "reviews");
  if (!array) return reviews;
  for (const std::string& object : json_top_level_object_entries(*array)) {
    ProjectReview review = read_review(object);
    // A review needs an id and a source workspace. An entry lacking either is skipped, and so is
    // not in the list that the next update writes back.
    if (!review.id.empty() && !review.sourceWorkspace.empty()) reviews.push_back(std::move(review));
  }
  return reviews;
}

std::string project_reviews_text(const std::vector<ProjectReview>& reviews) {
  std::vector<std::string> lines;
  for (const ProjectReview& r : reviews) lines.push_back(review_text(r));
  return framed("1", "reviews", lines);
}

std::vector<WorkspaceCommentBucket> parse_workspace_comments(const std::string& text) {
  std::vector<WorkspaceCommentBucket> buckets;
  if (text.empty()) return buckets;
  const auto array = json_array_text(text, "workspaces");
  if (!array) return buckets;
  for (const std::string& object : json_top_level_object_entries(*array)) {
    WorkspaceCommentBucket bucket;
    // A bucket without a workspace belongs to main. The name is normalized so that it can be
    // compared with normalized workspace ids.
    bucket.workspace = normalize_workspace_id(json_string(object, "workspace").value_or("main"));
    if (const auto comments = json_array_text(object, "comments")) {
      for (const std::string& entry : json_top_level_object_entries(*comments)) {
        ProjectReviewComment comment = read_review_comment(entry);
        if (!comment.id.empty()) bucket.comments.push_back(std::move(comment));
      }
    }
    // The bucket is kept even when it has no comments. Two entries for the same workspace stay two
    // buckets.
    buckets.push_back(std::move(bucket));
  }
  return buckets;
}

std::string workspace_comments_text(const std::vector<WorkspaceCommentBucket>& buckets) {
  std::vector<std::string> lines;
  for (const WorkspaceCommentBucket& b : buckets) {
    // An empty workspace name is written as main, the value the parser also assumes when the name
    // is missing.
    std::string line = "{" + member("workspace", b.workspace.empty() ? std::string("main") : b.workspace) + ",\"comments\":[";
    for (std::size_t i = 0; i < b.comments.size(); ++i) line += (i ? "," : "") + review_comment_text(b.comments[i]);
    line += "]}";
    lines.push_back(std::move(line));
  }
  return framed("2", "workspaces", lines);
}

// For callers that only look at the reviews. A caller that means to write the list back uses the
// variant for updates.
std::vector<ProjectReview> read_project_reviews(const fs::path& project) {
  return parse_project_reviews(read_text_file(project_reviews_index_path(project)));
}
// The review operations call this while holding the project's index mutex and keep it until the
// write is done; otherwise two updates could start from the same list and one would be lost.
std::vector<ProjectReview> read_project_reviews_for_update(const fs::path& project) {
  return parse_project_reviews(read_index_text_for_update(project_reviews_index_path(project)));
}
// Replaces the whole file, so the list must hold all reviews and not just the changed one.
void write_project_reviews(const fs::path& project, const std::vector<ProjectReview>& reviews) {
  write_text_file_atomically(project_reviews_index_path(project), project_reviews_text(reviews));
}
std::vector<WorkspaceCommentBucket> read_project_workspace_comments(const fs::path& project) {
  return parse_workspace_comments(read_text_file(project_comments_index_path(project)));
}
std::vector<WorkspaceCommentBucket> read_project_workspace_comments_for_update(const fs::path& project) {
  return parse_workspace_comments(read_index_text_for_update(project_comments_index_path(project)));
}
// As with reviews, the buckets passed in become the entire content of the file; a bucket left out
// is gone.
void write_project_workspace_comments(const fs::path& project, const std::vector<WorkspaceCommentBucket>& buckets) {
  write_text_file_atomically(project_comments_index_path(project), workspace_comments_text(buckets));
}

}  // namespace nalvo::workspace_detail
