#pragma once

// Registers the player as the desktop's handler of its link schemes: a desktop entry in the
// user's applications folder, made the default for each scheme through xdg-mime.

#include <filesystem>
#include <string>
#include <vector>

namespace nalvo::client {

inline const std::vector<std::string> kPlayerLinkSchemes = {"vesk", "vesk-player", "vesk-editor", "nalvo"};

// The desktop entry that runs `player` with the opened link.
std::string url_handler_desktop_entry(const std::filesystem::path& player);

// Writes "vesk-player.desktop" into the user's applications folder (through a temporary
// file) and makes it the default handler of every scheme. Returns the entry's path; throws
// with a plain message when the folder is unknown, the file cannot be written or xdg-mime
// fails.
std::filesystem::path install_url_scheme_handler(const std::filesystem::path& player);

}  // namespace nalvo::client
