/*
 * Works out per-user data and cache directories by the XDG rules, falling back to folders under
 * the home directory. It only builds paths and creates nothing on disk.
 */
#include "drav_base/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace drav_base::directories {

namespace {

std::optional<std::filesystem::path> home_directory() {
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return std::filesystem::path(env);
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found still null, so both are checked. pw_dir points into
  // buffer and must be copied into the path before this returns.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// An XDG base variable counts only when it holds an absolute path.
std::filesystem::path xdg_base(const char* variable, const std::filesystem::path& fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::filesystem::path(value);
  return fallback;
}

}  // namespace

std::optional<ProjectDirectories> project_directory(std::string_view qualifier, std::string_view organisation,
                                                    std::string_view application) {
  const auto home = home_directory();
  // Without a home there is no result, even if both XDG variables are set.
  if (!home) return std::nullopt;

  std::string folder;
  for (std::string_view piece : {qualifier, organisation, application}) {
    // Skipping empty pieces avoids stray dots: "com", nothing and "My App" give "com.My-App".
    if (piece.empty()) continue;
    if (!folder.empty()) folder += '.';
    for (char c : piece) folder += c == ' ' ? '-' : c;
  }
  const auto data = xdg_base("XDG_DATA_HOME", *home / ".local/share") / folder;
  const auto cache = xdg_base("XDG_CACHE_HOME", *home / ".cache") / folder;
  return ProjectDirectories{data, data, cache};
}

}  // namespace drav_base::directories
