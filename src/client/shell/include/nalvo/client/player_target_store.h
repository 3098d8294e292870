#pragma once

// The last service target the player connected to, kept in one small text file in the user's
// data folder ("Vesk Player/last-target") so that a launch without a link or target option
// returns to it. Text format version 2: the number 2, then five quoted strings, a line each.

#include <filesystem>
#include <optional>
#include <string>

namespace nalvo::client {

struct PlayerTarget {
  std::string server_url;
  std::string project_id;
  std::string scene;
  std::string workspace;
  std::string address;
  friend bool operator==(const PlayerTarget&, const PlayerTarget&) = default;
};

// The file's place; empty when the user has no data folder.
std::filesystem::path last_player_target_path();

// Nothing for a missing, unreadable, other-version or incomplete file (server URL, project,
// scene and address must be there); an empty workspace reads as "main".
std::optional<PlayerTarget> load_last_player_target();
// Refuses (false, disk untouched) a target without server URL, project, scene or address;
// writes a temporary file and renames it into place, so a failed save keeps the old file.
bool save_last_player_target(const PlayerTarget& target);

}  // namespace nalvo::client
