#pragma once

// Where the player points: the web service, the project, scene, workspace and layer it opens,
// the live-update endpoint of the running world, and the extras a link asked for. Targets
// are plain values; every comparison works on normalised copies. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::client {

// The hosted service's web base URL and live-update endpoint: settings of the program.
inline constexpr std::string_view kHostedServiceBaseUrl = "https://vesk.app";
inline constexpr std::string_view kHostedLiveUpdateAddress = "grpcs://rt.vesk.app:443";
inline constexpr std::string_view kDefaultWorkspace = "main";

struct ClientTarget {
  std::string server_url;
  std::string project_id;
  std::string project_root;
  std::string project_name;
  std::string scene;
  std::string workspace;
  std::string active_layer;
  std::string client_id;
  std::string address;  // as written by its source: may carry a scheme, a port, a path
  std::string host;
  std::int32_t port = 0;      // 0: unset
  std::int32_t web_port = 0;  // 0: unset
  std::vector<std::string> selection_paths;
  std::string runtime_id;
  std::string runtime_instance_id;
  std::string capsule_id;
  std::optional<std::uint64_t> tick;
  bool pause_on_open = false;
  std::string camera;
  std::string inspect_path;
  std::string debug_view;
  std::string test_failure_id;
  friend bool operator==(const ClientTarget&, const ClientTarget&) = default;
};

// Sets `address` to the text unchanged and derives `host` and `port` from it (the scheme's
// default port when the text names none or an invalid one).
void set_target_address(ClientTarget& target, std::string address);
ClientTarget normalize_target(ClientTarget target, std::string_view default_server_url);
// The scene path relative to its project package, or empty when it cannot be made portable
// (absolute, a drive path, or climbing out with "..").
std::string portable_scene_reference(std::string_view scene);
void append_unique(std::vector<std::string>& list, const std::string& text);

bool target_has_destination(const ClientTarget& target);
bool target_has_render_scope(const ClientTarget& target);
bool target_matches_service(const ClientTarget& target, std::string_view project_name, std::string_view scene);
bool same_project_scope(const ClientTarget& a, const ClientTarget& b);
bool same_workspace_scope(const ClientTarget& a, const ClientTarget& b);
bool target_matches_active_scope(const ClientTarget& candidate, const ClientTarget& active);

// A port text of decimal digits only, within 1 to 65535; nothing otherwise.
std::optional<std::int32_t> parse_port(std::string_view text);

}  // namespace nalvo::client
