#include "nalvo/client/xdg_places.h"

#include <cstdlib>

namespace nalvo::client {
namespace {

std::filesystem::path variable(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid by the XDG rules and are ignored.
  if (value == nullptr || *value != '/') return {};
  return value;
}

std::filesystem::path home_or_variable(const char* name, const char* below_home) {
  std::filesystem::path place = variable(name);
  if (!place.empty()) return place;
  const std::filesystem::path home = variable("HOME");
  return home.empty() ? home : home / below_home;
}

}  // namespace

std::filesystem::path xdg_data_home() { return home_or_variable("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path xdg_config_home() { return home_or_variable("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path xdg_runtime_dir() { return variable("XDG_RUNTIME_DIR"); }

}  // namespace nalvo::client
