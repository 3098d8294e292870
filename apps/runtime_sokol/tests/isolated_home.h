#pragma once

// The scratch home the application tests run the player in: nothing of the user's settings,
// keyring, desktop session or sound card is read or written.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vesk::test {

// Makes <test temp dir>/<prefix>-<pid> afresh, with a private runtime folder, and points HOME
// and XDG_RUNTIME_DIR there; the XDG data and config folders and the session bus (no keyring)
// are unset and sound goes to SDL's dummy driver. Returns the home.
inline std::filesystem::path make_isolated_home(const std::string& prefix) {
  const std::filesystem::path home =
      std::filesystem::path(::testing::TempDir()) / (prefix + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  return home;
}

}  // namespace vesk::test
