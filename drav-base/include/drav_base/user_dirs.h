#pragma once
// The library's per-user directories, following the platform's conventions for an
// application named by qualifier, organisation and name. Here that is the XDG layout:
// data and configuration in $XDG_DATA_HOME (default ~/.local/share), caches in
// $XDG_CACHE_HOME (default ~/.cache), each in a folder named by the reverse-domain
// identifier "qualifier.organisation.name".
#include <filesystem>
#include <optional>
#include <string_view>

namespace drav_base::directories {

struct ProjectDirectories {
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::filesystem::path cache_dir;
};

// None when the user's home cannot be determined ($HOME, else the user database).
std::optional<ProjectDirectories> project_directory(std::string_view qualifier, std::string_view organisation,
                                                    std::string_view application);

// The library's own directories ("com.zelvik.drav"): logs, global configuration and data.
inline std::optional<ProjectDirectories> library_directories() { return project_directory("com", "zelvik", "drav"); }

}  // namespace drav_base::directories
