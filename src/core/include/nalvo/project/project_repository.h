#pragma once

// Where a project's version-controlled content lives: the repository directory, the remote it
// talks to and the URL that names it there. Answers come, in a fixed order, from the
// environment, the project's manifest and the repository's own configuration file.

#include <filesystem>
#include <string>

namespace nalvo {

// VESK_DRAV_REMOTE_URL, else NALVO_DRAV_REMOTE_URL; a variable set to the empty text counts
// as unset. Empty when neither names a remote.
std::string drav_remote_url_from_environment();

// "dravRepository" (empty counts as ".") under the project, absolute and lexically normal;
// it must stay inside the package. Throws what reading the project throws.
std::filesystem::path project_drav_repository_path(const std::filesystem::path& project_directory);

// The environment, then "dravRemoteURL", then the "remote_url" line of the repository's
// .drav/config.toml; empty when none names one.
std::string project_drav_remote_url(const std::filesystem::path& project_directory);

// Never throws: any failure finding the remote means no remote.
bool project_has_drav_remote(const std::filesystem::path& project_directory) noexcept;

// "dravRepositoryURL", else the URL derived from the remote and the project.
std::string project_drav_repository_url(const std::filesystem::path& project_directory);

// remote/<id> for a valid project id, else remote/<the directory's name reduced to letters,
// digits, "-", "." and "_", or "VeskProject">; empty when the remote is empty.
std::string project_drav_repository_url_for_remote(const std::filesystem::path& project_directory,
                                                   std::string remote);

// remote/<id>; empty when the remote is empty (the id is then not checked). Throws "cannot
// derive a Drav repository URL without a valid project ID".
std::string project_drav_repository_url_for_id(std::string remote, const std::string& id);

}  // namespace nalvo
