#pragma once

// The user's XDG folders the shell keeps its files in. Each is empty when neither its own
// variable nor HOME names a place (then nothing is read or written there).

#include <filesystem>

namespace nalvo::client {

// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path xdg_data_home();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path xdg_config_home();
// $XDG_RUNTIME_DIR (no fallback: a per-user folder only the system can vouch for).
std::filesystem::path xdg_runtime_dir();

}  // namespace nalvo::client
