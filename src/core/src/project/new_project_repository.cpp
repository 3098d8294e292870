#include "nalvo/project/new_project_repository.h"

#include <atomic>
#include <stdexcept>

namespace nalvo {

namespace {

// The workspace manager builds on libdrav, which the package code does not link; it installs
// its initializer here when it is part of the program.
std::atomic<NewProjectRepositoryInitializer> installed_initializer{nullptr};

}  // namespace

void install_new_project_repository_initializer(NewProjectRepositoryInitializer initializer) {
  installed_initializer.store(initializer, std::memory_order_release);
}

void initialize_new_project_drav_repository(const std::filesystem::path& package) {
  if (const NewProjectRepositoryInitializer initializer = installed_initializer.load(std::memory_order_acquire)) {
    initializer(package);
    return;
  }
  throw std::runtime_error("the project's Drav repository cannot be created, committed and pushed: project "
                           "workspaces are not available in this build");
}

}  // namespace nalvo
