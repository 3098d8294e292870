#pragma once

// Self-update through an optional update module shipped beside the player: loaded by name at
// run time, so the player builds and runs without it. The module exports
// "vesk_updater_start" (creates its updater and starts its scheduled checks; returns an opaque
// controller or null) and "vesk_updater_check_for_updates" (shows its own update interface).

#include <filesystem>
#include <mutex>

namespace nalvo::client {

class PlayerUpdater {
 public:
  // The module at `module_path`; the default is "libvesk-updater.so" in the folder
  // "../lib/vesk-player" next to the running program.
  explicit PlayerUpdater(std::filesystem::path module_path = default_module_path());
  ~PlayerUpdater();
  PlayerUpdater(const PlayerUpdater&) = delete;
  PlayerUpdater& operator=(const PlayerUpdater&) = delete;

  // Loads the module and starts its updater, once; quietly does nothing when the module is
  // missing or unusable. True when an updater runs.
  bool install();
  // The menu command: true when the module took it; false when there is no updater (the
  // caller sounds the bell).
  bool check_for_updates();
  bool installed() const;

  static std::filesystem::path default_module_path();

 private:
  mutable std::mutex mutex_;
  std::filesystem::path module_path_;
  void* module_ = nullptr;
  void* controller_ = nullptr;
  void (*check_)(void*) = nullptr;
};

}  // namespace nalvo::client
