#include "nalvo/project/project_repository.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "nalvo/content/content_files.h"
#include "nalvo/project/project.h"

namespace nalvo {
namespace {

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool is_trim_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim_copy(std::string text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_trim_space(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && is_trim_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::filesystem::path normal_project_directory(const std::filesystem::path& project_directory) {
  return std::filesystem::absolute(project_directory).lexically_normal();
}

std::string without_trailing_slashes(std::string remote) {
  while (!remote.empty() && remote.back() == '/') remote.pop_back();
  return remote;
}

// The first "remote_url" line of the repository's configuration: plain "key = value" lines
// only, a "#" cutting the rest of its line, one pair of surrounding quotes removed.
std::string remote_url_from_repository_config(const std::filesystem::path& project_directory) {
  const std::filesystem::path config =
      std::filesystem::absolute(project_drav_repository_path(project_directory)).lexically_normal() / ".drav" /
      "config.toml";
  const std::optional<Bytes> bytes = read_binary_file(config);
  if (!bytes) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (const std::size_t comment = line.find('#'); comment != std::string_view::npos) line = line.substr(0, comment);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_copy(std::string(line.substr(0, equals))) != "remote_url") continue;
    std::string value = trim_copy(std::string(line.substr(equals + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

std::string drav_remote_url_from_environment() {
  std::string remote = environment_text("VESK_DRAV_REMOTE_URL");
  if (remote.empty()) remote = environment_text("NALVO_DRAV_REMOTE_URL");
  return remote;
}

std::filesystem::path project_drav_repository_path(const std::filesystem::path& project_directory) {
  const Project project = read_project(normal_project_directory(project_directory));
  return project_path_inside_package(project, "dravRepository", project.manifest.drav_repository);
}

std::string project_drav_remote_url(const std::filesystem::path& project_directory) {
  std::string remote = drav_remote_url_from_environment();
  if (!remote.empty()) return remote;
  remote = read_project(normal_project_directory(project_directory)).manifest.drav_remote_url;
  if (!remote.empty()) return remote;
  return remote_url_from_repository_config(project_directory);
}

bool project_has_drav_remote(const std::filesystem::path& project_directory) noexcept {
  try {
    return !project_drav_remote_url(project_directory).empty();
  } catch (...) {
    return false;
  }
}

std::string project_drav_repository_url(const std::filesystem::path& project_directory) {
  const Project project = read_project(normal_project_directory(project_directory));
  if (!project.manifest.drav_repository_url.empty()) return project.manifest.drav_repository_url;
  return project_drav_repository_url_for_remote(project_directory, project_drav_remote_url(project_directory));
}

std::string project_drav_repository_url_for_remote(const std::filesystem::path& project_directory,
                                                   std::string remote) {
  try {
    const Project project = read_project(normal_project_directory(project_directory));
    if (is_valid_project_id(project.manifest.id)) {
      return project_drav_repository_url_for_id(std::move(remote), project.manifest.id);
    }
  } catch (...) {
    // A project that cannot be read is named after its directory.
  }
  remote = without_trailing_slashes(std::move(remote));
  if (remote.empty()) return {};
  std::filesystem::path directory = normal_project_directory(project_directory);
  if (directory.filename().empty() && directory != directory.root_path()) directory = directory.parent_path();
  std::string name;
  for (const char c : directory.stem().string()) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (kept) name.push_back(c);
  }
  if (name.empty()) name = "VeskProject";
  return remote + "/" + name;
}

std::string project_drav_repository_url_for_id(std::string remote, const std::string& id) {
  remote = without_trailing_slashes(std::move(remote));
  if (remote.empty()) return {};
  if (!is_valid_project_id(id)) {
    throw std::runtime_error("cannot derive a Drav repository URL without a valid project ID");
  }
  return remote + "/" + id;
}

}  // namespace nalvo
