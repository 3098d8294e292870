/*
 * Loads an optional updater module at run time and asks it to check for updates. A check first
 * goes through install(), which loads the module and starts its controller once; later calls find
 * the controller set and return at once. One mutex guards the handle, the controller and the check
 * function.
 */
#include "nalvo/client/player_updater.h"

#include <dlfcn.h>

#include <system_error>

namespace nalvo::client {

std::filesystem::path PlayerUpdater::default_module_path() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // Two parent steps drop the program name and its directory: /opt/x/bin/player gives
  // /opt/x/lib/vesk-player/libvesk-updater.so.
  return program.parent_path().parent_path() / "lib" / "vesk-player" / "libvesk-updater.so";
}

PlayerUpdater::PlayerUpdater(std::filesystem::path module_path) : module_path_(std::move(module_path)) {}

PlayerUpdater::~PlayerUpdater() {
  // The updater keeps running threads of its own; the module stays loaded until exit.
}

bool PlayerUpdater::install() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (controller_ != nullptr) return true;
  if (module_path_.empty() || !std::filesystem::exists(module_path_)) return false;
  // The handle outlives a failed start, so a later attempt reuses it instead of loading again.
  if (module_ == nullptr) module_ = ::dlopen(module_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) return false;
  using Start = void* (*)();
  const auto start = reinterpret_cast<Start>(::dlsym(module_, "vesk_updater_start"));
  const auto check = reinterpret_cast<void (*)(void*)>(::dlsym(module_, "vesk_updater_check_for_updates"));
  if (start == nullptr || check == nullptr) return false;
  controller_ = start();
  if (controller_ == nullptr) return false;
  check_ = check;
  return true;
}

bool PlayerUpdater::check_for_updates() {
  if (!install()) return false;
  // Taken only after install() returns, because install() locks the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  check_(controller_);
  return true;
}

bool PlayerUpdater::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controller_ != nullptr;
}

}  // namespace nalvo::client
