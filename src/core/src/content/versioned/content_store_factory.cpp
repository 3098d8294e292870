/*
 * Chooses and builds the content store for a project directory. Most of the choice lies in
 * project_store, which reads the project and either builds a local store or calls back into the
 * entry point for the drav kind it wants. make_project_content_store shares live stores within the
 * process, while the worker and repository variants build a new one on each call. The environment
 * variant can force a backend and otherwise leaves the choice to the project.
 */
#include "nalvo/content/content_store_factory.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "nalvo/content/drav_content_store.h"
#include "nalvo/content/drav_mirror_content_store.h"
#include "nalvo/content/local_content_store.h"
#include "nalvo/project/project.h"
#include "nalvo/project/project_repository.h"

namespace nalvo {
namespace {

std::filesystem::path absolute_normal(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

// An unset variable and an empty one both come back as empty text, so callers cannot tell them
// apart.
std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::shared_ptr<ContentStore> local_store(const std::filesystem::path& directory, std::string base_url) {
  return std::make_shared<LocalContentStore>(directory / "Content", std::move(base_url));
}

// Reads the project and hands "drav" projects to `make_drav`. A failure falls back to the
// local store only when the directory has no manifest at all.
std::shared_ptr<ContentStore> project_store(
    const std::filesystem::path& project_directory, const std::filesystem::path& local_root, std::string base_url,
    const std::function<std::shared_ptr<ContentStore>(const Project&, std::string)>& make_drav) {
  const std::filesystem::path project_path = absolute_normal(project_directory);
  try {
    const Project project = read_project(project_path);
    // Any manifest value other than "drav" selects the local store, with no error for an unknown
    // name.
    if (project.manifest.content_store != "drav") return local_store(local_root, std::move(base_url));
    return make_drav(project, std::move(base_url));
  } catch (const std::exception&) {
    // With a manifest present the error must surface. Falling back would silently put the content
    // of a broken drav project into a different store.
    if (std::filesystem::exists(std::filesystem::status(project_manifest_path(project_path)))) throw;
  }
  return local_store(local_root, std::move(base_url));
}

}  // namespace

std::shared_ptr<ContentStore> make_project_content_store(const std::filesystem::path& project_directory,
                                                         std::string base_url) {
  return project_store(
      project_directory, project_directory, std::move(base_url),
      [&](const Project& project, std::string url) -> std::shared_ptr<ContentStore> {
        // Both statics belong to the whole process, so calls for different projects use the same
        // cache and the same lock.
        static std::mutex stores_mutex;
        // Weak pointers let a store die with its last user. The expired entry stays in the map
        // until a call with the same key replaces it.
        static std::unordered_map<std::string, std::weak_ptr<ContentStore>> stores;
        const std::filesystem::path repository = project_drav_repository_path(project.root);
        // The URL is part of the key because a store is built with it, so one repository with two
        // URLs needs two stores. The line break keeps the two parts from running together. The key
        // must be built before url is moved into the new store.
        const std::string key = repository.string() + "\n" + url;
        // Held across lookup, construction and insertion, so two threads that ask for the same key
        // cannot each build a store.
        std::lock_guard lock(stores_mutex);
        if (stores.empty()) stores.max_load_factor(1.0f);
        if (auto it = stores.find(key); it != stores.end()) {
          // Locking the weak pointer gives the caller shared ownership in one step; testing for
          // expiry first would leave a gap in which the store could be destroyed.
          if (std::shared_ptr<ContentStore> alive = it->second.lock()) return alive;
        }
        auto store = std::make_shared<DravContentStore>(repository, project.root, project_drav_remote_url(project.root),
                                                        std::move(url));
        stores[key] = store;
        return store;
      });
}

std::shared_ptr<ContentStore> make_project_worker_content_store(const std::filesystem::path& project_directory,
                                                                std::string base_url) {
  const std::filesystem::path project_path = absolute_normal(project_directory);
  return project_store(project_path, project_path, std::move(base_url),
                       [](const Project& project, std::string url) -> std::shared_ptr<ContentStore> {
                         // Workers get the store that works on mirror files, not the
                         // repository-backed one.
                         return std::make_shared<DravMirrorContentStore>(project.root, std::move(url));
                       });
}

std::shared_ptr<ContentStore> make_project_content_store_for_repository(
    const std::filesystem::path& project_directory, const std::filesystem::path& repository_directory,
    std::string base_url) {
  const std::filesystem::path project_path = absolute_normal(project_directory);
  return project_store(project_path, project_path, std::move(base_url),
                       [&](const Project& project, std::string url) -> std::shared_ptr<ContentStore> {
                         // The repository is the caller's choice, while the project root and the
                         // remote URL still come from the project that was read.
                         return std::make_shared<DravContentStore>(absolute_normal(repository_directory), project.root,
                                                                   project_drav_remote_url(project.root),
                                                                   std::move(url));
                       });
}

// "drav" and "local" bypass project_store and its fallback. Other values, including an unset
// variable, defer to the project.
std::shared_ptr<ContentStore> make_content_store_from_environment(const std::filesystem::path& directory,
                                                                  std::string base_url) {
  const std::string backend = environment_text("NALVO_CONTENT_STORE_BACKEND");
  if (backend == "drav") {
    std::string workspace = environment_text("NALVO_DRAV_WORKSPACE");
    // Without a workspace setting the directory itself serves as the repository.
    const std::filesystem::path repository = workspace.empty() ? directory : std::filesystem::path(workspace);
    return std::make_shared<DravContentStore>(repository, directory, project_drav_remote_url(directory),
                                              std::move(base_url));
  }
  if (backend == "local") return local_store(directory, std::move(base_url));
  return make_project_content_store(directory, std::move(base_url));
}

}  // namespace nalvo
