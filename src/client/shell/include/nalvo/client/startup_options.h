#pragma once

// The player's start: its command line (options and deep links), the target it starts on
// and the window title. Reading is pure: the last-target file, the package reader and the
// id generator come in as functions, so every precedence rule can be checked in isolation.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/client/client_target.h"
#include "nalvo/client/player_target_store.h"

namespace nalvo::client {

// The fields of the renderer's start-up configuration that the start sets.
struct StartupConfig {
  std::string client_id;
  std::string address;
  std::string scene;
  std::string workspace;
  std::string project_id;
};

struct StartupEnvironment {
  std::string hosted_server_url{kHostedServiceBaseUrl};
  std::string hosted_address{kHostedLiveUpdateAddress};
  std::function<std::string()> new_uuid;                                 // a fresh UUID text
  std::function<std::optional<PlayerTarget>()> load_last_target;         // may be empty: none
  std::function<std::string(const std::string&)> resolve_project_scene;  // may be empty: the path itself
};

struct Startup {
  StartupConfig config;
  std::string current_server_url;
  std::string current_project_id;
  bool local_development_mode = false;
  std::string title;
  std::optional<ClientTarget> pending_deep_link;
  bool explicit_target = false;  // a deep link, --scene, --project or --project-id
  // config.scene is a scene of a project package on disk that the player opens itself, without
  // the service: nothing connects at start and no start-up action runs. Set by the caller, who
  // reads the package.
  bool package_on_disk = false;
  // Plain-English notes on arguments that were ignored (words that are neither an option nor
  // a link).
  std::vector<std::string> notes;
  // Options that are unknown or lack their value, and values that cannot be used; the player
  // reports them and does not start.
  std::vector<std::string> errors;
};

Startup read_startup(const std::vector<std::string>& arguments, const StartupEnvironment& environment);

// The title of the player's window for the mode.
std::string player_window_title(bool local_development_mode);

// A random (version 4) UUID in lower case.
std::string new_uuid_text();

}  // namespace nalvo::client
