#include "nalvo/project/new_project_repository.h"

#include <stdexcept>
#include <system_error>

#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"

namespace nalvo {

// Until project workspaces are part of the player, a new project's manifest is completed and
// its repository folder made, and the missing commit and push are reported as a failure.
void initialize_new_project_drav_repository(const std::filesystem::path& package) {
  const std::filesystem::path project = std::filesystem::absolute(package).lexically_normal();
  if (!project_has_drav_remote(project)) {
    throw std::runtime_error(
        "native Drav workspaces require a configured Drav remote. Set dravRemoteURL in project.json or "
        "NALVO_DRAV_REMOTE_URL.");
  }
  ensure_project_drav_configuration(project);
  const std::filesystem::path repository = project_drav_repository_path(project);
  if (!std::filesystem::exists(repository / ".drav")) {
    std::error_code error;
    std::filesystem::create_directories(repository, error);
    if (error) throw std::runtime_error("could not create Drav repository path: " + error.message());
  }
  throw std::runtime_error("the project's Drav repository cannot be created, committed and pushed: project "
                           "workspaces are not available in this build");
}

}  // namespace nalvo
