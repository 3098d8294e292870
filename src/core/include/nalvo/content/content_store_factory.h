#pragma once

// Which content store serves a project: its "contentStore" manifest value picks the
// version-controlled store ("drav", the default) or the local store (anything else); a
// directory without a manifest gets the local store rooted at its "Content" folder. Every
// factory takes the base URL of the service's content paths, which the store uses for
// url_for and its put results.

#include <filesystem>
#include <memory>
#include <string>

#include "nalvo/content/content_store.h"

namespace nalvo {

// Version-controlled stores are shared: while one lives, asking again for the same repository
// and base URL returns it. A manifest that cannot be read, or a store that cannot be opened,
// throws.
std::shared_ptr<ContentStore> make_project_content_store(const std::filesystem::path& project_directory,
                                                         std::string base_url);

// For workers that must not call the library: the project's plain-file mirror.
std::shared_ptr<ContentStore> make_project_worker_content_store(const std::filesystem::path& project_directory,
                                                                std::string base_url);

// A new version-controlled store on the given repository (not shared).
std::shared_ptr<ContentStore> make_project_content_store_for_repository(
    const std::filesystem::path& project_directory, const std::filesystem::path& repository_directory,
    std::string base_url);

// By NALVO_CONTENT_STORE_BACKEND: "drav" (repository NALVO_DRAV_WORKSPACE or the directory),
// "local", or else make_project_content_store.
std::shared_ptr<ContentStore> make_content_store_from_environment(const std::filesystem::path& directory,
                                                                  std::string base_url);

}  // namespace nalvo
