// Rewrites a project's workspaces, reviews and comments indexes in a loop, printing one line
// after each completed round, until it is killed.
#include <cstdio>
#include <string>

#include "../../src/workspace/workspace_index_lock.h"
#include "nalvo/workspace/project_review.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path project = argv[1];
  for (long round = 1;; ++round) {
    nalvo::workspace_detail::update_workspaces_index(project, [&](std::vector<nalvo::ProjectWorkspace>& list) {
      nalvo::ProjectWorkspace w;
      w.id = "w" + std::to_string(round);
      w.name = "Workspace " + std::string(static_cast<std::size_t>(round % 50), 'x');
      w.parent_id = "main";
      list.push_back(w);
    });
    nalvo::ProjectReviewComment comment;
    comment.id = "c" + std::to_string(round);
    comment.body = std::string(static_cast<std::size_t>(round % 300), 'b');
    nalvo::add_project_workspace_comment(project, "main", comment);
    nalvo::add_project_review_comment(project, "kill-review", comment);
    std::printf("%ld\n", round);
    std::fflush(stdout);
  }
}
